#include "foundation/net/smtp_client.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <vector>

#include "mailformat/smtp_data.h"
#include "foundation/net/command_text.h"
#include "foundation/runtime/log.h"
#include "platform/base/host_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// Splits "a; b;;c;" into its addresses: blanks, tabs and ';' before each address are skipped; an
// address runs to the next ';' (blanks inside and at its end stay part of it).
std::vector<std::string> SplitRecipients(const std::string& list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ';')) ++i;
    if (i >= list.size()) break;
    size_t end = list.find(';', i);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

CSmtpClient::CSmtpClient(bool verbose) : m_bVerbose(verbose) {}

CSmtpClient::~CSmtpClient() {
  if (m_bConnected) Quit();
  Close();
}

void CSmtpClient::Log(const char* format, ...) {}

void CSmtpClient::OnMessageSent() {}

bool CSmtpClient::CheckArgument(const char* what, const std::string& value) {
  if (!FitsCommandLine(value, kMaxCommand)) {
    Log("SMTP Server \"%s\": refused %s \"%s\": it holds a line break or NUL, or is too long",
        m_szServer.c_str(), what, value.c_str());
    return false;
  }
  return true;
}

bool CSmtpClient::CheckAddress(const char* what, const std::string& value, bool sender) {
  if (!CheckArgument(what, value)) return false;
  std::string mailbox;
  // An empty sender is the null path "<>".
  if ((sender && value.empty()) || merrowtide::mail::ParsePath(value, sender, &mailbox)) return true;
  Log("SMTP Server \"%s\": refused %s \"%s\": it is not an e-mail address", m_szServer.c_str(), what,
      ForTranscript(value.c_str()).c_str());
  return false;
}

bool CSmtpClient::SendCommand(const char* format, ...) {
  char command[kMaxCommand + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(command, sizeof command, format, args);
  va_end(args);
  if (n < 0 || n > kMaxCommand) {
    // A cut command would lose its line end and run into the next one.
    Log("SMTP Server \"%s\": command too long, not sent", m_szServer.c_str());
    return false;
  }
  if (m_bVerbose) Log("SND: %s", ForTranscript(command).c_str());
  return CBufferedSocket::Send(command, static_cast<size_t>(n));
}

bool CSmtpClient::ReadLine(char* buffer, int size, DWORD timeoutSec) {
  bool ok = CBufferedSocket::ReadLine(buffer, size, timeoutSec);
  if (ok && m_bVerbose) Log("RCV: %s", buffer);
  return ok;
}

int CSmtpClient::ParseReplyCode(const char* line) {
  for (int i = 0; i < 3; ++i)
    if (!isdigit(static_cast<unsigned char>(line[i]))) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int CSmtpClient::ReadReply(char* buffer, int size) {
  buffer[0] = '\0';
  m_bReplyMissing = false;
  const DWORD limit = m_dwReplyTimeoutMs;
  m_dwReplyTimeoutMs = m_timeouts.commandMs;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!ReadLineWithin(buffer, size, left > 0 ? static_cast<DWORD>(left) : 0)) {
      m_bReplyMissing = true;
      return 500;
    }
    if (m_bVerbose) Log("RCV: %s", buffer);
    size_t length = strlen(buffer);
    if (length == 0) return 500;
    if (length >= 4 && buffer[3] == ' ') break;
    // RFC 5321 allows a last line of the bare code ("250" CRLF).
    if (length == 3 && ParseReplyCode(buffer) != 0) break;
  }
  return ParseReplyCode(buffer);
}

void CSmtpClient::Begin() {
  m_nErrorCode = 0;
  m_nReplyCode = 0;
  m_bTemporary = false;
}

int CSmtpClient::ReadCommandReply(char* buffer, int size) {
  int code = ReadReply(buffer, size);
  // An empty or malformed line counts as a reply: code 0, but not a missing one.
  m_nReplyCode = m_bReplyMissing ? 0 : ParseReplyCode(buffer);
  return code;
}

void CSmtpClient::SetFailureFromReply(int errorCode) {
  m_nErrorCode = errorCode;
  // RFC 5321 4.2.1: 4yz is a transient failure; 5yz and codes out of range are not worth retrying.
  m_bTemporary = m_nReplyCode == 0 ? m_bReplyMissing : m_nReplyCode / 100 == 4;
}

