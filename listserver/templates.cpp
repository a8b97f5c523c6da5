// Reply templates, variables and the shared mail utilities (see templates.h).
#include "listserver/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "mailformat/mime.h"
#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/runtime.h"
#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;
using merrowtide::base::UniqueFd;

// Where the confirmation text names how long a request waits (ConfirmationHours).
constexpr std::string_view kHoursMark = "<hours>";
// Files are read in chunks of this size, and a NUL byte ends the text of its chunk only.
constexpr size_t kTemplateChunk = 65534;
// The name limit never goes beyond this, whatever a caller asks.
constexpr int kMaxNameLimit = 128;

struct BuiltInText {
  unsigned id;
  const char* text;
};

// The program's string table for templates, word for word (typos included: users and their
// filters know these texts).
constexpr BuiltInText kBuiltInTexts[] = {
    {IDS_TEMPLATE_PROBE,
     "This is a periodic automatic posting from the\r\n%listsettings.listname% mailing list.\r\n\r\nDo NOT "
     "reply to this message unless you want to be\r\nunsubscribed from this mailing list.\r\n\r\nYour "
     "current settings for the %listsettings.listname% are:\r\n\r\nAutomatic acknowledgement of list "
     "postings:\t%usersettings.ack%\r\nConceal your email address from queries:\t%usersettings.conceal%\r\n"
     "Digest mode:\t\t\t\t\t%usersettings.digest%\r\nSend mailing list messages to you:\t\t"
     "%usersettings.mail%\r\nSend your own mailing list postings to you:\t%usersettings.repro%\r\n\r\nYou "
     "have posted a total of %usersettings.totalposts% messages\r\nto the list since subscribing on "
     "%usersettings.subscribedate%.\r\n\r\nFor a list of valid mailing list commands, please send a\r\n"
     "message to %listsettings.controlname% with the word \"HELP\" in\r\nthe message body.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_SUBSCRIBER_POST_ACK,
     "Your posting on %date% at %time% to %listsettings.listname% was successful.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_NO_SUBSCRIBER_POSTS,
     "Posting by members is not allowed on list %listsettings.listname%.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_NO_NONSUBSCRIBER_POSTS,
     "Postings from non-members of %listsettings.listname% are not allowed.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_MODERATOR,
     "This message was submitted by %sendername% to list\r\n%listsettings.listname% and has been forwarded "
     "to you, the moderator.  To\r\nsend this message to the list, use the \"forward\" command in your "
     "email\r\nprogram to send the message to %listsettings.listaddress%\r\n\r\nType OK on the first line "
     "of the message to indicate that the message\r\nhas been approved, then use the \"send\" command in "
     "your email program to\r\nsend the message to the list address.\r\n\r\nTo reply to the author, use "
     "the \"reply\" command in your email program,\r\nremove these paragraphs from your reply, then type "
     "and send your\r\nmessage.\r\n\r\nPlease review the Merrowtide Administrator's Guide for more "
     "information\r\non configuring, administering and using mailing lists.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_OVERSIZED,
     "Your message on %date% at %time% to %listsettings.listname% was larger than %listsettings.maxsize% "
     "bytes, and has not been posted.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_CONFIRM,
     "On %date% at %time% we received a request from %sendername%\r\nto subscribe or unsubscribe "
     "%recipientname% to the\r\n%listsettings.listname% mailing list.\r\n\r\nTo confirm the request, "
     "please reply within <hours> hours to\r\n%listsettings.controlname% with the text:\r\n\r\n  confirm "
     "%confirmationid%\r\n\r\non the first line of your message.\r\n\r\nIf we do not receive a "
     "confirmation message from you within <hours>\r\nhours, your subscribe or unsubscribe request will not be "
     "processed.\r\n\r\nIf the subscribe or unsubscribe request was sent in error, or if\r\nyou did not "
     "send this request, simply ignore this message.\r\n\r\nFor a list of valid mailing list commands, "
     "please send\r\na message to %listsettings.controlname% with the word\r\n\"HELP\" in the message "
     "body.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_WELCOME,
     "Welcome to the %listsettings.listname% Mailing List.\r\n\r\nBy default new subscribers have the "
     "following settings:\r\n\r\nAutomatic acknowledgment of list postings:\t%usersettings.ack%\r\nConceal "
     "your email address from queries:\t%usersettings.conceal%\r\nDigest mode:\t\t\t\t\t"
     "%usersettings.digest%\r\nSend mailing list messages to you:\t\t%usersettings.mail%\r\nSend your own "
     "mailing list postings to you:\t%usersettings.repro%\r\n\r\nFor a list of valid mailing list "
     "commands, please send\r\na message to %listsettings.controlname% with the word\r\n\"HELP\" in the "
     "message body.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_NO_SUBSCRIBERS,
     "The %listsettings.listname% mailing list does not allow automatic subscription requests.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_UNSUBSCRIBE,
     "You have been successfully removed from the %listsettings.listname% mailing list.\r\n\r\n"
     "-Merrowtide-\r\n"},
    // The query reply also shows whether the member may post (the line before the banned one).
    {IDS_TEMPLATE_QUERY,
     "Your current settings for the %listsettings.listname% are:\r\n\r\nEmail Address:\t\t\t\t\t"
     "%recipientname%\r\nAutomatic acknowledgment of list postings:\t%usersettings.ack%\r\nConceal your "
     "email address from queries:\t%usersettings.conceal%\r\nDigest mode:\t\t\t\t\t%usersettings.digest%\r\n"
     "Send mailing list messages to you:\t\t%usersettings.mail%\r\nSend your own mailing list postings to "
     "you:\t%usersettings.repro%\r\nNot allowed to post to this list:\t\t%usersettings.noposts%\r\n"
     "Banned from this list:\t\t\t\t%usersettings.banned%\r\n\r\nYou have posted a total of "
     "%usersettings.totalposts% messages\r\nto the list since subscribing on "
     "%usersettings.subscribedate%.\r\n\r\nFor a list of valid mailing list commands, please send a\r\n"
     "message to %listsettings.controlname% with the word \"HELP\" in\r\nthe message body.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_MAIL_NOMAIL,
     "Your request to change your \"Mail/No mail\" setting for %listsettings.listname% was successful.\r\n"
     "\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_CONCEAL,
     "Your request to change your \"Conceal\" setting for %listsettings.listname% was successful.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_REVIEW,
     "The following usernames are currently subscribed to the %listsettings.listname% mailing list.\r\n"
     "\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_REPRO,
     "Your request to change your \"Repro\" setting for %listsettings.listname% was successful.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_DIGEST,
     "Your request to change your \"Digest\" setting in %listsettings.listname% was successful.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_ACK,
     "Your have successfully changed your \"Acknowledgement\" setting for %listsettings.listname%.\r\n\r\n"
     "-Merrowtide-\r\n"},
    {IDS_TEMPLATE_MODERATED_SUBSCRIBER_POST_ACK,
     "Your posting on %date% at %time% to %listsettings.listname% was forwarded to the list moderator for "
     "approval.\r\n\r\n-Merrowtide-\r\n"},
    {IDS_TEMPLATE_CONTROL_HELP,
     "Merrowtide supports the following commands:\r\n\r\n\tSUBSCRIBE <listname>\r\n\tUNSUBSCRIBE "
     "<listname>\r\n\tSIGNOFF <listname>\r\n\tREVIEW <listname>\r\n\tQUERY <listname>\r\n\tSET DIGEST "
     "<listname>\r\n\tSET NODIGEST <listname>\r\n\tSET NOMAIL <listname>\r\n\tSET MAIL <listname>\r\n\tSET "
     "CONCEAL <listname>\r\n\tSET NOCONCEAL <listname>\r\n\tSET NOREPRO <listname>\r\n\tSET REPRO "
     "<listname>\r\n\tQUIT\n  GET <infofile>\r\n\tSET ACK <listname>\r\n\tSET NOACK <listname>\r\n\t"
     "HISTORY <count><listname>\r\n\r\n<listname>\tis the list name you have subscribed to.\r\n<infofile>\t"
     "is the name of the information message\r\n\r\nType each command at the beginning of a new line in "
     "your message.\r\nUse the \"QUIT\" command at the end of your command list to indicate\r\nthe end of "
     "your control message.\r\n\r\n-Merrowtide-\r\n"},
};

