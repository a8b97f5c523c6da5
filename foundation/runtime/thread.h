// Worker threads: ThreadControl (the handle of one thread), CThread (an object that owns one
// worker thread with a stop event) and the process-wide record of threads that would not stop.
//
// Threads stop cooperatively; none is ever killed. A thread started here has its stop event
// installed as the thread's stop event (platform/sync/event.h), so its socket waits and sleeps
// end within about a second of a stop request. A thread that still does not end in time is
// logged and counted as abandoned; at process shutdown EndProcessIfThreadsAbandoned() then ends
// the process with _exit after the last log line, instead of running destructors under it.
//
// Failures: a thread that cannot be created gives a null handle (logged). Nothing throws.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/windows_types.h"
#include "platform/sync/event.h"

// Creation flag: the thread waits for Resume() before it runs its body.
constexpr unsigned CREATE_SUSPENDED = 0x4;

class ThreadControl {
 public:
  ~ThreadControl();
  ThreadControl(const ThreadControl&) = delete;
  ThreadControl& operator=(const ThreadControl&) = delete;

  // The kernel's id of the thread.
  DWORD Id() const { return m_id; }
  const std::string& Name() const { return m_name; }
  // Waits up to timeoutMs for the thread to end; true when it has ended.
  bool Wait(uint32_t timeoutMs);
  bool HasEnded();
  // Lets a suspended thread run; no effect otherwise (nor after Cancel).
  void Resume();
  // Ends a suspended thread that was never let run, without running its body: it counts as
  // ended at once. True when the body will not run; false when it already runs or ran.
  bool Cancel();
  // Records that the thread was given up on while still running (logged by the caller). Counted
  // in AbandonedThreadCount() until it ends.
  void MarkAbandoned();

 private:
  friend std::shared_ptr<ThreadControl> BeginThread(std::function<void()> body, unsigned flags,
                                                    const std::string& name, DWORD* threadId);
  explicit ThreadControl(std::string name) : m_name(std::move(name)) {}
  static void Trampoline(std::shared_ptr<ThreadControl> self, std::function<void()> body,
                         bool suspended);
  void MarkEndedLocked();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_started = false;
  bool m_released = false;
  bool m_cancelled = false;
  bool m_ended = false;
  bool m_abandoned = false;
  DWORD m_id = 0;
  std::string m_name;
  std::thread m_thread;
};

// Shared: the creator, a registry and the thread itself may each hold one.
using ThreadHandle = std::shared_ptr<ThreadControl>;

// Starts a thread running body. flags: 0 or CREATE_SUSPENDED. *threadId (when not null) gets the
// thread's id. Null when the thread cannot be created.
ThreadHandle BeginThread(std::function<void()> body, unsigned flags, const std::string& name,
                         DWORD* threadId);

// The number of abandoned threads still running.
int AbandonedThreadCount();

// At process shutdown: when abandoned threads still run, logs so and ends the process at once
// with exitCode, so no destructor runs under them. Returns when there are none.
void EndProcessIfThreadsAbandoned(int exitCode);

class CThread {
 public:
  explicit CThread(unsigned createFlags = 0);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the thread (or resumes a live one). The handle is also kept by the object; null when
  // the thread could not be created.
  ThreadHandle Start();
  virtual void SignalStop();
  // Sets the stop event and waits up to m_dwStopTimeout for the thread to end. A thread still
  // suspended ends without running Run. A thread that does not end in time is logged and
  // abandoned; the object keeps its handle, so Start() resumes it rather than running a second
  // thread. Returns at once on the object's own thread.
  virtual void Stop();

  bool IsRunning() const;
  DWORD ThreadId() const { return m_dwThreadId; }

  DWORD m_dwStopTimeout = 1000;

 protected:
  virtual ThreadHandle BeginThread(unsigned (*entry)(void*), void* argument, unsigned flags,
                                   DWORD* threadId);
  // The thread's body. It should watch m_hStopEvent (or WaitForStop) between its steps.
  virtual void Run() = 0;
  // Sleeps up to timeoutMs; true when the stop event was set.
  bool WaitForStop(DWORD timeoutMs) { return m_hStopEvent.Wait(timeoutMs); }
  // Blocks until the thread has ended. A derived class calls Stop() and then this in its own
  // destructor, so that Run never outlives the members it uses.
  void WaitForEnd();

  merrowtide::Event m_hStopEvent{merrowtide::Event::Mode::Manual};
  unsigned m_nCreateFlags;
  ThreadHandle m_hThread;
  DWORD m_dwThreadId = 0;

 private:
  static unsigned ThreadEntry(void* object);
  bool OnOwnThread() const;
};
