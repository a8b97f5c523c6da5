#include "listserver/list_mail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "datastore/dbtime.h"
#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/list_cache.h"
#include "listserver/server_status.h"
#include "listserver/templates.h"
#include "mailformat/address.h"
#include "mailformat/date.h"
#include "mailformat/mime.h"
#include "platform/base/ascii.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::mail::MailMessage;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;

// What an address of one person must not hold.
constexpr char kAddressExcluded[] = "!() /<>,;:\\[]";

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

const char* SendFailureReason(int code) {
  switch (code) {
    case SMTP_ERR_HELO:
      return "Received error after HELO";
    case SMTP_ERR_GREETING:
      return "Received error code from remote mail server, or server did not respond once connected";
    case SMTP_ERR_CONNECT:
      return "Failed to connect to SMTP server!";
    case SMTP_ERR_TOOLARGE:
      return "Message is too large!";
    case SMTP_ERR_BADRECIPIENT:
      return "Email address does not exist!";
    default:
      return nullptr;
  }
}

void LogSendFailure(const char* from, const char* to, const std::string& server, const char* reason) {
  Log("Unable to send message.  Originator: %s Destination: %s SMTP Server: %s  Reason: %s", from, to,
      server.c_str(), reason);
}

}  // namespace

int SendSingleMessage(const char* from, const char* to, const char* text) {
  const std::string server = g_Settings.GetSMTPServer();
  CLoggingSmtpClient smtp;
  bool sent = smtp.Connect(server, g_Settings.GetControlDomainName());
  if (sent) sent = smtp.Send(Text(from), Text(to), text);
  if (sent) {
    UpdateStatistics(nullptr, STAT_TOTALOUTGOING);
    return 0;
  }
  const int savedErrno = errno;
  int code = smtp.GetErrorCode();
  const char* reason = SendFailureReason(code);
  std::string unknown;
  if (reason == nullptr) {
    unknown = "Unknown reason.  Error " + std::to_string(savedErrno);
    reason = unknown.c_str();
  }
  // A failure without a protocol code (a 4xx reply, a timeout, a dropped connection) must not
  // read as success to the caller.
  if (code >= 0) code = -1;
  LogSendFailure(Text(from).c_str(), Text(to).c_str(), server, reason);
  return code;
}

std::string CurrentDate() { return merrowtide::mail::FormatDate(CTime::GetCurrentTime().GetTime()); }

MailMessage MakeReply(const char* to, const char* subject) {
  MailMessage reply;
  const std::string control = GetControlAddress();
  reply.AddField("From", control.c_str());
  reply.AddField("To", to != nullptr ? to : "");
  reply.AddField("Date", CurrentDate().c_str());
  reply.AddField("X-Loop", control.c_str());
  if (subject != nullptr) reply.AddField("Subject", subject);
  return reply;
}

int SendReply(const MailMessage& reply) {
  const std::string control = GetControlAddress();
  // Untrimmed: a line end at the end of an address taken from mail left a blank here, and such
  // an address is refused like any other that is not one plain address.
  const std::string to = reply.Field("To");
  if (!IsValidAddress(to.c_str())) {
    LogSendFailure(control.c_str(), to.c_str(), g_Settings.GetSMTPServer(), "Invalid return address");
    return SMTP_ERR_BADRECIPIENT;
  }
  return SendSingleMessage(control.c_str(), to.c_str(), reply.Text().c_str());
}

std::string GetSenderAddress(const MailMessage& message, BOOL lowerCase) {
  // The address ends at a NUL byte of the field, as every C string taken from mail does.
  std::string address = merrowtide::mail::ExtractAddress(message.Field("From").c_str());
  if (lowerCase) address = AsciiLower(address);
  return TrimBlanks(address);
}

BOOL HasOwnXLoop(const MailMessage& message) {
  const std::string loop = TrimBlanks(message.Field("X-Loop"));
  return EqualsNoCase(loop, GetControlAddress()) ? TRUE : FALSE;
}

std::string AutomaticMessageReason(const MailMessage& message) {
  // The first word of a value (before parameters or a comment), lower case.
  auto word = [](const std::string& value) {
    const std::string lower = AsciiLower(TrimBlanks(value));
    return TrimBlanks(std::string_view(lower).substr(0, lower.find_first_of(";( \t")));
  };
  const std::string submitted = word(message.Field("Auto-Submitted"));
  if (!submitted.empty() && submitted != "no") return "Auto-Submitted: " + ForLog(submitted);
  const std::string precedence = word(message.Field("Precedence"));
  if (precedence == "bulk" || precedence == "junk" || precedence == "list") return "Precedence: " + precedence;
  // The envelope sender as the final delivery recorded it: Return-Path (RFC 5321 4.4), or the field
  // our own mail server writes into every mailbox copy in its place.
  for (const char* name : {"Return-Path", "X-KVSMTP-Originator"}) {
    std::string sender = message.Field(name);
    std::erase_if(sender, [](char c) { return c == ' ' || c == '\t'; });
    if (sender == "<>") return "a null envelope sender";
  }
  const merrowtide::mail::ContentType type = merrowtide::mail::ParseContentType(message.Field("Content-Type"));
  if (type.Is("multipart", "report") || type.Is("message", "delivery-status")) return "a delivery report";
  return std::string();
}

BOOL IsFromOurselves(const char* address) {
  const std::string text = Text(address);
  if (EqualsNoCase(text, GetControlAddress())) {
    Log("Message is from the control account.  Ignoring message to avoid message loop!");
    return TRUE;
  }
  std::vector<CListRecord> lists;
  GetListSnapshot(lists);
  const std::string domain = g_Settings.GetControlDomainName();
  for (const CListRecord& list : lists) {
    if (EqualsNoCase(text, list.m_Name + "@" + domain)) {
      Log("Message is from list %s.  Ignoring message to avoid message loop!", list.m_Name.c_str());
      return TRUE;
    }
  }
  return FALSE;
}

BOOL IsValidAddress(const char* address) {
  if (address == nullptr || *address == '\0') return FALSE;
  if (ContainsAnyOf(address, kAddressExcluded)) return FALSE;
  const std::string_view text(address);
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return FALSE;
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return FALSE;
  if (text.find('@', at + 1) != std::string_view::npos) return FALSE;
  return TRUE;
}

BOOL ContainsAnyOf(const char* text, const char* set) {
  if (text == nullptr || set == nullptr || *set == '\0') return FALSE;
  return std::strpbrk(text, set) != nullptr ? TRUE : FALSE;
}

std::map<int, std::string> ReadUniqueIds(CLoggingPop3Client& client) {
  std::map<int, std::string> ids;
  if (!client.SendCommand("uidl\r\n") || !client.ReadStatus()) return ids;
  char line[1024];
  while (client.ReadLine(line, sizeof line, CPop3Client::kStatusTimeoutSec)) {
    std::string_view text(line);
    if (text == ".") return ids;
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) continue;
    const int n = std::atoi(std::string(text.substr(0, blank)).c_str());
    std::string uid = TrimBlanks(text.substr(blank + 1));
    if (n > 0 && !uid.empty()) ids[n] = std::move(uid);
  }
  // The listing was cut off: the session is out of step and ends here.
  ids.clear();
  client.Quit();
  return ids;
}
