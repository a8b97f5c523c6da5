// CProtocolSession: the base of the SMTP and POP3 sessions. One object and one thread per
// accepted connection: a loop that reads command lines, answers telnet option negotiation, looks
// the command word up in the session's table and calls its handler, which writes its replies. The
// table also says in which of the session's states each command is taken, and what a command
// given in another state is answered: the handlers see only commands their state allows.
//
// Limits that keep one peer from taking the server: a command line longer than the session's
// limit is refused whole (OnBadLine) and the rest of it skipped, a line holding a NUL byte is
// refused, and after kMaxBadLines refused or unknown commands the connection is closed. A session
// waits at most 900 seconds for a line, and for its first command only as long as the admission
// policy lets a connection stay pending (its pendingTimeout): peers that connect and say
// nothing are let go soon.
//
// Admission (platform/admission): a session started by a listener holds its connection's place.
// The place is established by the first command (SMTP), or when the session says so
// (EstablishPlace, POP3 after its login). Every command line heard tells the place that the peer
// is not silent, and so does data as it arrives (DataReceived); when the places are full, the
// connection silent longest makes way for a newcomer: another connection takes the place, which
// shuts the socket down and so ends the session as if the peer had left. The place is given up
// before the socket is closed.
//
// Threads: the session is touched only by its own thread after Start; the thread owns and deletes
// it. Replies are never formats: SendReply takes the finished text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/admission/admission.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

class CProtocolSession {
 public:
  using Handler = bool (*)(CProtocolSession* session, const std::string& argument);
  // A set of the session's states: bit n stands for the state of value n of the session's own
  // enum class.
  using StateSet = uint32_t;
  static constexpr StateSet kAnyState = ~StateSet{0};
  template <typename State, typename... More>
  static constexpr StateSet StatesOf(State first, More... more) {
    return (Bit(first) | ... | Bit(more));
  }
  // A reply for some of the states.
  struct StateReply {
    StateSet states = 0;
    const char* text = nullptr;
  };
  // One row of a command table, one per command word. In a state of `states` the handler runs; in
  // any other the command is refused before its argument is looked at: with `refusalIn`'s text
  // in its states, else with `refusal`. A refusal is no bad line. A handler that returns false,
  // and a command refused without a text, get the not-understood reply.
  struct CommandEntry {
    const char* verb;  // null ends the table
    Handler handler;
    StateSet states = kAnyState;  // the states the command is taken in
    const char* refusal = nullptr;
    StateReply refusalIn = {};  // a refusal of its own in some states
  };

  CProtocolSession(base::UniqueFd socket, const CommandEntry* table);
  virtual ~CProtocolSession();
  CProtocolSession(const CProtocolSession&) = delete;
  CProtocolSession& operator=(const CProtocolSession&) = delete;

  // Runs the session on a thread of its own, which deletes it at the end. False (the session is
  // deleted, its place given up and the connection closed) when no thread could be made.
  [[nodiscard]] static bool Start(std::unique_ptr<CProtocolSession> session);
  // The connection's place; from now on the first command is awaited only until the admission's
  // pendingTimeout has passed.
  void SetPlace(admission::Place place);
  // Counts the session in live until it has closed its socket.
  void CountIn(std::shared_ptr<std::atomic<int>> live) {
    ++*live;
    live_.count = std::move(live);
  }

  // The session loop; public for tests that drive a session on their own thread.
  void Run();

  [[nodiscard]] bool SendReply(std::string_view text);
  [[nodiscard]] bool SendRaw(std::string_view data);

  enum class ReadResult { Line, TooLong, Nul, Gone };
  // One line without its line end. CR ends a line; LF is dropped; telnet commands are answered.
  ReadResult ReadLine(std::string& line);
  // Raw bytes: first what the line reader already holds, then at most max bytes from the socket
  // within timeoutMs. 0 bytes: time-out, error or end of connection.
  size_t ReadRaw(char* buffer, size_t max, int timeoutMs);
  // Gives bytes read too far back to the line reader.
  void Unread(std::string_view bytes) { pending_.insert(0, bytes); }

