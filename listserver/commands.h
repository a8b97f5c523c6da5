// The handlers of the control commands: confirm, subscribe, signoff and unsubscribe, review,
// query, the five pairs of set commands, history, get and help. The control thread's dispatcher
// calls them for each command line of a control message; the list POP processor calls
// HandleSubscribe for a subscribe or unsubscribe sent by post to a list address.
//
// Each handler looks up what it needs through the database proxy, changes at most one
// subscription and, as a rule, answers with one reply of its own (From and X-Loop the control
// address, To the addressee, Date now, a Subject where the case names one) built from a template
// or from the built-in lines below, counts the command in the statistics and writes a log line.
// The silent cases: a confirmation code that matches nothing, a set command from someone who is
// no member, a history request that cannot be served, a get of an unknown request file.
//
// "sender" is the lower-cased bare From address that the dispatcher checked (one valid address).
// An address named in a subscribe command is checked here: one that is not a single plain
// address gets nothing, neither a reply nor a row nor a pending request.
//
// Failures: a failure of the store is never answered as if it were the command's fault. When a
// lookup finds nothing and the database does not answer (store_outage.h), or a write of a
// subscription or of a pending request fails while the subscription says it should have worked
// (the disk is full, the database is locked), the handler answers nothing and returns
// StoreFailed: the caller keeps the message and hands the command over again later. A lookup that
// finds nothing in a database that answers is a missing list, subscription or file; an add that
// the store refuses for good (an address longer than its column) is answered with a reply that
// says so. A failed send is logged by the sending utility; the handler carries on as if the reply
// had gone out.
//
// Threads: no state between calls. HandleSubscribe may run on the control thread and on the list
// POP processor at once; every database call goes through the proxy and the confirmation store
// locks itself.
#pragma once

#include <string>

#include "listserver/runtime.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"

// Built-in lines and subjects of the command replies (the program's string table).
constexpr unsigned IDS_LIST_NOT_FOUND = 108;
constexpr unsigned IDS_WELCOME_SUBJECT = 109;
constexpr unsigned IDS_ADD_FAILED_SUBJECT = 111;
constexpr unsigned IDS_ADD_FAILED = 112;
constexpr unsigned IDS_NO_NEW_SUBSCRIBERS_SUBJECT = 113;
constexpr unsigned IDS_NOT_SUBSCRIBED_SUBJECT = 115;
constexpr unsigned IDS_NOT_SUBSCRIBED = 116;
constexpr unsigned IDS_REMOVAL_SUBJECT = 117;
constexpr unsigned IDS_REMOVE_FAILED_SUBJECT = 119;
constexpr unsigned IDS_REMOVE_FAILED = 120;
constexpr unsigned IDS_REVIEW_SUBJECT = 121;
constexpr unsigned IDS_REVIEW_MEMBERS = 122;
constexpr unsigned IDS_REVIEW_NO_LIST = 123;
constexpr unsigned IDS_QUERY_NOT_MEMBER = 133;
constexpr unsigned IDS_REVIEW_NO_MEMBERS = 167;
constexpr unsigned IDS_NO_DIGESTS = 168;
constexpr unsigned IDS_INFORMATION_SUBJECT = 175;
constexpr unsigned IDS_MAIL_STATUS_SUBJECT = 176;
constexpr unsigned IDS_CONCEAL_STATUS_SUBJECT = 177;
constexpr unsigned IDS_REPRO_STATUS_SUBJECT = 178;
constexpr unsigned IDS_DIGEST_STATUS_SUBJECT = 179;
constexpr unsigned IDS_ACK_STATUS_SUBJECT = 180;
constexpr unsigned IDS_HISTORY_SUBJECT = 182;
constexpr unsigned IDS_SUBSCRIBE_CONFIRM_SUBJECT = 184;
constexpr unsigned IDS_HISTORY_EMPTY = 192;
constexpr unsigned IDS_ALREADY_MEMBER_SUBJECT = 194;
constexpr unsigned IDS_HELP_SUBJECT = 219;
constexpr unsigned IDS_UNSUBSCRIBE_CONFIRM_SUBJECT = 220;
// Not in the original table: a set command whose update failed says so instead of claiming the
// change (the original answered as if it had been made).
constexpr unsigned IDS_SET_FAILED_SUBJECT = 230;
constexpr unsigned IDS_SET_FAILED = 231;

// The printf form of a command text above; "" for any other id. Only the program's own
// arguments are ever formatted into them.
const char* CommandText(unsigned id);

// Actions of HandleSubscribe (the same values as the confirmation store's).
constexpr DWORD ACTION_UNSUBSCRIBE = 0;
constexpr DWORD ACTION_SUBSCRIBE = 1;

// How a command ended: Done (carried out, or answered, whatever its outcome); NotFound (confirm: no
// pending request of the sender has that code, nothing sent or logged; get: no request file of
// that description was sent); StoreFailed (see Failures above).
enum class CommandResult { Done, NotFound, StoreFailed };

[[nodiscard]] CommandResult HandleConfirm(const merrowtide::mail::MailMessage& message, const std::string& code,
                                          const std::string& sender);
[[nodiscard]] CommandResult HandleSubscribe(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                            const std::string& address, DWORD action, BOOL confirmed,
                                            BOOL otherAddress);
[[nodiscard]] CommandResult HandleReview(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                         const std::string& sender);
[[nodiscard]] CommandResult HandleQuery(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                        const std::string& sender);
// For HandleSetMail, on (TRUE) sets NO_MAIL: "set nomail".
[[nodiscard]] CommandResult HandleSetMail(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                          BOOL value, const std::string& sender);
[[nodiscard]] CommandResult HandleSetConceal(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                             BOOL value, const std::string& sender);
[[nodiscard]] CommandResult HandleSetRepro(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                           BOOL value, const std::string& sender);
[[nodiscard]] CommandResult HandleSetDigest(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                            BOOL value, const std::string& sender);
[[nodiscard]] CommandResult HandleSetAck(const merrowtide::mail::MailMessage& message, const std::string& listName,
                                         BOOL value, const std::string& sender);
// The messages are collected until the runtime's stop signal is set.
[[nodiscard]] CommandResult HandleHistory(const merrowtide::mail::MailMessage& message, const std::string& argument,
                                          const std::string& sender, const ListServerRuntime& runtime);
// Done when a request file of that description was sent.
[[nodiscard]] CommandResult HandleGet(const merrowtide::mail::MailMessage& message, const std::string& description,
                                      const std::string& sender);
void HandleHelp(const merrowtide::mail::MailMessage& message, const std::string& sender);
