// A minimal service for the backend tests. Usage: notify_helper MODE RECORD
//   ready  reports READY=1, then runs until the stop control arrives
//   exit   ends at once with status 3, before it is ready
//   never  never reports ready; runs until the stop control arrives
//   deaf   reports READY=1 and ignores SIGTERM: it runs until it is killed
// It appends what it saw to RECORD: its pid, working directory, MERROWTIDE_ROOT, and "stopped"
// when the stop control reached it.
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/service/notify.h"
#include "platform/service/stop_control.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  FILE* record = std::fopen(argv[2], "a");
  if (record == nullptr) return 2;
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  const char* root = std::getenv("MERROWTIDE_ROOT");
  std::fprintf(record, "pid=%d cwd=%s root=%s\n", static_cast<int>(::getpid()), cwd,
               root ? root : "");
  std::fflush(record);
  if (mode == "exit") return 3;
  if (mode == "deaf") {
    std::signal(SIGTERM, SIG_IGN);
    (void)merrowtide::service::NotifyServiceManager("READY=1");
    for (;;) ::pause();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  if (!merrowtide::service::SetControlHandler([&](DWORD control) {
        std::lock_guard<std::mutex> lock(mutex);
        if (control == SERVICE_CONTROL_STOP) stop = true;
        cv.notify_all();
      })) {
    return 2;
  }
  if (mode == "ready") (void)merrowtide::service::NotifyServiceManager("READY=1\nSTATUS=Running");
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return stop; });
  }
  (void)merrowtide::service::NotifyServiceManager("STOPPING=1");
  std::fprintf(record, "stopped\n");
  std::fclose(record);
  (void)merrowtide::service::SetControlHandler(nullptr);
  return 0;
}
