// CSmtpClient: sends mail to one SMTP server over one connection (RFC 5321): greeting and HELO,
// any number of MAIL FROM / RCPT TO / DATA transactions, then QUIT. The server may be given as
// "host:port" (default port 25).
//
// Message data goes out in transmission form (mailformat/smtp_data.h): a bare LF ends a
// line as CR LF does, a leading "." is doubled, and every other byte is sent as it is given
// (blanks at line ends, a bare CR); the data ends with the single "." line, preceded by a CRLF
// only when the text does not already end with a line end, so no blank line is ever added.
//
// Addresses that are not an SMTP path or mailbox (RFC 5321 4.1.2: "<>" for the sender only, or a
// mailbox with or without its brackets, and nothing else: no blanks, no ">", no parameters) and a
// HELO domain that holds CR, LF or NUL (or would not fit a command line) are refused before
// anything is sent, so no caller can smuggle commands or parameters into the session.
//
// Time limits (RFC 5321 4.5.3.2, SmtpTimeouts): each reply must come whole within its limit (a
// server that trickles its bytes gains nothing), and each block of data must go out within its
// limit; a limit that passes ends the session as a lost connection does (a temporary failure).
//
// Failures: operations return false; GetErrorCode() gives the reason when the protocol has one
// (SmtpError), otherwise it is 0 and the reason went to the Log hook. Every operation also leaves
// LastReplyCode(), the code of the reply that ended it (0 when none came), and after a failure
// IsTemporaryFailure(), which says whether trying again later may succeed:
//   temporary  a 4xx reply; no connection; no reply in time (or a stop request); a dropped
//              connection; a message text lost to a temporary-file error
//   permanent  a 5xx reply or any other unexpected one; an argument refused before sending
// A failed transaction is reset with RSET, except the coded recipient refusals, after which a
// caller driving the transaction itself may go on with further recipients. A command of a
// transaction (RSET included) left without a reply (no reply in time, a stop request, a dropped
// connection) ends the session instead: the connection is closed without QUIT and IsConnected()
// turns false, because the reply may still come and would be read as the answer to the next
// command. Later operations then fail at once (temporary) until Connect is called again. The
// Log and OnMessageSent hooks do nothing here; subclasses route them (CLoggingSmtpClient,
// logging_clients.h, writes them to the program's log).
//
// Exchanger operations (the mail server's send threads): Connect to an address and port, a
// transaction for several recipients with a result for each (Send with a Producer), Renew between
// transactions of one session, and IsConnectedToSelf. They differ from the operations above in
// what an outgoing queue needs:
//   - RCPT TO 550 to 553 give SMTP_ERR_BADRECIPIENT for that recipient, 552 included; any other
//     refusal logs and leaves that recipient a temporary failure; the others go on;
//   - the text is given already in transmission form (dots doubled, ending with its "." line) and
//     goes out byte for byte; only a bare LF becomes CR LF. A text without its "." line gets one,
//     so a damaged text cannot leave the server waiting for the end of the data. It is handed
//     over in pieces, so memory does not grow with the message;
//   - the end of the data answered 552 gives SMTP_ERR_TOOLARGE to every accepted recipient; any
//     other failure from DATA on leaves them all temporary failures;
//   - a failed connection is not logged (the caller names the exchanger and the socket error).
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/buffered_socket.h"
#include "foundation/net/message_text.h"

enum SmtpError {
  SMTP_ERR_BADRECIPIENT = -9,  // RCPT TO answered 550, 551 or 553, or an unusable address
  SMTP_ERR_TOOLARGE = -13,     // RCPT TO or the end of the data answered 552
  SMTP_ERR_CONNECT = -14,      // the server cannot be resolved or connected
  SMTP_ERR_GREETING = -15,     // the greeting was not 220
  SMTP_ERR_HELO = -16,         // HELO was not answered 250
};

// What became of a message, or of one recipient of it, handed to an SMTP server: taken, worth
// another attempt later, or refused for good.
enum class DeliveryOutcome { Delivered, Temporary, Permanent };