void CSmtpClient::SetFailure(int errorCode, bool temporary) {
  m_nErrorCode = errorCode;
  m_nReplyCode = 0;
  m_bTemporary = temporary;
}

void CSmtpClient::Reset() {
  char reply[kReplySize];
  (void)SendCommand("RSET\r\n");  // a failed send closes the socket and the read below fails at once
  (void)ReadReply(reply, sizeof reply);  // any answer will do: the transaction is over either way
  if (m_bReplyMissing) Drop();
}

void CSmtpClient::EndFailedTransaction() {
  if (m_bReplyMissing)
    Drop();
  else
    Reset();
}

void CSmtpClient::Drop() {
  if (IsOpen())
    Log("SMTP Server \"%s\": no reply in time, or the connection was lost; session closed",
        m_szServer.c_str());
  Close();
  m_bConnected = false;
}

bool CSmtpClient::Connect(const std::string& server, const std::string& heloDomain) {
  Begin();
  if (m_bConnected) Quit();
  m_szServer = server.substr(0, 254);
  if (!CheckArgument("HELO domain", heloDomain)) {
    SetFailure(0, false);
    return false;
  }
  if (m_bVerbose) Log("Opening SMTP connection with \"%s\"", m_szServer.c_str());

  std::string host;
  uint16_t port = 0;
  if (!merrowtide::base::ParseHostPort(server, {kDefaultPort, false}, &host, &port) ||
      !CBufferedSocket::Connect(host, port)) {
    Log("Failed to connect to SMTP server \"%s\"", m_szServer.c_str());
    // A server that cannot be named or reached now may be later (or once its setting is fixed).
    SetFailure(SMTP_ERR_CONNECT, true);
    return false;
  }
  char reply[kReplySize];
  m_dwReplyTimeoutMs = m_timeouts.greetingMs;
  if (ReadCommandReply(reply, sizeof reply) != 220) {
    SetFailureFromReply(SMTP_ERR_GREETING);
    Close();
    return false;
  }
  (void)SendCommand("HELO %s\r\n", heloDomain.c_str());  // a failed send shows in the reply
  if (ReadCommandReply(reply, sizeof reply) == 250) {
    m_bConnected = true;
    return true;
  }
  SetFailureFromReply(SMTP_ERR_HELO);
  (void)SendCommand("QUIT\r\n");
  (void)ReadReply(reply, sizeof reply);  // leaving anyway
  Close();
  return false;
}

void CSmtpClient::Quit() {
  char reply[kReplySize];
  (void)SendCommand("QUIT\r\n");
  (void)ReadReply(reply, sizeof reply);  // any answer, or none, ends the session
  Close();
  m_bConnected = false;
}

bool CSmtpClient::MailFrom(const std::string& from) {
  Begin();
  if (!CheckAddress("sender", from, true)) {
    SetFailure(0, false);
    return false;
  }
  const char* format = from.find('<') != std::string::npos ? "MAIL FROM:%s\r\n" : "MAIL FROM:<%s>\r\n";
  (void)SendCommand(format, from.c_str());  // a failed send shows in the reply
  char reply[kReplySize];
  if (ReadCommandReply(reply, sizeof reply) == 250) return true;
  Log("SMTP Server \"%s\": MAIL FROM: failed error: \"%s\"", m_szServer.c_str(), reply);
  SetFailureFromReply(0);
  EndFailedTransaction();
  return false;
}

bool CSmtpClient::RcptTo(const std::string& to) {
  Begin();
  if (!CheckAddress("recipient", to, false)) {
    // Like a refused recipient: a caller driving the transaction goes on with the others.
    SetFailure(SMTP_ERR_BADRECIPIENT, false);
    return false;
  }
  const char* format = to.find('<') != std::string::npos ? "RCPT TO:%s\r\n" : "RCPT TO:<%s>\r\n";
  (void)SendCommand(format, to.c_str());  // a failed send shows in the reply
  char reply[kReplySize];
  switch (ReadCommandReply(reply, sizeof reply)) {
    case 250:
    case 251:
      return true;
    case 550:
    case 551:
    case 553:
      SetFailureFromReply(SMTP_ERR_BADRECIPIENT);
      return false;
    case 552:
      SetFailureFromReply(SMTP_ERR_TOOLARGE);
      return false;
    default:
      Log("SMTP Server \"%s\": RCPT TO failed error: \"%s\"", m_szServer.c_str(), reply);
      SetFailureFromReply(0);
      EndFailedTransaction();
      return false;
  }
}

