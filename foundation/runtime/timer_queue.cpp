/*
 * Keeps timers in a list sorted by due time and serves them from one thread. Run sleeps until the
 * front entry is due or m_wake is set, then moves due entries to m_running, calls them unlocked
 * and puts back those that ask for another turn. Adding and cancelling change the shared state
 * under m_mutex, then set m_wake so that the sleep is worked out anew.
 */
#include "foundation/runtime/timer_queue.h"

#include <algorithm>

#include <unistd.h>

namespace {

// The longest wait the queue asks for at once.
constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;

}  // namespace

CTimerQueue::CTimerQueue() {
  m_dwStopTimeout = 30000;
  Start();
}

CTimerQueue::~CTimerQueue() {
  // The thread must end before the members are destroyed, since Run uses the mutex, events and
  // lists.
  Stop();
  WaitForEnd();
}

void CTimerQueue::InsertSorted(std::list<CTimerEntry>& pending, CTimerEntry entry) {
  auto at = std::find_if(pending.begin(), pending.end(),
                         [&](const CTimerEntry& e) { return e.due >= entry.due; });
  pending.insert(at, std::move(entry));
}

UINT CTimerQueue::AddTimer(TimerCallback callback, DWORD periodMs, void* param,
                           const std::string& name) {
  UINT id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_nextId++;
    CTimerEntry entry;
    entry.id = id;
    entry.period = periodMs;
    entry.due = Clock::now() + std::chrono::milliseconds(periodMs);
    entry.callback = callback;
    entry.param = param;
    entry.name = name;
    InsertSorted(m_pending, std::move(entry));
  }
  // Run may be asleep for a later timer: with 60 s left, a new 1 s timer would otherwise run late.
  m_wake.Set();
  return id;
}

void CTimerQueue::CancelTimer(UINT id) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const CTimerEntry& e) { return e.id == id; });
    if (it != m_pending.end())
      m_pending.erase(it);
    else
      m_cancelled.insert(id);
  }
  m_wake.Set();
}

bool CTimerQueue::IsRunningLocked(UINT id) const {
  return std::any_of(m_running.begin(), m_running.end(),
                     [&](const CTimerEntry& e) { return e.id == id; });
}

void CTimerQueue::CancelTimerAndWait(UINT id) {
  CancelTimer(id);
  // A callback waiting for its own end would never return.
  if (static_cast<DWORD>(gettid()) == m_dwThreadId) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_callbackDone.wait(lock, [&] { return !IsRunningLocked(id); });
}

void CTimerQueue::Run() {
  for (;;) {
    DWORD wait = merrowtide::kInfinite;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      while (!m_pending.empty() && m_cancelled.erase(m_pending.front().id) > 0) m_pending.pop_front();
      if (!m_pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_pending.front().due -
                                                                          Clock::now()).count();
        // An overdue -5 ms becomes 0 instead of a huge unsigned wait; a wait cut at the cap only
        // brings the loop round again.
        wait = static_cast<DWORD>(std::clamp<int64_t>(left, 0, kMaxWaitMs));
      }
    }
    if (merrowtide::Event::WaitAny({&m_hStopEvent, &m_wake}, wait) == 0) return;

    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_pending.empty()) {
      if (m_cancelled.erase(m_pending.front().id) > 0) {
        m_pending.pop_front();
        continue;
      }
      if (m_pending.front().due > Clock::now()) break;
      CTimerEntry entry = std::move(m_pending.front());
      m_pending.pop_front();
      m_running.push_back(entry);
      lock.unlock();
      bool again = entry.callback(entry.param);
      lock.lock();
      // The entry leaves m_running and is re-armed or ended under one hold of the lock, so
      // CancelTimerAndWait cannot wake in between.
      m_running.remove_if([&](const CTimerEntry& e) { return e.id == entry.id; });
      m_callbackDone.notify_all();
      // A cancellation that came while the callback ran ends the timer here.
      if (m_cancelled.erase(entry.id) > 0 || !again) continue;
      // With a period of 100 ms and a callback taking 30 ms, starts lie about 130 ms apart.
      entry.due = Clock::now() + std::chrono::milliseconds(entry.period);
      InsertSorted(m_pending, std::move(entry));
    }
  }
}
