#include "listserver/worker_threads.h"

#include <algorithm>

#include "listserver/control_thread.h"
#include "listserver/maintenance.h"
#include "listserver/pop_processor.h"
#include "listserver/send_processor.h"

namespace {

// The runtime outlives the thread: its registry stops every thread before the runtime goes.
BOOL Start(ListServerRuntime& runtime, unsigned (*body)(const ListServerRuntime&), const char* name) {
  return runtime.Threads().StartThread([&runtime, body] { (void)body(runtime); }, name) ? TRUE : FALSE;
}

}  // namespace

BOOL StartControlThread(ListServerRuntime& runtime) {
  runtime.Intervals().controlWait = std::max<DWORD>(g_Settings.GetControlWait(), kMinimumWorkerWaitMs);
  return Start(runtime, &ControlThreadProc, "Control Thread");
}

BOOL StartListPopProcessor(ListServerRuntime& runtime) {
  runtime.Intervals().popWaitFactor = std::max<DWORD>(g_Settings.GetPopWaitFactor(), kMinimumWorkerWaitMs);
  return Start(runtime, &ListPopProcessorProc, "List Pop Processor");
}

BOOL StartListSendProcessor(ListServerRuntime& runtime) {
  runtime.Intervals().sendWaitFactor = std::max<DWORD>(g_Settings.GetSendWaitFactor(), kMinimumWorkerWaitMs);
  return Start(runtime, &ListSendThreadProc, "List Send Processor");
}

BOOL StartMaintenanceThread(ListServerRuntime& runtime) {
  runtime.Intervals().maintWait = g_Settings.GetMaintWait();
  return Start(runtime, &MaintenanceThreadProc, "Maintenance Thread");
}
