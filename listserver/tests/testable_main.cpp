// merrowtide_testable: merrowtide with its start-up fault seam and shorter periods, for the
// process tests only (never delivered). From the environment:
//   MERROWTIDE_TEST_FAIL   the start-up step that fails: com, sockets, database, window,
//                          statistics, control, pop, send, maintenance
//   MERROWTIDE_TEST_WAKE_MS  the maintenance thread's wake period
//   MERROWTIDE_TEST_SAVE_MS  the statistics save period
#include <cstdlib>
#include <string>

#include "listserver/list_server_app.h"
#include "listserver/worker_threads.h"

namespace {

bool FailStep(StartupStep step) {
  const char* fail = std::getenv("MERROWTIDE_TEST_FAIL");
  if (fail == nullptr) return false;
  const std::string name = fail;
  switch (step) {
    case StartupStep::Com: return name == "com";
    case StartupStep::Sockets: return name == "sockets";
    case StartupStep::Database: return name == "database";
    case StartupStep::StatusWindow: return name == "window";
    case StartupStep::Statistics: return name == "statistics";
    case StartupStep::ControlThread: return name == "control";
    case StartupStep::ListPopProcessor: return name == "pop";
    case StartupStep::ListSendProcessor: return name == "send";
    case StartupStep::MaintenanceThread: return name == "maintenance";
  }
  return false;
}

DWORD EnvMs(const char* name, DWORD fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<DWORD>(std::strtoul(v, nullptr, 10)) : fallback;
}

}  // namespace

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";

int main(int argc, char** argv) {
  g_pfnStartupFault = &FailStep;
  g_dwStatisticsSaveMs = EnvMs("MERROWTIDE_TEST_SAVE_MS", g_dwStatisticsSaveMs);
  CListServerApp app;
  DWORD& wake = app.Runtime().Intervals().maintenanceWakeMs;
  wake = EnvMs("MERROWTIDE_TEST_WAKE_MS", wake);
  return WinMain(argc, argv);
}
