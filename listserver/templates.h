// Reply templates and their variables. The mail helpers that send what they make are in
// list_mail.h.
//
// Every mail the list server writes to one person comes from a template: a text file in the
// template directory (CListSettings::GetMessageTemplatePath), read again at each use, found by
// its exact name and, failing that, by the name ignoring case (template sets copied from other
// systems keep whatever case they had). Most templates also have a built-in text used when the
// file cannot be opened; an existing file wins even when it is empty. Four templates are
// "file only": without a readable, non-empty file no mail goes out.
//
// Variables are "%name%", matched ignoring case. Values are copied into the result as data: a
// value or a template is never used as a format, whatever '%' it holds.
//
// Failures: a template that cannot be opened is not an error and is not logged.
//
// Threads: no state between calls; any worker may call any of these at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datastore/listrecords.h"
#include "datastore/userrecords.h"
#include "foundation/net/message_text.h"
#include "platform/base/windows_types.h"

// Template file names.
inline constexpr char kConfirmTemplate[] = "ConfirmTemplate.txt";
inline constexpr char kAlreadySubscribedTemplate[] = "AlreadySubscribedTemplate.txt";
inline constexpr char kNoSubscribersTemplate[] = "NoSubscribersTemplate.txt";
inline constexpr char kUnSubscribeTemplate[] = "UnSubscribeTemplate.txt";
inline constexpr char kReviewTemplate[] = "ReviewTemplate.txt";
inline constexpr char kQueryTemplate[] = "QueryTemplate.txt";
inline constexpr char kMailNoMailTemplate[] = "MailNoMailTemplate.txt";
inline constexpr char kConcealTemplate[] = "ConcealTemplate.txt";
inline constexpr char kReproTemplate[] = "ReproTemplate.txt";
inline constexpr char kDigestTemplate[] = "DigestTemplate.txt";
inline constexpr char kAckTemplate[] = "AckTemplate.txt";
inline constexpr char kControlHelpTemplate[] = "ControlHelpTemplate.txt";
inline constexpr char kEmptyControlMessage[] = "EmptyControlMessage.txt";
inline constexpr char kSubscriberPostAckTemplate[] = "SubscriberPostAckTemplate.txt";
inline constexpr char kNonSubscriberPostAckTemplate[] = "NonSubscriberPostAckTemplate.txt";
inline constexpr char kNoSubscriberPostsTemplate[] = "NoSubscriberPostsTemplate.txt";
inline constexpr char kNoNonSubscriberPostsTemplate[] = "NoNonSubscriberPostsTemplate.txt";
inline constexpr char kOversizedTemplate[] = "OversizedTemplate.txt";
inline constexpr char kModeratorTemplate[] = "ModeratorTemplate.txt";
inline constexpr char kModeratedSubscriberPostAckTemplate[] = "ModeratedSubscriberPostAckTemplate.txt";
inline constexpr char kModeratedNonSubscriberPostAckTemplate[] = "ModeratedNonSubscriberPostAckTemplate.txt";
inline constexpr char kMessageProbe[] = "MessageProbe.txt";

// String-table identifiers of the built-in texts.
constexpr unsigned IDS_TEMPLATE_PROBE = 196;
constexpr unsigned IDS_TEMPLATE_SUBSCRIBER_POST_ACK = 197;
constexpr unsigned IDS_TEMPLATE_NO_SUBSCRIBER_POSTS = 198;
constexpr unsigned IDS_TEMPLATE_NO_NONSUBSCRIBER_POSTS = 199;
constexpr unsigned IDS_TEMPLATE_MODERATOR = 200;
constexpr unsigned IDS_TEMPLATE_OVERSIZED = 201;
constexpr unsigned IDS_TEMPLATE_CONFIRM = 202;
constexpr unsigned IDS_TEMPLATE_WELCOME = 203;  // welcome when the list's welcome message is unreadable
constexpr unsigned IDS_TEMPLATE_NO_SUBSCRIBERS = 204;
constexpr unsigned IDS_TEMPLATE_UNSUBSCRIBE = 205;
constexpr unsigned IDS_TEMPLATE_QUERY = 206;
constexpr unsigned IDS_TEMPLATE_MAIL_NOMAIL = 207;
constexpr unsigned IDS_TEMPLATE_CONCEAL = 208;
constexpr unsigned IDS_TEMPLATE_REVIEW = 209;
constexpr unsigned IDS_TEMPLATE_REPRO = 210;
constexpr unsigned IDS_TEMPLATE_DIGEST = 211;
constexpr unsigned IDS_TEMPLATE_ACK = 212;
constexpr unsigned IDS_TEMPLATE_MODERATED_SUBSCRIBER_POST_ACK = 216;
constexpr unsigned IDS_TEMPLATE_CONTROL_HELP = 218;
// A file-only template has no built-in text.
constexpr unsigned IDS_NONE = 0;

// The built-in text of a string-table id (196..218 above); "" for any other id. The confirmation
// text (202) names the ConfirmationHours setting as the time a request waits.
std::string LoadBuiltInText(unsigned id);
// The built-in text that stands in for a template file; IDS_NONE for a file-only template or a
// name that is no template.
unsigned BuiltInTextOf(const char* fileName);

// The file's path: the template directory, one '/' when it does not already end with one, and
// the name.
std::string TemplatePath(const char* fileName);

// Appends the file's text to text; FALSE (text unchanged) when the file cannot be opened, TRUE
// otherwise, also for an empty file. The file is found by its exact name, else by the name
// ignoring case. A NUL byte ends the text of the chunk (65534 bytes) it lies in.
BOOL LoadTemplate(const char* fileName, CMessageText& text);

// The template text to expand, as the sending code picks it: the file when it can be opened
// (even empty), else the built-in text. FALSE means send nothing: a file-only template whose
// file is missing or empty.
BOOL GetTemplateText(const char* fileName, std::string& text);

// Names (lower case, without '%') to values.
using CMapStringToString = std::unordered_map<std::string, std::string>;

// Every caller passes this name limit; a name holds at most limit - 1 characters.
constexpr int kVariableNameLimit = 30;

// Replaces "%name%" by the map's value. Names are lower-cased before the look-up; a name the map
// lacks comes out lower-cased between its '%' signs; "%%" stays "%%". A run of limit - 1 (the
// limit cut to 128) or more characters after a '%' is no name: its '%' and characters are copied
// as read. A text that ends inside a name keeps its '%' and the characters after it.
std::string SubstituteVariables(const char* text, const CMapStringToString& values, int nameLimit);

// Expands every variable of a template. Each pointer may be null (no subscription, no list, none
// given). Without userSettings the nine "usersettings." names stay in the text; without
// recipientName "%recipientname%" does.
std::string ExpandTemplate(const char* text, const CSubscriberRecord* subscription, const CListRecord* list,
                           const char* recipient, const char* confirmationId, const char* sender,
                           BOOL userSettings, BOOL recipientName);

// Text from mail for a log line: every control character (below 0x20, or 0x7f) becomes '?', so
// a line end cannot start a forged line.
std::string ForLog(std::string_view text);

// Fills out with size bytes from getrandom (retrying an interrupted call); false, with errno
// set, when the system gives none.
bool RandomBytes(void* out, size_t size);