// An outcome with the reply code that decided it (0 when none came) and its reason: an SmtpError,
// a delivery code of the caller's own, or 0 when none applies.
struct DeliveryResult {
  DeliveryOutcome outcome = DeliveryOutcome::Temporary;
  int reply = 0;
  int reason = 0;

  static DeliveryResult Delivered(int reply) { return {DeliveryOutcome::Delivered, reply, 0}; }
  static DeliveryResult Temporary(int reason, int reply = 0) { return {DeliveryOutcome::Temporary, reply, reason}; }
  static DeliveryResult Permanent(int reason, int reply = 0) { return {DeliveryOutcome::Permanent, reply, reason}; }
  bool Is(DeliveryOutcome o) const { return outcome == o; }
  bool Is(DeliveryOutcome o, int why) const { return outcome == o && reason == why; }
};

// RFC 5321 4.5.3.2: how long a client waits for each reply, and for each block of the data to be
// taken by the network.
struct SmtpTimeouts {
  DWORD greetingMs = 5 * 60 * 1000;
  DWORD commandMs = 5 * 60 * 1000;  // HELO, MAIL, RCPT, RSET, QUIT
  DWORD dataStartMs = 2 * 60 * 1000;
  DWORD dataBlockMs = 3 * 60 * 1000;
  DWORD dataEndMs = 10 * 60 * 1000;
};

class CSmtpClient : public CBufferedSocket {
 public:
  // Hands a message text to write in pieces; false (errno kept) when it cannot be read whole.
  using Writer = std::function<bool(std::string_view)>;
  using Producer = std::function<bool(const Writer& write)>;

  static constexpr uint16_t kDefaultPort = 25;
  // Commands are formatted into at most this many characters; longer ones are refused.
  static constexpr int kMaxCommand = 2047;
  // Per reply line, for ReadLine's callers.
  static constexpr DWORD kReplyTimeoutSec = 300;
  // Data goes out in blocks of this size; a block is sent once more than kDataFlushAt bytes wait.
  static constexpr size_t kDataBlock = 3072;
  static constexpr size_t kDataFlushAt = 3069;
  // A reply line read into a buffer of this size.
  static constexpr int kReplySize = 1024;

  explicit CSmtpClient(bool verbose = false);
  ~CSmtpClient() override;

  virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void OnMessageSent();

  [[nodiscard]] bool Connect(const std::string& server, const std::string& heloDomain);
  void Quit();

  // recipients: addresses separated by ";" (blanks, tabs and empty entries between them skipped).
  [[nodiscard]] bool Send(const std::string& from, const std::string& recipients, const CMessageText& text);
  [[nodiscard]] bool Send(const std::string& from, const std::string& recipients, const std::string& text);
  [[nodiscard]] bool Send(const std::string& from, const std::string& recipients, const char* text) {
    return Send(from, recipients, std::string(text != nullptr ? text : ""));
  }

  [[nodiscard]] bool MailFrom(const std::string& from);
  [[nodiscard]] bool RcptTo(const std::string& to);
  [[nodiscard]] bool Data(const CMessageText& text);

  // Exchanger operations (above). Connects to address:port (name is the exchanger's name for the
  // log) and says HELO heloDomain.
  [[nodiscard]] bool Connect(const in_addr& address, uint16_t port, const std::string& name,
                             const std::string& heloDomain);
  // True when connected and the peer's address equals our own end's address.
  bool IsConnectedToSelf();
  // One transaction for several recipients. results gets one entry per recipient, with the reply
  // that decided it: Delivered when the server took the message for it, Permanent with
  // SMTP_ERR_BADRECIPIENT or SMTP_ERR_TOOLARGE, else Temporary (reason 0). True when it was sent
  // to at least one.
  [[nodiscard]] bool Send(const std::string& from, const std::vector<std::string>& to, const Producer& text,
                          std::vector<DeliveryResult>* results);
  // Makes an open session ready for the next transaction (RSET answered 250); false, and the
  // session closed, when it is not.
  [[nodiscard]] bool Renew();
  // The address and port connected to by address.
  const in_addr& PeerAddress() const { return m_peer; }
  uint16_t PeerPort() const { return m_port; }
  // errno of the last failed Connect to an address.
  int GetConnectError() const { return m_nConnectError; }

