#include "platform/remote/log_limiter.h"

#include <algorithm>

namespace merrowtide::remote {

bool LogLimiter::Allow(std::string* note) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (tokens_ < 0) {
    tokens_ = burst_;
  } else {
    const double earned = std::chrono::duration<double>(now - last_) /
                          std::chrono::duration<double>(perLine_);
    tokens_ = std::min<double>(burst_, tokens_ + earned);
  }
  last_ = now;
  if (tokens_ < 1) {
    ++skipped_;
    return false;
  }
  tokens_ -= 1;
  note->clear();
  if (skipped_ > 0) {
    *note = " (" + std::to_string(skipped_) + " similar line" + (skipped_ == 1 ? "" : "s") +
            " not logged)";
    skipped_ = 0;
  }
  return true;
}

}  // namespace merrowtide::remote
