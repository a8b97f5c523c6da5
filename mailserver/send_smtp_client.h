// The mail server's own SMTP client, which the send threads use to hand one message for one
// message to a mail exchanger. It differs from the foundation's client in what the queue needs:
//   - one transaction carries the recipients of one message (MAIL FROM, RCPT TO each, DATA), each
//     with its own result; a session carries one transaction after another (Renew says RSET
//     between them);
//   - RCPT TO 550 to 553 give SMTP_ERR_BADRECIPIENT (-9) for that recipient, 552 included; any
//     other refusal logs and gives 0 (temporary) for that recipient; the others go on;
//   - the text goes out as it is stored in the outgoing spool, already in transmission form (dots
//     doubled, ending with its "." line), byte for byte; only a bare LF (spool files of earlier
//     versions end their lines so) becomes CR LF. A text without its "." line gets one, so a
//     damaged spool file cannot leave the exchanger waiting for the end of the data. The text is
//     handed over in pieces, so memory does not grow with the message;
//   - the end of the data answered 552 gives SMTP_ERR_TOOLARGE (-13) to every accepted
//     recipient; any other failure from DATA on gives them all 0;
//   - IsConnectedToSelf tells a connection that leads back to this computer.
// After each failed step of a transaction RSET is sent and its reply read.
//
// Time limits (RFC 5321 4.5.3.2, SmtpTimeouts): every reply must come whole within the limit of
// its command, and every block of the data must be taken within its limit; when one passes the
// connection is dropped and the attempt fails as a temporary failure (error code 0).
//
// Failures: operations return false and set GetErrorCode() as above (SMTP_ERR_CONNECT,
// SMTP_ERR_GREETING, SMTP_ERR_HELO when a connection does not come up); the reasons are logged to
// the mail server's log. Waits end at once when the mail server's stop event is set.
// Threads: one client belongs to one send thread.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/buffered_socket.h"
#include "foundation/smtp_client.h"  // the shared error codes

namespace merrowtide::mail {

inline constexpr int DELIVER_ERR_SELF = -10;

class CSmtpClient : public CBufferedSocket {
 public:
  // Hands the message text to write in pieces; false (errno kept) when it cannot be read whole.
  using Writer = std::function<bool(std::string_view)>;
  using Producer = std::function<bool(const Writer& write)>;

  CSmtpClient();
  ~CSmtpClient() override;

  // Connects to address:port (name is the exchanger's name for the log) and says HELO heloDomain.
  [[nodiscard]] bool Connect(const in_addr& address, uint16_t port, const std::string& name,
                             const std::string& heloDomain);
  void Quit();
  // True when connected and the peer's address equals our own end's address.
  bool IsConnectedToSelf();

  [[nodiscard]] bool Send(const std::string& from, const std::string& to, const std::string& text);
  [[nodiscard]] bool Send(const std::string& from, const std::string& to, const Producer& text);
  // One transaction for several recipients. results gets one entry per recipient, with the reply
  // that decided it: Delivered when the exchanger took the message for it, Permanent with
  // SMTP_ERR_BADRECIPIENT or SMTP_ERR_TOOLARGE, else Temporary (reason 0). True when it was sent
  // to at least one.
  [[nodiscard]] bool Send(const std::string& from, const std::vector<std::string>& to, const Producer& text,
                          std::vector<DeliveryResult>* results);
  // Makes an open session ready for the next transaction (RSET answered 250); false, and the
  // session closed, when it is not.
  [[nodiscard]] bool Renew();
  // The address and port of the exchanger when connected.
  const in_addr& PeerAddress() const { return m_peer; }
  uint16_t PeerPort() const { return m_port; }
  void SetTimeouts(const SmtpTimeouts& timeouts) {
    m_timeouts = timeouts;
    SetSendTimeout(timeouts.commandMs);
  }

  int GetErrorCode() const { return m_nErrorCode; }
  bool IsConnected() const { return m_bConnected; }
  // errno of the last failed connect.
  int GetConnectError() const { return m_nConnectError; }

 private:
  // One reply, whole within timeoutMs; 500 when none came.
  int ReadReply(std::string* line, DWORD timeoutMs);
  int ReadReply(std::string* line) { return ReadReply(line, m_timeouts.commandMs); }
  bool SendCommand(const std::string& command);
  void Reset();
  bool SendText(const Producer& text);
  // Ends a session whose replies can no longer be trusted to match its commands.
  void Drop();

  bool m_bConnected = false;
  int m_nErrorCode = 0;
  int m_nConnectError = 0;
  std::string m_szServer;
  SmtpTimeouts m_timeouts;
  bool m_bReplyMissing = false;  // the last ReadReply got no line at all
  in_addr m_peer{};
  uint16_t m_port = 0;
};

// A Windows Sockets error number for a connect errno (the numbers the log lines carry).
int WinsockErrorFromErrno(int err);

}  // namespace merrowtide::mail
