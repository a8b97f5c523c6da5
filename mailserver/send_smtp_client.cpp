/*
 * Runs SMTP sessions with mail exchangers over a buffered socket. Connect takes the greeting and
 * says HELO; after that Send can carry a transaction, Renew readies the session for another, and
 * Quit or the destructor ends it. Most commands go out without a look at the send's result,
 * because ReadReply judges the step: a lost command shows as a missing reply. ReadReply also sets
 * m_bReplyMissing, from which Reset decides whether RSET can still save the session or the socket
 * must be closed.
 */
#include "mailserver/send_smtp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/command_text.h"
#include "foundation/log.h"
#include "mailserver/mail_globals.h"

namespace merrowtide::mail {

namespace {

// Data goes out in blocks of this size; a block is sent once more than kDataFlushAt bytes wait.
constexpr size_t kDataBlock = 3072;
// With 3070 to 3072 bytes waiting, SendText sends them all as one block; with 4000 it sends 3072
// and keeps 928 for the next piece or the end of the text.
constexpr size_t kDataFlushAt = 3069;
constexpr int kMaxCommand = 2047;

}  // namespace

// Both descriptor shortages, the process's and the system's, give 10024. An errno not listed comes
// back unchanged, so the result may still be a plain errno.
int WinsockErrorFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case EHOSTUNREACH: return 10065;
    case ENETUNREACH: return 10051;
    case EADDRNOTAVAIL: return 10049;
    case EADDRINUSE: return 10048;
    case ENOBUFS: return 10055;
    case EMFILE:
    case ENFILE: return 10024;
    case ENETDOWN: return 10050;
    default: return err;
  }
}

CSmtpClient::CSmtpClient() {
  SetStopEvent(&g_hStopEvent);
  SetSendTimeout(m_timeouts.commandMs);
}

CSmtpClient::~CSmtpClient() {
  if (m_bConnected) Quit();
  Close();
}

bool CSmtpClient::SendCommand(const std::string& command) {
  return CBufferedSocket::Send(command);
}

int CSmtpClient::ReadReply(std::string* line, DWORD timeoutMs) {
  char buffer[1024];
  line->clear();
  m_bReplyMissing = true;
  // One deadline covers all lines of a reply, so an exchanger that sends continuation lines slowly
  // cannot stretch the limit: each read gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!ReadLineWithin(buffer, sizeof buffer, left > 0 ? static_cast<DWORD>(left) : 0)) return 500;
    size_t length = strlen(buffer);
    m_bReplyMissing = false;
    if (length == 0) return 500;
    *line = buffer;
    // A line such as "250-SIZE" has no space after the code, so reading goes on; "250 OK" ends the
    // reply. The caller gets the text and code of the last line read.
    if (length >= 4 && buffer[3] == ' ') break;
    if (length == 3) break;  // RFC 5321 allows a last line of the bare code
  }
  int code = ::CSmtpClient::ParseReplyCode(line->c_str());
  return code == 0 ? 500 : code;
}

// Unlike Quit, this sends nothing and waits for nothing.
void CSmtpClient::Drop() {
  Close();
  m_bConnected = false;
}

void CSmtpClient::Reset() {
  // Without the last reply the session is out of step: a reply that still comes would answer RSET.
  if (m_bReplyMissing) {
    Drop();
    return;
  }
  std::string reply;
  (void)SendCommand("RSET\r\n");  // a failed send shows as a missing reply
  (void)ReadReply(&reply);         // the transaction is over whatever it says
  if (m_bReplyMissing) Drop();
}