  int GetErrorCode() const { return m_nErrorCode; }
  // The reply that ended the last operation: its final success reply, or the one that made it
  // fail; 0 when the operation ended without one.
  int LastReplyCode() const { return m_nReplyCode; }
  // After a failed operation: true when it may succeed if tried again later.
  bool IsTemporaryFailure() const { return m_bTemporary; }
  // The outcome of the operation that just returned succeeded, with its reply and error code.
  DeliveryResult Outcome(bool succeeded) const {
    if (succeeded) return DeliveryResult::Delivered(m_nReplyCode);
    return m_bTemporary ? DeliveryResult::Temporary(m_nErrorCode, m_nReplyCode)
                        : DeliveryResult::Permanent(m_nErrorCode, m_nReplyCode);
  }
  bool IsConnected() const { return m_bConnected; }
  void SetTimeouts(const SmtpTimeouts& timeouts) {
    m_timeouts = timeouts;
    m_dwReplyTimeoutMs = timeouts.commandMs;
    SetSendTimeout(timeouts.commandMs);
  }

  // Reads one reply (all its lines, within the time limit of the command it answers); the buffer
  // keeps the last line. 500 when no line came.
  int ReadReply(char* buffer, int size);
  bool ReadLine(char* buffer, int size, DWORD timeoutSec);
  // False, with nothing sent, when the command does not fit kMaxCommand characters.
  bool SendCommand(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The number formed by the first three characters; 0 unless all three are digits.
  static int ParseReplyCode(const char* line);

 protected:
  bool m_bConnected = false;
  bool m_bVerbose;
  int m_nErrorCode = 0;
  int m_nReplyCode = 0;
  bool m_bTemporary = false;
  std::string m_szServer;
  SmtpTimeouts m_timeouts;
  // The time limit of the reply ReadReply reads next.
  DWORD m_dwReplyTimeoutMs = SmtpTimeouts().commandMs;

 private:
  // Starts an operation: no error, no reply yet.
  void Begin();
  // Reads the reply to the command just sent, as ReadReply does, and keeps its code as the
  // operation's reply (0 when no reply came).
  int ReadCommandReply(char* buffer, int size);
  // Records the failure of an operation as its reply decides it (read before any RSET or QUIT
  // that follows, whose replies do not count).
  void SetFailureFromReply(int errorCode);
  // Records a failure that no reply decided.
  void SetFailure(int errorCode, bool temporary);
  // Sends RSET and reads its reply, so the next transaction starts clean; drops the session when
  // no reply comes.
  void Reset();
  // After a failed command of a transaction: drops the session when its reply is missing, else
  // resets the transaction.
  void EndFailedTransaction();
  // Ends the session without QUIT (logged when it was open): the server's replies may be out of
  // step with our commands.
  void Drop();
  // Logs a refused argument and returns false when value cannot go into a command.
  bool CheckArgument(const char* what, const std::string& value);
  // The same for an address, which must also be a path or a mailbox ("" and "<>" only as sender).
  bool CheckAddress(const char* what, const std::string& value, bool sender);
  bool StreamText(const CMessageText& text);
  // Sends blocks of *out while more than kDataFlushAt bytes wait (all of it when all), each
  // logged when verbose; false when the connection fails.
  bool SendBlocks(std::string* out, bool all);
  // The exchanger operations' text: as given, but for bare LFs, and ended by its "." line.
  bool StreamPrepared(const Producer& text);
  // Reads the reply to an exchanger command within timeoutMs; 500 when none or no code came.
  int ReadExchangerReply(char* buffer, int size, DWORD timeoutMs);

  // The last ReadReply got no line at all (time-out, stop request, dropped connection).
  bool m_bReplyMissing = false;
  int m_nConnectError = 0;
  in_addr m_peer{};
  uint16_t m_port = 0;
};
