/*
 * Keeps a map from key to failure count, last failure and next free turn, guarded by one mutex.
 * Failed creates or raises an entry, Turn reads it and moves its next turn on, and Succeeded
 * erases it. Turn checks an entry's age itself, because Forget runs only when Failed adds a key.
 */
#include "platform/admission/backoff.h"

#include <algorithm>

namespace merrowtide::admission {

std::chrono::milliseconds Backoff::WaitAfter(int failures) const {
  auto wait = limits_.firstFailureWait;
  // Stops doubling at the bound, however large the count: with the default limits, 3 failures give
  // 1000 ms and 6 or more give 8000.
  for (int i = 1; i < failures && wait < limits_.maxFailureWait; ++i) wait *= 2;
  return std::min(wait, limits_.maxFailureWait);
}

void Backoff::Forget(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& e) { return now - e.second.last > limits_.forgetAfter; });
  // Uses >= because the caller inserts one entry right after.
  while (!failures_.empty() && failures_.size() >= limits_.maxRemembered) {
    auto quietest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    failures_.erase(quietest);
  }
}

bool Backoff::Turn(const std::string& key, Beyond beyond, Clock::time_point* start, int* failures) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  *start = now;
  *failures = 0;
  auto f = failures_.find(key);
  if (f == failures_.end()) return true;
  if (now - f->second.last > limits_.forgetAfter) {
    failures_.erase(f);
    return true;
  }
  Failures& fail = f->second;
  auto begin = std::max(now, fail.next);
  if (begin - now > limits_.maxFailureWait) {
    if (beyond == Beyond::kRefuse) return false;
    begin = now + limits_.maxFailureWait;
  }
  // Each login reserves its own turn, so parallel guesses queue up.
  fail.next = std::max(fail.next, begin + WaitAfter(fail.count));
  *start = begin;
  *failures = fail.count;
  return true;
}

void Backoff::Failed(const std::string& key) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto f = failures_.find(key);
  if (f == failures_.end()) {
    Forget(now);
    f = failures_.emplace(key, Failures{}).first;
  }
  Failures& fail = f->second;
  ++fail.count;
  fail.last = now;
  // Keeps turns already reserved: a new failure may push the next turn later, never earlier.
  fail.next = std::max(fail.next, now + WaitAfter(fail.count));
}

void Backoff::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(key);
}

}  // namespace merrowtide::admission
