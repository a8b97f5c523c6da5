// Failed logins slow down the logins that follow them: a memory of failures per key (a client
// address, an account), each key's logins served in turns.
//
//   - With no failure remembered for a key, a login under it begins at once.
//   - After a failure, logins under the key take turns: each begins a wait after the one before
//     it, the wait doubling with each further failure from firstFailureWait up to
//     maxFailureWait. Parallel logins therefore queue instead of guessing side by side.
//   - A login whose turn would come later than maxFailureWait from now is refused at once
//     (kRefuse: for an address, whose own failures fill its queue) or begins maxFailureWait from
//     now all the same (kWaitTheBound: for an account, so that strangers guessing at it make its
//     owner wait, but never lock the owner out).
//   - A successful login forgets the key's failures; so does forgetAfter without a failure.
//     At most maxRemembered keys are remembered; beyond, the longest quiet one is forgotten.
//
// Thread-safe; nothing here logs and nothing here waits: callers wait until *start themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace merrowtide::admission {

using Clock = std::chrono::steady_clock;

struct BackoffLimits {
  std::chrono::milliseconds firstFailureWait{250};
  std::chrono::milliseconds maxFailureWait{8000};
  std::chrono::minutes forgetAfter{15};
  size_t maxRemembered = 4096;
};

class Backoff {
 public:
  enum class Beyond { kRefuse, kWaitTheBound };

  explicit Backoff(BackoffLimits limits) : limits_(limits) {}

  // Takes the next turn of a login under key: *start is when it may begin and *failures how many
  // failures are remembered for the key. False (no turn taken) when the turn would come too late
  // and beyond is kRefuse.
  [[nodiscard]] bool Turn(const std::string& key, Beyond beyond, Clock::time_point* start,
                          int* failures);
  void Failed(const std::string& key);
  void Succeeded(const std::string& key);

  const BackoffLimits& limits() const { return limits_; }

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
    Clock::time_point next;  // no login under the key begins before this
  };
  std::chrono::milliseconds WaitAfter(int failures) const;
  void Forget(Clock::time_point now);  // with mutex_ held

  const BackoffLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Failures> failures_;
};

}  // namespace merrowtide::admission
