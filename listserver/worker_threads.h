// The four worker threads of the list server and their starters. Each starter reads its interval
// from the settings once (the first three raised to 10 seconds when lower), then starts its thread
// through the thread registry under its name; FALSE when the thread could not be created.
//
// What each thread does so far: the maintenance thread wakes every five minutes and refreshes the
// list cache; the control-message thread, the list POP processor and the list send processor wait
// for the shutdown event between passes and do no work yet.
#pragma once

#include "listserver/win_bool.h"
#include "platform/base/windows_types.h"

constexpr DWORD kMinimumWorkerWaitMs = 10000;

extern DWORD g_dwControlWait;
extern DWORD g_dwPopWaitFactor;
extern DWORD g_dwSendWaitFactor;
extern DWORD g_dwMaintWait;
// The maintenance thread's wake period (tests may shorten it).
extern DWORD g_dwMaintenanceWakeMs;

BOOL StartControlThread();
BOOL StartListPopProcessor();
BOOL StartListSendProcessor();
BOOL StartMaintenanceThread();
