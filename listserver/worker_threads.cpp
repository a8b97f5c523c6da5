#include "listserver/worker_threads.h"

#include <algorithm>

#include "datastore/settings.h"
#include "listserver/control_thread.h"
#include "listserver/maintenance.h"
#include "listserver/pop_processor.h"
#include "listserver/runtime.h"
#include "listserver/send_processor.h"

namespace {

BOOL Start(CThreadRegistry::ThreadEntry entry, const char* name) {
  if (g_pThreadRegistry == nullptr) return FALSE;
  return g_pThreadRegistry->StartThread(entry, nullptr, 0, nullptr, name) ? TRUE : FALSE;
}

}  // namespace

BOOL StartControlThread() {
  g_dwControlWait = std::max<DWORD>(g_Settings.GetControlWait(), kMinimumWorkerWaitMs);
  return Start(&ControlThreadProc, "Control Thread");
}

BOOL StartListPopProcessor() {
  g_dwPopWaitFactor = std::max<DWORD>(g_Settings.GetPopWaitFactor(), kMinimumWorkerWaitMs);
  return Start(&ListPopProcessorProc, "List Pop Processor");
}

BOOL StartListSendProcessor() {
  g_dwSendWaitFactor = std::max<DWORD>(g_Settings.GetSendWaitFactor(), kMinimumWorkerWaitMs);
  return Start(&ListSendThreadProc, "List Send Processor");
}

BOOL StartMaintenanceThread() {
  g_dwMaintWait = g_Settings.GetMaintWait();
  return Start(&MaintenanceThreadProc, "Maintenance Thread");
}
