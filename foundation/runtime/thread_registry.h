// CThreadRegistry: starts the named worker threads of a service, reaps the handles of finished
// ones every 60 seconds (the "Thread handle scavenger" timer) and stops the rest at shutdown.
//
// Threads started here get the registry's stop event (SetStopEvent) as their thread stop event,
// so their socket waits and sleeps end as soon as the service's shutdown event is set.
//
// A registry made without a timer queue has no scavenger: its threads stay registered until
// StopAll, which suits a program of a few long-lived threads (the mail server's).
//
// Failures: StartThread returns null (and registers nothing) when the thread cannot be created,
// and once StopAll has begun. StopAll logs every thread that did not end in time, gives it up as
// abandoned and counts it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/runtime/thread.h"
#include "foundation/runtime/timer_queue.h"

class CThreadRegistry {
 public:
  using ThreadEntry = unsigned (*)(void*);
  static constexpr DWORD kScavengePeriodMs = 60000;
  // How long StopAll waits on one thread before it looks at the next.
  static constexpr DWORD kStopSliceMs = 100;

  explicit CThreadRegistry(CTimerQueue& timerQueue);
  CThreadRegistry();
  ~CThreadRegistry();
  CThreadRegistry(const CThreadRegistry&) = delete;
  CThreadRegistry& operator=(const CThreadRegistry&) = delete;

  // The event that asks the registered threads to end (the service's shutdown event).
  void SetStopEvent(const merrowtide::Event* stopEvent);

  // Starts entry(argument) on a new thread and registers it. Returns the thread's handle, which
  // the caller owns; null on failure, with nothing registered.
  ThreadHandle StartThread(ThreadEntry entry, void* argument, unsigned initFlags, DWORD* threadId,
                           const std::string& name);
  // Starts body on a new thread named name and registers it; the handle, or null.
  ThreadHandle StartThread(std::function<void()> body, const std::string& name);

  // Waits up to timeoutMs for the registered threads to end (their stop event must be set
  // first) and gives up on the rest. No thread starts from then on: a thread that starts others
  // may still be doing so when the stop comes, and none of them may outlive the wait unseen.
  // Threads still suspended end without running. Returns the number given up on.
  int StopAll(DWORD timeoutMs);

  // The number of threads registered now.
  size_t Count();

  // The scavenger: forgets threads that have ended. A timer callback; always runs again.
  static bool ScavengeHandles(void* registry);

 private:
  struct CThreadEntry {
    DWORD id;
    ThreadHandle handle;
    std::string name;
  };

  void CancelScavenger();
  ThreadHandle Start(std::function<void()> body, unsigned initFlags, DWORD* threadId, const std::string& name);

  std::recursive_mutex m_cs;
  std::vector<CThreadEntry> m_entries;
  CTimerQueue* const m_pTimerQueue;
  bool m_bClosed = false;  // StopAll has begun
  UINT m_scavengerId = 0;
  const merrowtide::Event* m_pStopEvent = nullptr;
};
