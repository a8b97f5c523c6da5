// CTimerQueue: one thread that runs registered callbacks periodically. The first run comes one
// period after adding; a callback returning true runs again one period after it returned, false
// ends its timer. Callbacks run one after another on the timer thread, never under the queue's
// lock, so a callback may add or cancel timers, its own included.
//
// Due times are measured on the monotonic clock, so a change of the wall clock neither fires nor
// delays timers.
//
// Failures: none reported; a timer thread that cannot be created leaves the queue inert (the
// creation failure is logged). Nothing throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "foundation/runtime/thread.h"

using TimerCallback = bool (*)(void* param);

class CTimerQueue final : public CThread {
 public:
  using Clock = std::chrono::steady_clock;

  struct CTimerEntry {
    UINT id = 0;
    DWORD period = 0;
    Clock::time_point due;
    TimerCallback callback = nullptr;
    void* param = nullptr;
    std::string name;
  };

  // Starts the timer thread at once.
  CTimerQueue();
  ~CTimerQueue() override;

  UINT AddTimer(TimerCallback callback, DWORD periodMs, void* param, const std::string& name);
  // Removes a pending timer; when its callback is running now, it is not run or re-armed again.
  void CancelTimer(UINT id);
  // As CancelTimer, and also waits until a running callback of that timer has returned (at once
  // when called from the timer thread itself), so its parameter may be destroyed afterwards.
  void CancelTimerAndWait(UINT id);

  // Inserts in front of the first entry due at the same time or later: of entries due at the same
  // instant, the newest runs first.
  static void InsertSorted(std::list<CTimerEntry>& pending, CTimerEntry entry);

 protected:
  void Run() override;

 private:
  bool IsRunningLocked(UINT id) const;

  std::mutex m_mutex;
  std::condition_variable m_callbackDone;
  merrowtide::Event m_wake{merrowtide::Event::Mode::Auto};
  UINT m_nextId = 1;
  std::list<CTimerEntry> m_pending;
  std::list<CTimerEntry> m_running;
  std::set<UINT> m_cancelled;
};
