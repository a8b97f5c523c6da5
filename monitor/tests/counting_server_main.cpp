// monitor_counting_server: the list server program with two seams for the monitor's tests only
// (never delivered): MERROWTIDE_TEST_WAKE_MS shortens the maintenance thread's wake period (lists
// added to or removed from the database reach the statistics sooner), and SIGUSR1 counts one
// event the way the engine's threads do: the file $MERROWTIDE_ROOT/run/count-request names the
// list (first line, empty for none) and the StatisticsKind (second line).
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "listserver/list_server_app.h"
#include "listserver/server_status.h"
#include "listserver/worker_threads.h"

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";

namespace {

void CountOnRequest(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    const char* root = std::getenv("MERROWTIDE_ROOT");
    std::ifstream in(std::string(root != nullptr ? root : "") + "/run/count-request");
    std::string list;
    int kind = -1;
    if (!std::getline(in, list) || !(in >> kind)) continue;
    UpdateStatistics(list.empty() ? nullptr : list.c_str(), static_cast<StatisticsKind>(kind));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only the counting thread takes the signal.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(CountOnRequest, signals).detach();

  CListServerApp app;
  if (const char* wake = std::getenv("MERROWTIDE_TEST_WAKE_MS"))
    app.Runtime().Intervals().maintenanceWakeMs = static_cast<DWORD>(std::strtoul(wake, nullptr, 10));
  return WinMain(argc, argv);
}