bool CSmtpClient::SendBlocks(std::string* out, bool all) {
  while (out->size() > (all ? 0 : kDataFlushAt)) {
    const size_t n = std::min(out->size(), kDataBlock);
    if (m_bVerbose) Log("%s", out->substr(0, n).c_str());
    if (!CBufferedSocket::Send(out->data(), n)) return false;
    out->erase(0, n);
  }
  return true;
}

bool CSmtpClient::StreamText(const CMessageText& text) {
  merrowtide::mail::TransmissionWriter writer(merrowtide::mail::TransmissionWriter::Input::Text);
  std::string out;
  out.reserve(kDataBlock * 2);
  char chunk[1024];
  const int64_t total = text.GetLength();
  for (int64_t offset = 0; offset < total;) {
    int64_t n = text.Read(chunk, offset, sizeof chunk);
    if (n <= 0) {
      // Ending the data now would deliver a cut message; dropping the connection makes the
      // server discard it.
      Log("SMTP Server \"%s\": the message text could not be read; connection dropped",
          m_szServer.c_str());
      Close();
      return false;
    }
    offset += n;
    writer.Append(std::string_view(chunk, static_cast<size_t>(n)), &out);
    if (!SendBlocks(&out, false)) return false;
  }
  if (!SendBlocks(&out, true)) return false;
  // The CRLF that ends the last line is the first half of the terminator (RFC 5321 4.1.1.4).
  writer.Finish(&out);
  return CBufferedSocket::Send(out);
}

bool CSmtpClient::Data(const CMessageText& text) {
  Begin();
  if (text.Failed()) {
    Log("SMTP Server \"%s\": the message text is incomplete (temporary file error); not sent",
        m_szServer.c_str());
    SetFailure(0, true);  // the message itself is sound; a later try has it whole
    return false;
  }
  (void)SendCommand("DATA\r\n");  // a failed send shows in the reply
  char reply[kReplySize];
  m_dwReplyTimeoutMs = m_timeouts.dataStartMs;
  if (ReadCommandReply(reply, sizeof reply) != 354) {
    Log("SMTP Server \"%s\": DATA failed error: \"%s\"", m_szServer.c_str(), reply);
    SetFailureFromReply(0);
    EndFailedTransaction();
    return false;
  }
  SetSendTimeout(m_timeouts.dataBlockMs);
  const bool streamed = StreamText(text);
  SetSendTimeout(m_timeouts.commandMs);
  if (!streamed) {
    SetFailure(0, true);  // the connection is closed; the server drops the cut message
    m_bConnected = false;
    return false;
  }
  m_dwReplyTimeoutMs = m_timeouts.dataEndMs;
  switch (ReadCommandReply(reply, sizeof reply)) {
    case 250:
      OnMessageSent();
      return true;
    case 552:
      SetFailureFromReply(SMTP_ERR_TOOLARGE);
      Reset();
      return false;
    default:
      Log("SMTP Server \"%s\": Sending message failed error: \"%s\"", m_szServer.c_str(), reply);
      SetFailureFromReply(0);
      EndFailedTransaction();
      return false;
  }
}

bool CSmtpClient::Send(const std::string& from, const std::string& recipients,
                       const CMessageText& text) {
  Begin();
  std::vector<std::string> list = SplitRecipients(recipients);
  // Every argument is checked before the first command goes out.
  if (!CheckAddress("sender", from, true)) {
    SetFailure(0, false);
    return false;
  }
  for (const std::string& to : list) {
    if (!CheckAddress("recipient", to, false)) {
      SetFailure(SMTP_ERR_BADRECIPIENT, false);
      return false;
    }
  }
  if (!MailFrom(from)) return false;
  for (const std::string& to : list) {
    if (RcptTo(to)) continue;
    // The coded refusals leave the transaction open; the failure recorded stays as it is.
    if (m_nErrorCode == SMTP_ERR_BADRECIPIENT || m_nErrorCode == SMTP_ERR_TOOLARGE) Reset();
    return false;
  }
  return Data(text);
}

bool CSmtpClient::Send(const std::string& from, const std::string& recipients,
                       const std::string& text) {
  return Send(from, recipients, CMessageText(std::string_view(text)));
}
