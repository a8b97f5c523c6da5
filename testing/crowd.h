// A crowd of TCP connections to one port of 127.0.0.1 from several loopback source addresses
// (Linux takes any 127.x.y.z as a source): peers that open connections and say nothing, or only
// a first few bytes, to take a server's connection places from everyone else. Whatever the server
// sends is read and dropped. A crowd that comes back opens a new connection from the same address
// in place of each one the server closes, a pause after the close, for as long as it lives.
//
// Start opens every connection before it returns (and, for a server that speaks first, waits for
// its first bytes or its close on each); a thread of the crowd's own then watches them until the
// crowd is destroyed, which closes them all.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

// count distinct loopback addresses that no test uses as a client's own: 127.1.0.1 and on.
std::vector<std::string> LoopbackSources(int count);

// Raises this process's soft limit of open files to at least n, within the hard limit (which
// child processes started later inherit); false when the hard limit is lower.
[[nodiscard]] bool RaiseOpenFileLimit(rlim_t n);

class Crowd {
 public:
  struct Options {
    std::vector<std::string> sources;  // each connection's source address, in turn
    int connections = 0;
    std::string hello;                 // sent on each connection as soon as it is open
    bool greeted = false;              // the server speaks (or closes) first
    std::optional<std::chrono::milliseconds> comeBack;
    // After Start, one byte of trickle (from its start again once all are sent) every
    // trickleEvery on every connection: a peer that sends its data as slowly as it dares.
    std::string trickle;
    std::chrono::milliseconds trickleEvery{1000};
  };

  Crowd(uint16_t port, Options options) : port_(port), options_(std::move(options)) {}
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // False, with the reason, when a connection could not be opened, or a server that speaks first
  // did not answer one within a generous limit.
  [[nodiscard]] bool Start(std::string* error);
  // How many connections the server has closed so far.
  int ClosedByServer() const { return closed_.load(); }
  // How many of the first connections the server answered with bytes (greeted) before closing.
  int Answered() const { return answered_.load(); }

 private:
  struct Member {
    base::UniqueFd fd;
    size_t source = 0;
    bool answered = false;
    size_t trickled = 0;
    std::chrono::steady_clock::time_point reopenAt{};
  };
  bool Open(Member* m);
  void Watch();
  // Reads what is there; false once the server has closed the connection.
  bool Drain(Member* m);

  const uint16_t port_;
  const Options options_;
  std::vector<Member> members_;  // only the watching thread touches them after Start
  std::atomic<int> closed_{0};
  std::atomic<int> answered_{0};
  base::UniqueFd stopRead_, stopWrite_;
  std::thread watcher_;
};

}  // namespace merrowtide::testing
