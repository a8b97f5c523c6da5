#include "mailserver/send_smtp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/command_text.h"
#include "foundation/log.h"
#include "mailserver/mail_globals.h"

namespace merrowtide::mail {

namespace {

// Data goes out in blocks of this size; a block is sent once more than kDataFlushAt bytes wait.
constexpr size_t kDataBlock = 3072;
constexpr size_t kDataFlushAt = 3069;
constexpr int kMaxCommand = 2047;

}  // namespace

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

CSmtpClient::CSmtpClient() { SetStopEvent(&g_hStopEvent); }

CSmtpClient::~CSmtpClient() {
  if (m_bConnected) Quit();
  Close();
}

bool CSmtpClient::SendCommand(const std::string& command) {
  return CBufferedSocket::Send(command);
}

int CSmtpClient::ReadReply(std::string* line) {
  char buffer[1024];
  line->clear();
  for (;;) {
    if (!ReadLine(buffer, sizeof buffer, kReplyTimeoutSec)) return 500;
    size_t length = strlen(buffer);
    if (length == 0) return 500;
    *line = buffer;
    if (length >= 4 && buffer[3] == ' ') break;
    if (length == 3) break;  // RFC 5321 allows a last line of the bare code
  }
  int code = ::CSmtpClient::ParseReplyCode(line->c_str());
  return code == 0 ? 500 : code;
}

void CSmtpClient::Reset() {
  std::string reply;
  (void)SendCommand("RSET\r\n");  // a failed send shows as a missing reply
  (void)ReadReply(&reply);         // the transaction is over whatever it says
}

bool CSmtpClient::Connect(const in_addr& address, uint16_t port, const std::string& name,
                          const std::string& heloDomain) {
  m_nErrorCode = 0;
  m_nConnectError = 0;
  if (m_bConnected) Quit();
  m_szServer = name;
  if (!FitsCommandLine(heloDomain, kMaxCommand - 8)) {
    Log("SMTP Server %s: refused HELO domain: it holds a line break or NUL, or is too long", name.c_str());
    m_nErrorCode = SMTP_ERR_HELO;
    return false;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  if (!CBufferedSocket::Connect(dotted, port)) {
    m_nConnectError = GetLastError() != 0 ? GetLastError() : ECONNREFUSED;
    m_nErrorCode = SMTP_ERR_CONNECT;
    return false;
  }
  std::string reply;
  if (ReadReply(&reply) != 220) {
    Log("SMTP Server %s: greeting failed: %s", name.c_str(), reply.c_str());
    m_nErrorCode = SMTP_ERR_GREETING;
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

bool CSmtpClient::SendText(const std::string& text) {
  std::string out;
  out.reserve(kDataBlock + 8);
  bool lineStart = true;
  // The last two lines sent, to tell whether the text brought its own "." line.
  bool lastLineDot = false, currentIsDot = false;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\r\n";
      lastLineDot = currentIsDot;
      lineStart = true;
      currentIsDot = false;
    } else {
      currentIsDot = lineStart && c == '.';
      out += c;
      lineStart = false;
    }
    if (out.size() > kDataFlushAt) {
      if (!CBufferedSocket::Send(out)) return false;
      out.clear();
    }
  }
  if (!lineStart) {
    // The text ends inside a line: that line ends here.
    lastLineDot = currentIsDot;
    out += "\r\n";
  }
  if (!lastLineDot) out += ".\r\n";
  return CBufferedSocket::Send(out);
}

bool CSmtpClient::Send(const std::string& from, const std::string& to, const std::string& text) {
  m_nErrorCode = 0;
  if (!m_bConnected) return false;
  if (!FitsCommandLine(from, kMaxCommand - 16) || !FitsCommandLine(to, kMaxCommand - 16)) {
    Log("SMTP Server %s: refused an address: it holds a line break or NUL, or is too long",
        m_szServer.c_str());
    m_nErrorCode = SMTP_ERR_BADRECIPIENT;
    return false;
  }
  std::string reply;
  (void)SendCommand("MAIL FROM:<" + from + ">\r\n");
  if (ReadReply(&reply) != 250) {
    Log("SMTP Server %s: MAIL FROM: failed error: %s", m_szServer.c_str(), reply.c_str());
    Reset();
    return false;
  }
  (void)SendCommand("RCPT TO:<" + to + ">\r\n");
  int code = ReadReply(&reply);
  if (code != 250 && code != 251) {
    if (code >= 550 && code <= 553)
      m_nErrorCode = SMTP_ERR_BADRECIPIENT;
    else
      Log("SMTP Server %s: RCPT TO failed error: %s", m_szServer.c_str(), reply.c_str());
    Reset();
    return false;
  }
  (void)SendCommand("DATA\r\n");
  if (ReadReply(&reply) != 354) {
    Log("SMTP Server %s: DATA failed error: %s", m_szServer.c_str(), reply.c_str());
    Reset();
    return false;
  }
  if (!SendText(text)) {
    Log("SMTP Server %s: Sending message failed error: connection lost", m_szServer.c_str());
    Close();
    m_bConnected = false;
    return false;
  }
  code = ReadReply(&reply);
  if (code == 250) return true;
  if (code == 552) {
    m_nErrorCode = SMTP_ERR_TOOLARGE;
  } else {
    Log("SMTP Server %s: Sending message failed error: %s", m_szServer.c_str(), reply.c_str());
  }
  Reset();
  return false;
}

}  // namespace merrowtide::mail
