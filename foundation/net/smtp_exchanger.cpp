// CSmtpClient's exchanger operations: the mail server's send threads hand the copies of one
// message to a mail exchanger, a result per recipient (smtp_client.h).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/net/command_text.h"
#include "foundation/net/smtp_client.h"

namespace {

// Room for "MAIL FROM:<>" or "RCPT TO:<>" and the line end around an address.
constexpr int kAddressRoom = CSmtpClient::kMaxCommand - 16;

}  // namespace

int CSmtpClient::ReadExchangerReply(char* buffer, int size, DWORD timeoutMs) {
  m_dwReplyTimeoutMs = timeoutMs;
  const int code = ReadCommandReply(buffer, size);
  return code == 0 ? 500 : code;
}

bool CSmtpClient::Connect(const in_addr& address, uint16_t port, const std::string& name,
                          const std::string& heloDomain) {
  Begin();
  m_nConnectError = 0;
  if (m_bConnected) Quit();
  m_szServer = name.substr(0, 254);
  if (!FitsCommandLine(heloDomain, kMaxCommand - 8)) {
    Log("SMTP Server %s: refused HELO domain: it holds a line break or NUL, or is too long", m_szServer.c_str());
    SetFailure(SMTP_ERR_HELO, false);
    return false;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  m_peer = address;
  m_port = port;
  if (!CBufferedSocket::Connect(dotted, port)) {
    m_nConnectError = GetLastError() != 0 ? GetLastError() : ECONNREFUSED;
    SetFailure(SMTP_ERR_CONNECT, true);
    return false;
  }
  char reply[kReplySize];
  if (ReadExchangerReply(reply, sizeof reply, m_timeouts.greetingMs) != 220) {
    Log("SMTP Server %s: greeting failed: %s", m_szServer.c_str(), reply);
    SetFailureFromReply(SMTP_ERR_GREETING);
    m_nConnectError = ECONNREFUSED;
    Close();
    return false;
  }
  (void)SendCommand("HELO %s\r\n", heloDomain.c_str());  // a failed send shows in the reply
  if (ReadExchangerReply(reply, sizeof reply, m_timeouts.commandMs) != 250) {
    Log("SMTP Server %s: HELO failed: %s", m_szServer.c_str(), reply);
    SetFailureFromReply(SMTP_ERR_HELO);
    m_nConnectError = ECONNREFUSED;
    (void)SendCommand("QUIT\r\n");
    Close();
    return false;
  }
  m_bConnected = true;
  return true;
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

bool CSmtpClient::Renew() {
  if (!m_bConnected || !IsOpen()) return false;
  char reply[kReplySize];
  (void)SendCommand("RSET\r\n");  // a failed send shows as a missing reply
  if (ReadExchangerReply(reply, sizeof reply, m_timeouts.commandMs) == 250) return true;
  Drop();  // closed by the exchanger while idle, or out of step
  return false;
}

bool CSmtpClient::StreamPrepared(const Producer& text) {
  std::string out;
  out.reserve(kDataBlock * 2);
  bool prevCr = false;
  uint64_t total = 0;
  std::string tail;  // the last bytes of the data, to tell whether the text brought its "." line
  auto append = [&](std::string_view bytes) {
    const size_t from = out.size();
    for (char c : bytes) {
      if (c == '\n' && !prevCr) out += '\r';
      out += c;
      prevCr = c == '\r';
    }
    total += out.size() - from;
    tail += std::string_view(out).substr(from);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
  };
  const bool read = text([&](std::string_view bytes) {
    append(bytes);
    return SendBlocks(&out, false);
  });
  if (!read) return false;
  const bool ended = (total == 3 && tail == ".\r\n") || (total >= 5 && tail == "\r\n.\r\n");
  if (!ended) append(total == 0 || tail.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n");
  return SendBlocks(&out, true);
}

bool CSmtpClient::Send(const std::string& from, const std::vector<std::string>& to, const Producer& text,
                       std::vector<DeliveryResult>* results) {
  Begin();
  results->assign(to.size(), DeliveryResult::Temporary(0));
  if (!m_bConnected) return false;
  if (!FitsCommandLine(from, kAddressRoom)) {
    Log("SMTP Server %s: refused an address: it holds a line break or NUL, or is too long", m_szServer.c_str());
    results->assign(to.size(), DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT));
    return false;
  }
  char reply[kReplySize];
  (void)SendCommand("MAIL FROM:<%s>\r\n", from.c_str());  // a failed send shows in the reply
  int code = ReadExchangerReply(reply, sizeof reply, m_timeouts.commandMs);
  if (code != 250) {
    Log("SMTP Server %s: MAIL FROM: failed error: %s", m_szServer.c_str(), reply);
    EndFailedTransaction();
    return false;
  }
  std::vector<size_t> accepted;
  for (size_t i = 0; i < to.size(); ++i) {
    if (!FitsCommandLine(to[i], kAddressRoom)) {
      Log("SMTP Server %s: refused an address: it holds a line break or NUL, or is too long", m_szServer.c_str());
      (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT);
      continue;
    }
    (void)SendCommand("RCPT TO:<%s>\r\n", to[i].c_str());
    code = ReadExchangerReply(reply, sizeof reply, m_timeouts.commandMs);
    if (m_bReplyMissing) {
      Log("SMTP Server %s: RCPT TO failed error: %s", m_szServer.c_str(), reply);
      Drop();  // the rest stay temporary failures
      return false;
    }
    if (code == 250 || code == 251) {
      accepted.push_back(i);
    } else if (code >= 550 && code <= 553) {
      (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_BADRECIPIENT, code);
    } else {
      (*results)[i] = DeliveryResult::Temporary(0, code);
      Log("SMTP Server %s: RCPT TO failed error: %s", m_szServer.c_str(), reply);
    }
  }
  if (accepted.empty()) {
    EndFailedTransaction();
    return false;
  }
  (void)SendCommand("DATA\r\n");
  if (ReadExchangerReply(reply, sizeof reply, m_timeouts.dataStartMs) != 354) {
    Log("SMTP Server %s: DATA failed error: %s", m_szServer.c_str(), reply);
    EndFailedTransaction();
    return false;
  }
  SetSendTimeout(m_timeouts.dataBlockMs);
  const bool sent = StreamPrepared(text);
  SetSendTimeout(m_timeouts.commandMs);
  if (!sent) {
    // A cut message must not be taken for whole: without its end the exchanger drops it.
    Log("SMTP Server %s: Sending message failed error: %s", m_szServer.c_str(),
        IsOpen() ? "the message could not be read" : "connection lost or too slow");
    Drop();
    return false;
  }
  code = ReadExchangerReply(reply, sizeof reply, m_timeouts.dataEndMs);
  if (code == 250) {
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Delivered(code);
    return true;
  }
  if (code == 552) {
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Permanent(SMTP_ERR_TOOLARGE, code);
  } else {
    for (size_t i : accepted) (*results)[i] = DeliveryResult::Temporary(0, m_bReplyMissing ? 0 : code);
    Log("SMTP Server %s: Sending message failed error: %s", m_szServer.c_str(),
        m_bReplyMissing ? "no reply in time" : reply);
  }
  EndFailedTransaction();  // without the reply, the session is out of step and dropped
  return false;
}
