#include "listserver/runtime.h"

#include "datastore/settings.h"

CTimerQueue* g_pTimerQueue = nullptr;
CThreadRegistry* g_pThreadRegistry = nullptr;
merrowtide::Event* g_hShutdownEvent = nullptr;

DWORD g_dwControlWait = kMinimumWorkerWaitMs;
DWORD g_dwPopWaitFactor = kMinimumWorkerWaitMs;
DWORD g_dwSendWaitFactor = kMinimumWorkerWaitMs;
DWORD g_dwMaintWait = 86400000;
DWORD g_dwMaintenanceWakeMs = 300000;

BOOL WaitForShutdown(DWORD ms) {
  if (g_hShutdownEvent == nullptr) return FALSE;
  return g_hShutdownEvent->Wait(ms) ? TRUE : FALSE;
}

std::string GetControlAddress() {
  return g_Settings.GetControlUserName() + "@" + g_Settings.GetControlDomainName();
}

DWORD GetMaxMessageSize() { return 0x200000; }

std::string LoadYesNoString(BOOL value) { return value ? "Yes" : "No"; }
