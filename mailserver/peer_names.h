// The host names of SMTP clients, by reverse lookup of their addresses (getnameinfo: the hosts
// file, then the name server), for the greeting's log line, the HELO answer and the Received
// field. The name is only ever informative, so finding it never holds a session up for long, and
// a crowd of connections does not flood the name server:
//   - an answer (a name, or none) is kept per address for answerLife, for up to maxAnswers
//     addresses;
//   - a session whose address is being looked up already waits for that lookup;
//   - at most maxLookups lookups run at once; a session that finds them all taken goes without
//     a name at once;
//   - a session waits for its answer at most as long as it is told, and then goes without a name;
//     the lookup ends on a thread of its own, and its answer is kept for the next session.
//
// Nothing here logs; a lookup that fails or finds nothing answers "". Threads: any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace merrowtide::mail {

class PeerNames : public std::enable_shared_from_this<PeerNames> {
 public:
  struct Limits {
    size_t maxLookups = 8;
    size_t maxAnswers = 4096;
    std::chrono::milliseconds answerLife{std::chrono::minutes(5)};
  };
  // The lookup of an IPv4 address (network order); "" when it finds no name.
  using Resolve = std::function<std::string(uint32_t address)>;

  // resolve: by default getnameinfo with NI_NAMEREQD.
  static std::shared_ptr<PeerNames> Create(Limits limits, Resolve resolve = nullptr);

  // The name of address, waiting at most wait for it; "" when there is none, or none in time.
  std::string NameOf(uint32_t address, std::chrono::milliseconds wait);

 private:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    bool done = false;
    std::string name;
    Clock::time_point at;
  };
  PeerNames(Limits limits, Resolve resolve) : limits_(limits), resolve_(std::move(resolve)) {}
  void Run(uint32_t address);
  // Makes room for one more address, with mutex_ held: old answers go first, then every answer.
  void Prune(Clock::time_point now);

  const Limits limits_;
  const Resolve resolve_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::unordered_map<uint32_t, Answer> answers_;  // done, or being looked up
  size_t running_ = 0;
};

// The name of the SMTP server's client at address (network order): a shared PeerNames that waits
// up to two seconds.
std::string PeerNameOf(uint32_t address);

}  // namespace merrowtide::mail