  void Dispatch(const std::string& line);
  int Fd() const { return socket_.get(); }
  void SetQuit() { quit_ = true; }

  static constexpr int kIdleTimeoutMs = 900 * 1000;
  static constexpr int kMaxBadLines = 20;

 protected:
  virtual void OnConnect() {}
  virtual bool ShouldStop() { return false; }
  virtual void OnUnknownCommand(const std::string& line);
  virtual void OnBadLine(ReadResult why) = 0;
  virtual void OnDisconnect() {}
  // The longest command line taken, line end included.
  virtual size_t MaxLineLength() const = 0;
  // Whether a byte 255 starts a telnet command (IAC) that is answered and kept out of the line.
  virtual bool AnswersTelnet() const { return true; }
  // An extra descriptor whose readiness ends a wait for input (the stop event), or -1.
  virtual int StopFd() const { return -1; }
  // The session's state as a StateSet of one state (StatesOf); the command table is read with it.
  virtual StateSet CurrentState() const { return kAnyState; }
  // Whether the first command establishes the connection's place (else EstablishPlace does).
  virtual bool EstablishedByFirstCommand() const { return true; }
  // The connection has shown it is a real client: it no longer makes way for others.
  void EstablishPlace();
  // The admission policy of the connection, or null (a session a test drives itself).
  admission::Admission* Policy() const { return place_.admission(); }
  uint32_t PeerAddress() const { return place_.address(); }
  // Waits until `until`; false when the stop descriptor fires or the connection is shut down
  // meanwhile (what the peer sends waits).
  [[nodiscard]] bool WaitUntil(std::chrono::steady_clock::time_point until);
  // The peer sends its data from now (until the next command line or WorkingOnInput): the place
  // then holds it for as long as the data comes at the admission's minimum rate.
  void DataBegins() { place_.Receiving(); }
  // Data bytes arrived: they count as no silence at the admission's minimum data rate.
  void DataReceived(size_t bytes) { place_.Received(bytes); }
  // While on, the server works on what the peer sent (its message being stored), and the
  // connection makes way for nobody; off (before the answer is sent), it is silent from now.
  void WorkingOnInput(bool on) { on ? place_.Working() : place_.Heard(); }
  // How much longer a transfer of data may wait for more before the session gives it up: the
  // admission's dataStallTimeout less the silence so far (data trickling in slower than the
  // minimum rate adds up to silence). At most fallbackMs; 0 when the time is up.
  int DataWaitMs(int fallbackMs) const;

 private:
  // Fills pending_ from the socket; false when the connection is gone or idle too long.
  bool Fill(int timeoutMs);
  // How long the next wait for a command line may take.
  int LineWaitMs() const;
  void CountBadLine();
  template <typename State>
  static constexpr StateSet Bit(State state) {
    return StateSet{1} << static_cast<unsigned>(state);
  }

  // Counts the session among its server's live ones until after its socket has closed (declared
  // before the socket, so destroyed after it).
  struct LiveTicket {
    std::shared_ptr<std::atomic<int>> count;
    ~LiveTicket() {
      if (count) --*count;
    }
  } live_;
  base::UniqueFd socket_;
  // Declared after the socket, so given up before the socket closes (see admission.h).
  admission::Place place_;
  std::chrono::steady_clock::time_point firstCommandBy_;
  bool commandSeen_ = false;
  const CommandEntry* table_;
  bool quit_ = false;
  int badLines_ = 0;
  std::string pending_;  // received and not yet consumed
  bool afterIac_ = false;
  bool expectLf_ = false;  // the last line ended with CR; its LF may still come
  int telnetCommand_ = 0;  // WILL/WONT/DO/DONT waiting for its option byte
};

}  // namespace merrowtide::mail
