#include "platform/remote/admission.h"

#include <algorithm>

namespace merrowtide::remote {

const char* Admission::VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kAdmitted:
      return "admitted";
    case Verdict::kLoginsFull:
      return "too many logins in progress";
    case Verdict::kAddressFull:
      return "too many logins in progress from its address";
    case Verdict::kTooManyFailures:
      return "too many failed logins from its address, try later";
  }
  return "?";
}

std::chrono::milliseconds Admission::WaitAfter(int failures) const {
  auto wait = limits_.firstFailureWait;
  for (int i = 1; i < failures && wait < limits_.maxFailureWait; ++i) wait *= 2;
  return std::min(wait, limits_.maxFailureWait);
}

void Admission::Forget(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& e) { return now - e.second.last > limits_.forgetAfter; });
  while (failures_.size() >= limits_.maxRemembered) {
    auto quietest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    failures_.erase(quietest);
  }
}

Admission::Verdict Admission::BeginLogin(in_addr_t address, Clock::time_point* start,
                                         int* failures) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  *start = now;
  *failures = 0;
  if (logins_ >= limits_.maxLogins) return Verdict::kLoginsFull;
  size_t& mine = loginsOf_[address];
  if (mine >= limits_.maxLoginsPerAddress) return Verdict::kAddressFull;
  auto f = failures_.find(address);
  if (f != failures_.end() && now - f->second.last > limits_.forgetAfter) {
    failures_.erase(f);
    f = failures_.end();
  }
  if (f != failures_.end()) {
    Failures& fail = f->second;
    const auto begin = std::max(now, fail.next);
    if (begin - now > limits_.maxFailureWait) {
      if (mine == 0) loginsOf_.erase(address);
      return Verdict::kTooManyFailures;
    }
    // Each login after a failure reserves its own turn, so parallel guesses queue up.
    fail.next = begin + WaitAfter(fail.count);
    *start = begin;
    *failures = fail.count;
  }
  ++mine;
  ++logins_;
  return Verdict::kAdmitted;
}

void Admission::EndLogin(in_addr_t address, Outcome outcome) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  --logins_;
  auto it = loginsOf_.find(address);
  if (it != loginsOf_.end() && --it->second == 0) loginsOf_.erase(it);
  if (outcome == Outcome::kLoggedIn) {
    failures_.erase(address);
  } else if (outcome == Outcome::kWrongSecret) {
    auto f = failures_.find(address);
    if (f == failures_.end()) {
      Forget(now);
      f = failures_.emplace(address, Failures{}).first;
    }
    Failures& fail = f->second;
    ++fail.count;
    fail.last = now;
    fail.next = std::max(fail.next, now + WaitAfter(fail.count));
  }
}

bool Admission::BeginSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sessions_ >= limits_.maxSessions) return false;
  ++sessions_;
  return true;
}

void Admission::EndSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  --sessions_;
}

}  // namespace merrowtide::remote
