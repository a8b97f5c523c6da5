// A bound on how often lines of one kind are logged: a burst, then a steady rate. Lines over the
// bound are counted, and the next line that passes says how many were left out. For what
// strangers can cause as often as they like (refused connections, failed logins), so that
// they cannot fill the log. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace merrowtide::remote {

class LogLimiter {
 public:
  LogLimiter(int burst, std::chrono::milliseconds perLine) : burst_(burst), perLine_(perLine) {}

  // True when a line may be logged now; *note is then "" or what to add to it about the lines
  // left out before it.
  [[nodiscard]] bool Allow(std::string* note);

 private:
  using Clock = std::chrono::steady_clock;
  const int burst_;
  const std::chrono::milliseconds perLine_;
  std::mutex mutex_;
  double tokens_ = -1;  // filled on first use
  Clock::time_point last_;
  uint64_t skipped_ = 0;
};

}  // namespace merrowtide::remote
