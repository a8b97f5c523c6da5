// What the list server's workers share, below the application and every worker: the thread
// registry and timer queue the application creates, the one stop signal, the workers' intervals,
// the small process-wide helpers (shutdown wait, control address, posting size limit, yes/no
// text); the mail clients that report to the server log come with it (logging_clients.h).
#pragma once

#include <string>

#include "datastore/settings.h"
#include "foundation/net/logging_clients.h"
#include "foundation/runtime/log.h"
#include "foundation/runtime/thread_registry.h"
#include "foundation/runtime/timer_queue.h"
#include "platform/base/windows_types.h"
#include "platform/sync/event.h"

// The settings every worker reads (defined with the application).
extern CListSettings g_Settings;
extern CTimerQueue* g_pTimerQueue;
extern CThreadRegistry* g_pThreadRegistry;
// The one stop signal of every worker; manual reset, never reset. Null before start-up made it.
extern merrowtide::Event* g_hShutdownEvent;

// The workers' intervals, read from the settings by their starters (worker_threads.h); the first
// three are never below kMinimumWorkerWaitMs.
constexpr DWORD kMinimumWorkerWaitMs = 10000;
extern DWORD g_dwControlWait;
extern DWORD g_dwPopWaitFactor;
extern DWORD g_dwSendWaitFactor;
extern DWORD g_dwMaintWait;
// The maintenance thread's wake period (tests may shorten it).
extern DWORD g_dwMaintenanceWakeMs;

// Waits on the shutdown event for at most ms; TRUE only when it is set.
BOOL WaitForShutdown(DWORD ms);
// ControlUserName@ControlDomainName, read from the settings at each call.
std::string GetControlAddress();
// The hard limit on the size of a posting: 2 MiB.
DWORD GetMaxMessageSize();
// "No" for FALSE, "Yes" for TRUE.
std::string LoadYesNoString(BOOL value);

