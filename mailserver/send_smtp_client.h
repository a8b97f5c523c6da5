// The mail server's own SMTP client, which the send threads use to hand one message for one
// recipient to a mail exchanger. It differs from the foundation's client in what the queue needs:
//   - one recipient per transaction (MAIL FROM, RCPT TO, DATA);
//   - RCPT TO 550 to 553 give SMTP_ERR_BADRECIPIENT (-9), 552 included; any other refusal logs
//     and leaves the error code 0;
//   - the text goes out as it is stored in the outgoing spool, already in transmission form (dots
//     doubled, ending with its "." line): LF becomes CR LF, CR is dropped, blanks before a line
//     end are cut, and nothing else changes. A text without its "." line gets one, so a damaged
//     spool file cannot leave the exchanger waiting for the end of the data;
//   - the end of the data answered 552 gives SMTP_ERR_TOOLARGE (-13);
//   - IsConnectedToSelf tells a connection that leads back to this computer.
// After each failed step of a transaction RSET is sent and its reply read.
//
// Failures: operations return false and set GetErrorCode() as above (SMTP_ERR_CONNECT,
// SMTP_ERR_GREETING, SMTP_ERR_HELO when a connection does not come up); the reasons are logged to
// the mail server's log. Waits end at once when the mail server's stop event is set.
// Threads: one client belongs to one send thread.
#pragma once

#include <netinet/in.h>

#include <string>

#include "foundation/buffered_socket.h"
#include "foundation/smtp_client.h"  // the shared error codes

namespace merrowtide::mail {

inline constexpr int DELIVER_ERR_SELF = -10;

class CSmtpClient : public CBufferedSocket {
 public:
  static constexpr DWORD kReplyTimeoutSec = 300;

  CSmtpClient();
  ~CSmtpClient() override;

  // Connects to address:port (name is the exchanger's name for the log) and says HELO heloDomain.
  [[nodiscard]] bool Connect(const in_addr& address, uint16_t port, const std::string& name,
                             const std::string& heloDomain);
  void Quit();
  // True when connected and the peer's address equals our own end's address.
  bool IsConnectedToSelf();

  [[nodiscard]] bool Send(const std::string& from, const std::string& to, const std::string& text);

  int GetErrorCode() const { return m_nErrorCode; }
  bool IsConnected() const { return m_bConnected; }
  // errno of the last failed connect.
  int GetConnectError() const { return m_nConnectError; }

 private:
  int ReadReply(std::string* line);
  bool SendCommand(const std::string& command);
  void Reset();
  bool SendText(const std::string& text);

  bool m_bConnected = false;
  int m_nErrorCode = 0;
  int m_nConnectError = 0;
  std::string m_szServer;
};

// A Windows Sockets error number for a connect errno (the numbers the log lines carry).
int WinsockErrorFromErrno(int err);

}  // namespace merrowtide::mail
