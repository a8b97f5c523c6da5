#include "mailserver/bounce.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "mailformat/header.h"
#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

// Every line of text with CR LF ends; a line that begins with "." gets it doubled when stuff is
// set (text of our own), the attached message keeps its stored form.
void AppendLines(std::string* out, std::string_view text, bool stuff) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stuff && !line.empty() && line[0] == '.') *out += '.';
    *out += line;
    *out += "\r\n";
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

// The attached message without its final "." line.
std::string_view WithoutTerminator(std::string_view message) {
  std::string_view m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  if (m == ".") return {};
  if (m.size() >= 2 && m.back() == '.' && m[m.size() - 2] == '\n') {
    m.remove_suffix(1);
    return m;
  }
  return message;
}

std::string NewBoundary() {
  // The tick count gives the shape; randomness keeps it out of any attached earlier report.
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r)
    r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char text[48];
  std::snprintf(text, sizeof text, "===%dkvSMTP===", static_cast<int>(r & 0x7fffffff));
  return text;
}

}  // namespace

std::string BuildBounceReport(const std::string& message, const std::string& recipient,
                              const std::string& reason, const std::string& boundary) {
  MailMessage report;
  report.AddField("Date", GetCurrentDateString());
  report.AddField("From", "mailer-daemon@" + g_Settings.GetSMTPLocalDomainName());
  report.AddField("Subject", "Unable to deliver message");
  report.AddField("To", recipient);
  report.AddField("MIME-Version", "1.0");
  report.AddField("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  report.AddLine("If you can read this, your mail-reader is not MIME conformant.");
  report.AddLine("");
  report.AddLine("--" + boundary);
  report.AddLine("Content-type: text/plain; charset=us-ascii");
  report.AddLine("Content-Transfer-Encoding: 7bit");
  report.AddLine("");
  report.AddLine("Unable to deliver your message.");
  report.body += "Reason: " + reason;  // a reason of several lines ends with its own line end
  if (report.body.back() != '\n') report.body += '\n';
  report.AddLine("Original message is attached.");
  report.AddLine("--" + boundary);
  report.AddLine("Content-Type: message/rfc822");
  report.AddLine("");
  // Our own text is dot-stuffed for the spool; the attached message keeps its stored form, and
  // the closing boundary follows it.
  std::string out;
  AppendLines(&out, report.Text(), true);
  AppendLines(&out, WithoutTerminator(message), false);
  out += "--" + boundary + "--\r\n";
  return out;
}

bool SendBounce(const std::string& message, const std::string& recipient, const std::string& reason) {
  const std::string address = base::TrimBlanks(ExtractEmailAddress(recipient.c_str()));
  if (address.empty() || address.find('@') == std::string::npos ||
      base::AsciiLower(address).find("mailer-daemon") != std::string::npos)
    return true;  // nobody to tell, or a report would answer a report
  // The address goes into a header line and the envelope: it must stay on its line.
  for (char c : address)
    if (c == '\r' || c == '\n' || c == '\0') return true;

  std::string text = "FROM: <>\r\nTO: " + address + "\r\nDATA:\r\n";
  text += BuildBounceReport(message, address, reason, NewBoundary());
  text += ".\r\n";
  const std::string path = GetIncomingDirectory() + NewSpoolFileName();
  base::AtomicFile file(path, 0600);
  if (file.Open() && file.Write(text) && file.Commit()) return true;
  Log("Unable to write the bounce for %s to %s.  Error %d", address.c_str(), path.c_str(), file.errnum());
  return false;
}

}  // namespace merrowtide::mail
