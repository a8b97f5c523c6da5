#include "automation/sendmail/send_mail.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "mailformat/date.h"
#include "mailformat/smtp_data.h"
#include "foundation/net/smtp_client.h"
#include "platform/base/ascii.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::sendmail {

namespace {

// The value was always read through a buffer of this many bytes, terminator included.
constexpr DWORD kServerBuffer = 128;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

HRESULT Report(const std::string& text) {
  return com::ReportError(DISP_E_EXCEPTION, text, kSendMailProgId1);
}

// The configured server; false when the key, the value, its type (REG_SZ only) or its size is not
// right.
bool ReadServer(std::string* server) {
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSendMailKey, KEY_READ) != ERROR_SUCCESS) return false;
  char buffer[kServerBuffer] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof buffer;
  if (RegQueryValueEx(key.get(), kSendMailServerValue, nullptr, &type,
                      reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  *server = std::string(buffer, strnlen(buffer, size));
  return true;
}

// The computer's name, for HELO.
std::string HeloDomain() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Blanks around an address entry: spaces and tabs.
constexpr std::string_view kEntryBlanks = " \t";

std::string BareAddress(const std::string& entry) {
  size_t open = entry.find('<');
  if (open == std::string::npos) return base::TrimBlanks(entry, kEntryBlanks);
  size_t close = entry.find('>', open + 1);
  if (close == std::string::npos) return base::TrimBlanks(entry, kEntryBlanks);
  return base::TrimBlanks(entry.substr(open + 1, close - open - 1), kEntryBlanks);
}

}  // namespace

com::ModuleCount& Module() {
  static com::ModuleCount module;
  return module;
}

std::string EnvelopeAddresses(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(';', start);
    std::string entry = BareAddress(text.substr(start, end == std::string::npos ? end : end - start));
    if (!entry.empty()) {
      if (!out.empty()) out += ';';
      out += entry;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

HRESULT CSendMail::InterfaceSupportsErrorInfo(const IID& iid) {
  return iid == ISendMail::kIID ? S_OK : S_FALSE;
}

HRESULT CSendMail::Deliver(const std::string& server, const std::string& from,
                           const std::string& to, const std::string& message, VARIANT_BOOL* sent) {
  *sent = VARIANT_FALSE;
  if (HasLineBreak(from) || HasLineBreak(to)) return Report("Address contains a line break.");
  // What goes into MAIL FROM and RCPT TO must be an address and nothing else: a ">", a blank or
  // a control character would let the caller add parameters or commands of its own.
  const std::string envelopeFrom = EnvelopeAddresses(from);
  const std::string envelopeTo = EnvelopeAddresses(to);
  std::string invalid;
  if (!envelopeFrom.empty() && !mail::IsMailbox(envelopeFrom)) invalid = envelopeFrom;
  for (size_t start = 0; invalid.empty() && start <= envelopeTo.size();) {
    size_t end = envelopeTo.find(';', start);
    if (end == std::string::npos) end = envelopeTo.size();
    const std::string address = envelopeTo.substr(start, end - start);
    if (!address.empty() && !mail::IsMailbox(address)) invalid = address;
    start = end + 1;
  }
  if (!invalid.empty()) return Report("Not a valid e-mail address: " + invalid);
  CSmtpClient client(false);
  if (!client.Connect(server, HeloDomain())) return Report("Unable to connect to mail server");
  bool ok = client.Send(envelopeFrom, envelopeTo, message);
  client.Quit();
  *sent = ok ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CSendMail::SendMail(const std::string& from, const std::string& to,
                            const std::string& subject, const std::string& body,
                            VARIANT_BOOL* sent) {
  if (!sent) return E_POINTER;
  *sent = VARIANT_FALSE;
  std::string server;
  if (!ReadServer(&server)) return Report("Unable to read mail server from registry.");
  // Header values are checked before they are composed: a line break would start a header of
  // the caller's choosing.
  if (HasLineBreak(from) || HasLineBreak(to) || HasLineBreak(subject))
    return Report("Header value contains a line break.");
  const std::string message = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                              "\r\nDate: " + mail::FormatDate(std::time(nullptr)) + "\r\n\r\n" +
                              body;
  return Deliver(server, from, to, message, sent);
}

HRESULT CSendMail::SendMailRaw(const std::string& from, const std::string& to,
                               const std::string& body, VARIANT_BOOL* sent) {
  if (!sent) return E_POINTER;
  *sent = VARIANT_FALSE;
  std::string server;
  if (!ReadServer(&server)) return Report("Unable to read mail server from registry.");
  return Deliver(server, from, to, body, sent);
}

HRESULT CSendMail::SendMailEx(const std::string& from, const std::string& to,
                              const std::string& body, const std::string& server,
                              VARIANT_BOOL* sent) {
  if (!sent) return E_POINTER;
  *sent = VARIANT_FALSE;
  return Deliver(server, from, to, body, sent);
}

}  // namespace merrowtide::sendmail
