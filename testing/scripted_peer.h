// Test support: a scripted TCP peer on 127.0.0.1 for replies and failures no real server gives.
// It accepts one connection and plays its script: send bytes, read a line, read up to a marker,
// pause, run an action of the test, close the connection, or hold it open and silent. Everything
// it receives is recorded. After the script it shuts its sending side and records what still
// comes until the client closes.
//
// Threads: the script runs on a thread of the peer's own; Call actions run there too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kSend, kLine, kUntil, kPause, kCall, kClose, kHold } kind;
    std::string text;
    int ms = 0;
    std::function<void()> action;
  };
  static Step Send(std::string bytes) { return Make(Step::kSend, std::move(bytes)); }
  // Reads one line (through its LF).
  static Step Line() { return Make(Step::kLine); }
  // Reads until the bytes received end with marker.
  static Step Until(std::string marker) { return Make(Step::kUntil, std::move(marker)); }
  static Step Pause(int ms) { return Make(Step::kPause, "", ms); }
  // Runs action at this point of the script, e.g. to set the stop event of a client that now
  // waits for a reply (its wait then ends as a time-out does).
  static Step Call(std::function<void()> action) {
    return Make(Step::kCall, "", 0, std::move(action));
  }
  // Drops the connection.
  static Step Close() { return Make(Step::kClose); }
  // Keeps the connection open and silent until the client closes it or the peer is destroyed.
  static Step Hold() { return Make(Step::kHold); }

  explicit ScriptedPeer(std::vector<Step> script);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  uint16_t Port() const { return port_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the script to end (or the client to go); true when it did within limit.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Received();

 private:
  static Step Make(Step::Kind kind, std::string text = "", int ms = 0,
                   std::function<void()> action = nullptr) {
    return Step{kind, std::move(text), ms, std::move(action)};
  }
  void Serve();
  // Waits until fd is readable; false when the peer is being destroyed first.
  bool WaitReadable(int fd, int timeoutMs);
  // Reads more bytes into received_; false at end of file, error or shutdown.
  bool ReadMore(int fd);
  void SetDone();

  std::vector<Step> script_;
  base::UniqueFd listen_;
  uint16_t port_ = 0;
  // Written to by the destructor: ends every wait of the script.
  base::UniqueFd shutdownRead_, shutdownWrite_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::string received_;
  size_t consumed_ = 0;
  std::thread thread_;
};

}  // namespace merrowtide::testing