struct TemplateFile {
  const char* name;
  unsigned builtIn;
};

constexpr TemplateFile kTemplateFiles[] = {
    {kConfirmTemplate, IDS_TEMPLATE_CONFIRM},
    {kAlreadySubscribedTemplate, IDS_NONE},
    {kNoSubscribersTemplate, IDS_TEMPLATE_NO_SUBSCRIBERS},
    {kUnSubscribeTemplate, IDS_TEMPLATE_UNSUBSCRIBE},
    {kReviewTemplate, IDS_TEMPLATE_REVIEW},
    {kQueryTemplate, IDS_TEMPLATE_QUERY},
    {kMailNoMailTemplate, IDS_TEMPLATE_MAIL_NOMAIL},
    {kConcealTemplate, IDS_TEMPLATE_CONCEAL},
    {kReproTemplate, IDS_TEMPLATE_REPRO},
    {kDigestTemplate, IDS_TEMPLATE_DIGEST},
    {kAckTemplate, IDS_TEMPLATE_ACK},
    {kControlHelpTemplate, IDS_TEMPLATE_CONTROL_HELP},
    {kEmptyControlMessage, IDS_NONE},
    {kSubscriberPostAckTemplate, IDS_TEMPLATE_SUBSCRIBER_POST_ACK},
    {kNonSubscriberPostAckTemplate, IDS_NONE},
    {kNoSubscriberPostsTemplate, IDS_TEMPLATE_NO_SUBSCRIBER_POSTS},
    {kNoNonSubscriberPostsTemplate, IDS_TEMPLATE_NO_NONSUBSCRIBER_POSTS},
    {kOversizedTemplate, IDS_TEMPLATE_OVERSIZED},
    {kModeratorTemplate, IDS_TEMPLATE_MODERATOR},
    {kModeratedSubscriberPostAckTemplate, IDS_TEMPLATE_MODERATED_SUBSCRIBER_POST_ACK},
    {kModeratedNonSubscriberPostAckTemplate, IDS_NONE},
    {kMessageProbe, IDS_TEMPLATE_PROBE},
};

