// The list server's runtime, below the application and every worker: ListServerRuntime, the one
// context the application owns and hands to each worker (its thread body and every pass it makes
// take it by reference, so what a worker depends on shows in its signature): the stop signal, the
// workers' intervals, and the thread registry and timer queue that start and serve them. Beside it
// the small helpers every layer uses (control address, posting size limit, yes/no text); the
// settings come with it (program_settings.h), and so do the mail clients that report to the server
// log (logging_clients.h).
//
// Threads: a starter writes its worker's interval before it starts the worker, and nothing writes
// them after start-up (the POP processor's loop window also reads the send processor's, which its
// starter writes a moment after the POP processor started); the stop signal may be set and waited
// on from any thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/net/logging_clients.h"
#include "foundation/runtime/log.h"
#include "foundation/runtime/thread_registry.h"
#include "foundation/runtime/timer_queue.h"
#include "listserver/program_settings.h"
#include "platform/base/windows_types.h"
#include "platform/sync/event.h"

// The least wait of the control, POP and send workers.
constexpr DWORD kMinimumWorkerWaitMs = 10000;

// The workers' intervals in milliseconds. The starters (worker_threads.h) read the first four
// from the settings, the first three raised to kMinimumWorkerWaitMs when lower.
struct WorkerIntervals {
  DWORD controlWait = kMinimumWorkerWaitMs;
  DWORD popWaitFactor = kMinimumWorkerWaitMs;
  DWORD sendWaitFactor = kMinimumWorkerWaitMs;
  DWORD maintWait = 86400000;
  // The maintenance thread's wake period (tests may shorten it).
  DWORD maintenanceWakeMs = 300000;
  // How long one fan-out runs before it gives way to the other lists (fan_out.h; tests may
  // shorten it).
  DWORD fanOutSliceMs = 5000;
};

class ListServerRuntime {
 public:
  // Starts the timer queue; the registry's threads get the stop signal as their stop event.
  ListServerRuntime();
  ~ListServerRuntime();
  ListServerRuntime(const ListServerRuntime&) = delete;
  ListServerRuntime& operator=(const ListServerRuntime&) = delete;

  // Sets the stop signal (manual reset, never reset): the workers end their passes and return.
  void RequestShutdown() { m_stop.Set(); }
  // Waits on the stop signal for at most ms; TRUE only when it is set.
  BOOL WaitForShutdown(DWORD ms) const { return m_stop.Wait(ms) ? TRUE : FALSE; }
  // The stop signal, for the mail clients whose socket waits end with it.
  const merrowtide::Event* StopEvent() const { return &m_stop; }

  WorkerIntervals& Intervals() { return m_intervals; }
  const WorkerIntervals& Intervals() const { return m_intervals; }

  // Valid until CloseThreads.
  CThreadRegistry& Threads() { return *m_threads; }
  CTimerQueue& Timers() { return *m_timers; }
  // Ends the thread registry, then the timer queue (the destructor does it too). The stop signal
  // stays until the runtime goes: threads given up on may still wait on it.
  void CloseThreads();

 private:
  // Waiting is no change of the signal: a worker with a const runtime waits on it too.
  mutable merrowtide::Event m_stop{merrowtide::Event::Mode::Manual};
  WorkerIntervals m_intervals;
  std::unique_ptr<CTimerQueue> m_timers;
  std::unique_ptr<CThreadRegistry> m_threads;
};

// ControlUserName@ControlDomainName, read from the settings at each call.
std::string GetControlAddress();
// The hard limit on the size of a posting: 2 MiB.
DWORD GetMaxMessageSize();
// "No" for FALSE, "Yes" for TRUE.
std::string LoadYesNoString(BOOL value);
