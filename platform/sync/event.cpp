#include "platform/sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace merrowtide {

namespace {

using Clock = std::chrono::steady_clock;

// Slice used by WaitAny when an event has no descriptor to poll.
constexpr int kFallbackSliceMs = 20;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) return 0;
  if (left > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<int>(left);
}

}  // namespace

Event::Event(Mode mode, bool initiallySet)
    : m_mode(mode), m_set(false), m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (initiallySet) Set();
}

Event::~Event() = default;

void Event::DrainFdLocked() {
  if (!m_fd) return;
  uint64_t value;
  while (read(m_fd.get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_set) {
    m_set = true;
    if (m_fd) {
      uint64_t one = 1;
      while (write(m_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  if (m_mode == Mode::Manual)
    m_cv.notify_all();
  else
    m_cv.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_set) {
    m_set = false;
    DrainFdLocked();
  }
}

bool Event::TryWait() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_set) return false;
  if (m_mode == Mode::Auto) {
    m_set = false;
    DrainFdLocked();
  }
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (timeoutMs == kInfinite) {
    m_cv.wait(lock, [this] { return m_set; });
  } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
    return false;
  }
  if (m_mode == Mode::Auto) {
    m_set = false;
    DrainFdLocked();
  }
  return true;
}

int Event::WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  const bool forever = timeoutMs == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  std::vector<pollfd> fds;
  bool allHaveFds = true;
  for (Event* e : events) {
    if (e->Fd() >= 0)
      fds.push_back(pollfd{e->Fd(), POLLIN, 0});
    else
      allHaveFds = false;
  }
  for (;;) {
    int index = 0;
    for (Event* e : events) {
      if (e->TryWait()) return index;
      ++index;
    }
    int wait = forever ? -1 : RemainingMs(deadline);
    if (!forever && wait == 0) return -1;
    if (!allHaveFds && (wait < 0 || wait > kFallbackSliceMs)) wait = kFallbackSliceMs;
    // Another waiter may consume an auto-reset event between poll and TryWait: the loop then
    // simply waits again.
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      // Only EINVAL/ENOMEM remain; fall back to a short sleep rather than spin.
      poll(nullptr, 0, kFallbackSliceMs);
    }
  }
}

namespace {
thread_local const Event* t_stopEvent = nullptr;
}

void SetThreadStopEvent(const Event* event) { t_stopEvent = event; }

const Event* ThreadStopEvent() { return t_stopEvent; }

}  // namespace merrowtide
