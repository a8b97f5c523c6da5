// Event: the manual- or auto-reset event that threads wait on for stop requests and wake-ups.
//
// Besides the usual Wait, an event exposes a file descriptor that is readable exactly while the
// event is set, so a socket wait can poll the socket and the event together and end the moment a
// stop is requested instead of at the end of its time slice.
//
// Failures: when the descriptor cannot be created (descriptor table full) the event still works
// for Wait/Set/Reset, Fd() returns -1 (poll ignores it) and WaitAny falls back to short slices.
// Nothing here throws or aborts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "platform/base/unique_fd.h"

namespace merrowtide {

// A time-out that never expires (INFINITE).
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  enum class Mode { Manual, Auto };

  explicit Event(Mode mode, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();

  // Waits until the event is set, for at most timeoutMs (kInfinite: no limit). True when it was
  // set; an auto-reset event is consumed by the waiter that sees it.
  bool Wait(uint32_t timeoutMs);

  // Consumes an auto-reset event or reports a manual one, without waiting.
  bool TryWait();

  // Reports the state without consuming it.
  bool IsSet() const;

  // Readable while the event is set; -1 when no descriptor could be made.
  int Fd() const { return m_fd.get(); }

  // Waits for the first of several events (WaitForMultipleObjects without "all"). Returns the
  // index of the event that was set (lowest index first when several are), or -1 on time-out.
  static int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs);

 private:
  void DrainFdLocked();

  const Mode m_mode;
  bool m_set;
  base::UniqueFd m_fd;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
};

// The stop event of the calling thread: the event whose setting asks this thread to end. Socket
// waits on this thread poll it too, so a blocked read ends as soon as a stop is requested.
// Null (the default) when the thread has none. The event must outlive its use by the thread.
void SetThreadStopEvent(const Event* event);
const Event* ThreadStopEvent();

}  // namespace merrowtide