bool CSmtpClient::Connect(const in_addr& address, uint16_t port, const std::string& name,
                          const std::string& heloDomain) {
  m_nErrorCode = 0;
  m_nConnectError = 0;
  if (m_bConnected) Quit();
  m_szServer = name;
  // Checked before the socket opens, so a refusal here leaves the connect error 0. "HELO " and CR
  // LF take 7 bytes, which the 8 held back cover. A line break in the name would start a second
  // command.
  if (!FitsCommandLine(heloDomain, kMaxCommand - 8)) {
    Log("SMTP Server %s: refused HELO domain: it holds a line break or NUL, or is too long", name.c_str());
    m_nErrorCode = SMTP_ERR_HELO;
    return false;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  m_peer = address;
  m_port = port;
  if (!CBufferedSocket::Connect(dotted, port)) {
    m_nConnectError = GetLastError() != 0 ? GetLastError() : ECONNREFUSED;
    m_nErrorCode = SMTP_ERR_CONNECT;
    return false;
  }
  std::string reply;
  if (ReadReply(&reply, m_timeouts.greetingMs) != 220) {
    Log("SMTP Server %s: greeting failed: %s", name.c_str(), reply.c_str());
    m_nErrorCode = SMTP_ERR_GREETING;
    // The TCP connection did come up, so there is no errno to keep; a failed greeting or HELO is
    // reported to GetConnectError callers as a refused connection.
    m_nConnectError = ECONNREFUSED;
    Close();
    return false;
  }
  (void)SendCommand("HELO " + heloDomain + "\r\n");  // a failed send shows in the reply
  if (ReadReply(&reply) != 250) {
    Log("SMTP Server %s: HELO failed: %s", name.c_str(), reply.c_str());
    m_nErrorCode = SMTP_ERR_HELO;
    m_nConnectError = ECONNREFUSED;
    (void)SendCommand("QUIT\r\n");
    Close();
    return false;
  }
  // Set only after HELO is accepted, so Send, Renew and the destructor's Quit pass over a session
  // that came up halfway.
  m_bConnected = true;
  return true;
}

void CSmtpClient::Quit() {
  std::string reply;
  if (IsOpen()) {
    (void)SendCommand("QUIT\r\n");
    (void)ReadReply(&reply);  // any answer, or none, ends the session
  }
  Close();
  m_bConnected = false;
}

bool CSmtpClient::IsConnectedToSelf() {
  if (!m_bConnected || !IsOpen()) return false;
  sockaddr_in peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (::getpeername(m_socket.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return false;
  return peer.sin_addr.s_addr == local.sin_addr.s_addr;
}

bool CSmtpClient::SendText(const Producer& text) {
  std::string out;
  out.reserve(kDataBlock * 2);
  bool prevCr = false;
  uint64_t total = 0;
  std::string last;  // the last bytes sent, to tell whether the text brought its "." line
  auto send = [&](size_t n) {
    if (!CBufferedSocket::Send(out.data(), n)) return false;
    total += n;
    // Keeps at most the last 5 bytes across blocks, enough for CR LF "." CR LF even when a block
    // boundary splits it.
    last = (last + out.substr(0, n)).substr(last.size() + n > 5 ? last.size() + n - 5 : 0);
    out.erase(0, n);
    return true;
  };
  const bool read = text([&](std::string_view bytes) {
    for (char c : bytes) {
      // prevCr outlives the piece, so a CR ending one piece and an LF opening the next stay one
      // line end instead of gaining a second CR.
      if (c == '\n' && !prevCr) out += '\r';
      out += c;
      prevCr = c == '\r';
    }
    while (out.size() > kDataFlushAt)
      if (!send(out.size() < kDataBlock ? out.size() : kDataBlock)) return false;
    return true;
  });
  // Returns before the leftover bytes and the added "." line, which would make a partly read text
  // look complete.
  if (!read) return false;
  if (!out.empty() && !send(out.size())) return false;
  // A text that is only its "." line has 3 bytes and no line end before it, hence the separate
  // case.
  const bool ended = (total == 3 && last == ".\r\n") || (total >= 5 && last == "\r\n.\r\n");
  if (ended) return true;
  // A text ending "abc" CR LF gets just the "." line; one ending "abc" gets CR LF first, or the
  // dot would join its last line.
  out = total == 0 || (last.size() >= 2 && last.substr(last.size() - 2) == "\r\n") ? ".\r\n" : "\r\n.\r\n";
  return send(out.size());
}

bool CSmtpClient::Send(const std::string& from, const std::string& to, const std::string& text) {
  return Send(from, to, [&text](const Writer& write) { return write(text); });
}

bool CSmtpClient::Send(const std::string& from, const std::string& to, const Producer& text) {
  std::vector<DeliveryResult> results;
  if (Send(from, std::vector<std::string>{to}, text, &results)) return true;
  m_nErrorCode = results.empty() ? 0 : results[0].reason;
  return false;
}

bool CSmtpClient::Renew() {
  if (!m_bConnected || !IsOpen()) return false;
  std::string reply;
  (void)SendCommand("RSET\r\n");  // a failed send shows as a missing reply
  // Stricter than Reset, which accepts any reply: a new transaction starts only on 250.
  if (ReadReply(&reply) == 250) return true;
  Drop();  // closed by the exchanger while idle, or out of step
  return false;
}

bool CSmtpClient::Send(const std::string& from, const std::vector<std::string>& to, const Producer& text,
                       std::vector<DeliveryResult>* results) {
  m_nErrorCode = 0;
  // Every recipient starts as temporary, so the early returns below leave those not yet decided to
  // be tried again. This form leaves the error code 0; the single-recipient form copies its reason
  // there.
  results->assign(to.size(), DeliveryResult::Temporary(0));
  if (!m_bConnected) return false;
  if (!FitsCommandLine(from, kMaxCommand - 16)) {
    Log("SMTP Server %s: refused an address: it holds a line break or NUL, or is too long",
        m_szServer.c_str());
    results->assign(to.size(), DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT));
    return false;
  }
  std::string reply;
  (void)SendCommand("MAIL FROM:<" + from + ">\r\n");
  int code = ReadReply(&reply);
  // Any refusal of the sender, even a 550, stays temporary for all recipients.
  if (code != 250) {
    Log("SMTP Server %s: MAIL FROM: failed error: %s", m_szServer.c_str(), reply.c_str());
    Reset();
    return false;
  }
  // Indexes into to, so that the outcome of the data reaches only these entries and earlier
  // refusals keep theirs.
  std::vector<size_t> accepted;
  for (size_t i = 0; i < to.size(); ++i) {
    if (!FitsCommandLine(to[i], kMaxCommand - 16)) {
      Log("SMTP Server %s: refused an address: it holds a line break or NUL, or is too long",
          m_szServer.c_str());
      (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT);
      continue;
    }
    (void)SendCommand("RCPT TO:<" + to[i] + ">\r\n");
    code = ReadReply(&reply);
    if (m_bReplyMissing) {
      Log("SMTP Server %s: RCPT TO failed error: %s", m_szServer.c_str(), reply.c_str());
      Drop();  // the rest stay temporary failures
      return false;
    }
    if (code == 250 || code == 251) {
      accepted.push_back(i);
    } else if (code >= 550 && code <= 553) {
      (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT, code);
    } else {
      (*results)[i] = DeliveryResult::Temporary(0, code);
      Log("SMTP Server %s: RCPT TO failed error: %s", m_szServer.c_str(), reply.c_str());
    }
  }
  if (accepted.empty()) {
    Reset();
    return false;
  }
  (void)SendCommand("DATA\r\n");
  if (ReadReply(&reply, m_timeouts.dataStartMs) != 354) {
    Log("SMTP Server %s: DATA failed error: %s", m_szServer.c_str(), reply.c_str());
    Reset();
    return false;
  }
  // Blocks of data have their own send limit; the command limit is put back before the result is
  // looked at, so it holds on both paths.
  SetSendTimeout(m_timeouts.dataBlockMs);
  const bool sent = SendText(text);
  SetSendTimeout(m_timeouts.commandMs);
  if (!sent) {
    // A cut message must not be taken for whole: without its end the exchanger drops it.
    Log("SMTP Server %s: Sending message failed error: %s", m_szServer.c_str(),
        IsOpen() ? "the message could not be read" : "connection lost or too slow");
    Drop();
    return false;
  }
  code = ReadReply(&reply, m_timeouts.dataEndMs);
  if (code == 250) {
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Delivered(code);
    return true;
  }
  // Here 552 concerns the message's size, while the same code after RCPT TO counts as a bad
  // recipient.
  if (code == 552) {
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_TOOLARGE, code);
  } else {
    // ReadReply returns 500 also when nothing came; the empty text tells the two apart, and the
    // result then carries code 0.
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Temporary(0, reply.empty() ? 0 : code);
    Log("SMTP Server %s: Sending message failed error: %s", m_szServer.c_str(),
        reply.empty() ? "no reply in time" : reply.c_str());
  }
  if (reply.empty()) {
    Drop();  // the reply may still come, and would answer the next command
    return false;
  }
  Reset();
  return false;
}

}  // namespace merrowtide::mail
