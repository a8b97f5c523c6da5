// CPop3Client: reads one POP3 mailbox (RFC 1939) over one connection: USER/PASS login, STAT,
// RETR into a CMessageText with LF line ends and the byte-stuffing undone (a bare CR inside a
// line is part of the message and is kept), DELE and QUIT. The server may be given as
// "host:port" (default port 110).
//
// The password never appears in any log text: the PASS command is shown as "pass <hidden>".
// User names and passwords that hold CR, LF or NUL are refused before anything is sent.
//
// Failures: operations return false (or 0) and pass a text to the Log hook, which does nothing
// here; subclasses route it. Every operation leaves LastReply(), the status line that ended it
// ("" when none came), and after a failure IsTemporaryFailure(), which says whether trying again
// later may succeed:
//   temporary  no connection; no answer in time (or a stop request); a dropped connection; a
//              message lost to a temporary-file error; an -ERR to USER or PASS carrying the
//              response code [IN-USE] (RFC 2449) or [SYS/TEMP] (RFC 3206)
//   permanent  any other -ERR; a user name or password refused before sending
// A failed login closes the connection. A retrieval that fails is a failure, never an empty
// message. When STAT, RETR or DELE gets no status line in time, or a retrieval's data is cut off
// or times out, the connection is dropped without QUIT (IsConnected() turns false), because the
// rest of the answer may still arrive and would be read as the reply to the next command.
// Dropping the connection without QUIT commits no deletion (RFC 1939), so nothing is lost.
#pragma once

#include <string>

#include "foundation/net/buffered_socket.h"
#include "foundation/net/message_text.h"

class CPop3Client {
 public:
  static constexpr uint16_t kDefaultPort = 110;
  static constexpr DWORD kStatusTimeoutSec = 1800;
  static constexpr DWORD kBlockTimeoutMs = 300000;
  static constexpr int kBlockSize = 8192;
  static constexpr int kMaxCommand = 2047;

  explicit CPop3Client(bool verbose = false);
  virtual ~CPop3Client();
  CPop3Client(const CPop3Client&) = delete;
  CPop3Client& operator=(const CPop3Client&) = delete;

  virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void OnMessageRetrieved();

  // useSecurity is accepted for its callers' sake; the login is always USER and PASS.
  [[nodiscard]] bool Connect(const std::string& server, const std::string& user,
                             const std::string& password, bool useSecurity = false);
  // The number of messages; 0 when the mailbox is empty or the command failed.
  int Stat();
  // Message n (from 1) into *text. False on any failure, with *text left empty.
  [[nodiscard]] bool Retrieve(int n, CMessageText* text);
  [[nodiscard]] bool Delete(int n);
  void Quit();

  bool IsConnected() const { return m_bConnected; }
  // The status line that ended the last operation ("" when none came).
  const std::string& LastReply() const { return m_szReply; }
  // After a failed operation: true when it may succeed if tried again later.
  bool IsTemporaryFailure() const { return m_bTemporary; }
  // An event that, once set, ends this client's waits (besides the thread's stop event).
  void SetStopEvent(const merrowtide::Event* event) { m_socket.SetStopEvent(event); }

  bool ReadStatus();
  bool ReadLine(char* buffer, int size, DWORD timeoutSec);
  bool SendCommand(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // As SendCommand, but display stands for the command in every log text.
  bool SendCommandMasked(const char* display, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

 protected:
  bool m_bVerbose;
  bool m_bConnected = false;
  CBufferedSocket m_socket;
  std::string m_szReply;
  bool m_bTemporary = false;
  std::string m_szServer;
  std::string m_szAccount;

 private:
  // Starts an operation: no status line, no failure.
  void Begin();
  // Records the failure of the status read just made: temporary when no status line came;
  // otherwise permanent, except, for an answer to USER or PASS (loginStep), the response codes
  // that call it temporary.
  void SetFailureFromStatus(bool loginStep);
  bool SendFormatted(const char* display, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  // Ends the session without QUIT: the server's answer is out of step with our commands.
  void Drop();
  // Drop, after command got no status line (logged while the connection was still open).
  void DropForMissingStatus(const char* command);

  // The last ReadStatus got no line at all (time-out, stop request, dropped connection).
  bool m_bNoStatus = false;
};