std::string TemplateDirectory() {
  std::string directory = g_Settings.GetMessageTemplatePath();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Opens a regular file for reading; invalid when it cannot be opened or is no regular file.
UniqueFd OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// The template file: the exact name first, then the first name (in byte order, so the choice is
// the same on every run) that equals it ignoring case.
UniqueFd OpenTemplateFile(const char* fileName) {
  const std::string directory = TemplateDirectory();
  UniqueFd fd = OpenRegular(JoinPath(directory, fileName));
  if (fd.valid()) return fd;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fd;
  std::vector<std::string> matches;
  while (struct dirent* entry = ::readdir(dir)) {
    if (EqualsNoCase(entry->d_name, fileName)) matches.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(matches.begin(), matches.end());
  for (const std::string& name : matches) {
    fd = OpenRegular(JoinPath(directory, name));
    if (fd.valid()) return fd;
  }
  return fd;
}

// Reads up to count bytes, continuing short reads; fewer only at the end of the file or after a
// read error (then -1 when nothing was read).
ssize_t ReadFull(int fd, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, buffer + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::string FormatLocal(const char* format, int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return std::string();
  char buffer[128];
  size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

std::string LoadBuiltInText(unsigned id) {
  for (const BuiltInText& entry : kBuiltInTexts) {
    if (entry.id != id) continue;
    std::string text = entry.text;
    // The hours a request waits are the setting's, not a fixed 48.
    const std::string hours = std::to_string(g_Settings.GetConfirmationHours());
    for (size_t at = text.find(kHoursMark); at != std::string::npos; at = text.find(kHoursMark, at + hours.size()))
      text.replace(at, kHoursMark.size(), hours);
    return text;
  }
  return std::string();
}

unsigned BuiltInTextOf(const char* fileName) {
  if (fileName == nullptr) return IDS_NONE;
  for (const TemplateFile& file : kTemplateFiles)
    if (std::strcmp(file.name, fileName) == 0) return file.builtIn;
  return IDS_NONE;
}

std::string TemplatePath(const char* fileName) { return JoinPath(TemplateDirectory(), Text(fileName)); }

BOOL LoadTemplate(const char* fileName, CMessageText& text) {
  if (fileName == nullptr || *fileName == '\0') return FALSE;
  UniqueFd fd = OpenTemplateFile(fileName);
  if (!fd.valid()) return FALSE;
  std::vector<char> chunk(kTemplateChunk);
  for (;;) {
    ssize_t n = ReadFull(fd.get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    // A NUL ends the text of its chunk; what follows in the chunk is dropped.
    size_t length = strnlen(chunk.data(), static_cast<size_t>(n));
    if (!text.Append(std::string_view(chunk.data(), length))) break;
    if (static_cast<size_t>(n) < kTemplateChunk) break;
  }
  return TRUE;
}

BOOL GetTemplateText(const char* fileName, std::string& text) {
  CMessageText loaded;
  if (LoadTemplate(fileName, loaded)) {
    text = loaded.ToString();
    return BuiltInTextOf(fileName) != IDS_NONE || !text.empty() ? TRUE : FALSE;
  }
  const unsigned id = BuiltInTextOf(fileName);
  if (id == IDS_NONE) {
    text.clear();
    return FALSE;
  }
  text = LoadBuiltInText(id);
  return TRUE;
}

std::string SubstituteVariables(const char* text, const CMapStringToString& values, int nameLimit) {
  std::string result;
  if (text == nullptr) return result;
  const size_t limit = static_cast<size_t>(std::clamp(nameLimit, 1, kMaxNameLimit));
  bool inName = false;
  std::string name;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (!inName) {
      if (c == '%') {
        inName = true;
        name.clear();
      } else {
        result += c;
      }
      continue;
    }
    if (c == '%') {
      inName = false;
      const std::string key = AsciiLower(name);
      auto it = key.empty() ? values.end() : values.find(key);
      if (it != values.end()) {
        result += it->second;
      } else {
        result += '%';
        result += key;
        result += '%';
      }
      continue;
    }
    name += c;
    if (name.size() >= limit) {
      // Too long for a name: copied as read, and this '%' opened nothing.
      result += '%';
      result += name;
      inName = false;
    }
  }
  // A text that ends inside a name loses nothing.
  if (inName) {
    result += '%';
    result += name;
  }
  return result;
}

std::string ExpandTemplate(const char* text, const CSubscriberRecord* subscription, const CListRecord* list,
                           const char* recipient, const char* confirmationId, const char* sender,
                           BOOL userSettings, BOOL recipientName) {
  CMapStringToString values;
  const int64_t now = CTime::GetCurrentTime().GetTime();
  values["date"] = FormatLocal("%x", now);
  values["time"] = FormatLocal("%X", now);
  if (list != nullptr) {
    values["listsettings.listname"] = list->m_Name;
    values["listsettings.admin"] = list->m_AdminId;
    values["listsettings.lastdigest"] = FormatLocal("%x %X", list->m_DigestSent.GetTime());
    values["listsettings.listaddress"] = list->m_Name + "@" + g_Settings.GetControlDomainName();
    values["listsettings.maxsize"] = std::to_string(list->m_UpperLimit);
    values["listsettings.moderator"] = list->m_Moderator;
  } else {
    for (const char* name : {"listsettings.listname", "listsettings.admin", "listsettings.lastdigest",
                             "listsettings.listaddress", "listsettings.maxsize", "listsettings.moderator"})
      values[name] = std::string();
  }
  values["listsettings.controlname"] = GetControlAddress();
  values["sendername"] = Text(sender);
  values["confirmationid"] = Text(confirmationId);
  if (recipientName) values["recipientname"] = Text(recipient);
  if (userSettings) {
    if (subscription != nullptr) {
      values["usersettings.ack"] = LoadYesNoString(subscription->m_Ack ? TRUE : FALSE);
      values["usersettings.conceal"] = LoadYesNoString(subscription->m_Conceal ? TRUE : FALSE);
      values["usersettings.digest"] = LoadYesNoString(subscription->m_Digest ? TRUE : FALSE);
      values["usersettings.mail"] = LoadYesNoString(subscription->m_NoMail ? FALSE : TRUE);
      values["usersettings.repro"] = LoadYesNoString(subscription->m_Repro ? TRUE : FALSE);
      values["usersettings.subscribedate"] = FormatLocal("%x %X", subscription->m_SubDate.GetTime());
      values["usersettings.totalposts"] = std::to_string(subscription->m_TotPost);
      values["usersettings.banned"] = LoadYesNoString(subscription->m_Banned ? TRUE : FALSE);
      values["usersettings.noposts"] = LoadYesNoString(subscription->m_NoPost ? TRUE : FALSE);
    } else {
      for (const char* name : {"usersettings.ack", "usersettings.conceal", "usersettings.digest",
                               "usersettings.mail", "usersettings.repro", "usersettings.subscribedate",
                               "usersettings.totalposts", "usersettings.banned", "usersettings.noposts"})
        values[name] = std::string();
    }
  }
  return SubstituteVariables(text, values, kVariableNameLimit);
}

std::string ForLog(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool RandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
