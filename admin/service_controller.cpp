/*
 * Asks the service manager for a service's state and turns start and stop requests into a sequence
 * of status texts and button states. ServiceController wraps the manager for one service and also
 * looks for the server's lock, which reveals a server running outside the manager. ServiceGroup
 * drives the controller, polls through the wait function it was given and reports its display
 * through a callback.
 */
#include "admin/service_controller.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/sync/single_instance.h"

namespace merrowtide::admin {

using service::State;

std::string ServerLockName(const std::string& service) {
  if (service == kListServiceName) return "Merrowtide.ServerUpMutex";
  if (service == kSmtpServiceName) return "MerrowtideSmtp.ServerUpMutex";
  return std::string();
}

// The file is matched by device and inode, as the lock table holds no paths. A lock file that does
// not exist counts as not held.
bool LockHeldByAnyProcess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF"; a waiter's line has "->".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      unsigned major = 0, minor = 0;
      unsigned long long inode = 0;
      char end = 0;
      // Four conversions are tried and exactly three must succeed: the %c fails only when nothing
      // follows the inode. 00:2f:1234 gives major 0, minor 47 and inode 1234, while "3:" stops
      // after the first number.
      if (std::sscanf(word.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &end) != 3) continue;
      if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino) return true;
    }
  }
  return false;
}

int ServiceController::QueryState() { return static_cast<int>(manager_.Query(name_)); }

bool ServiceController::RunsOutsideManager() {
  // An empty name means no known lock, so such a service is never reported as running outside.
  const std::string lock = ServerLockName(name_);
  return !lock.empty() && LockHeldByAnyProcess(SingleInstanceLock::LockPath(lock));
}

bool ServiceController::Start() {
  error_.clear();
  return manager_.Start(name_, &error_);
}

bool ServiceController::Stop() {
  error_.clear();
  // Waits for the end: the direct backend has no stop-pending state to poll, so a service still
  // ending at the first query would read as a failed stop. Start waits for readiness alike.
  return manager_.Stop(name_, /*wait=*/true, &error_);
}

void ShowState(int state, ServiceDisplay* d) {
  switch (static_cast<State>(state)) {
    case State::Stopped:
      *d = {"Stopped.", true, false};
      break;
    case State::Running:
      *d = {"Running.", false, true};
      break;
    case State::Paused:
      *d = {"Paused.", true, true};
      break;
    default:
      break;
  }
}

void ServiceGroup::SetStatus(const std::string& text) {
  display_.status = text;
  changed_(display_);
}

void ServiceGroup::Show(int state) {
  // The lock test is made only for a stopped or unknown state, because a server that the manager
  // runs holds the same lock.
  if ((state == 0 || state == static_cast<int>(State::Stopped)) && controller_.RunsOutsideManager())
    display_ = {kRunningOutside, false, false};
  else
    ShowState(state, &display_);
  changed_(display_);
}

void ServiceGroup::FirstShow() {
  int state = controller_.QueryState();
  // State 0 needs its own text here because ShowState leaves the display alone for it, and at the
  // first showing the display is still empty.
  if (state == 0 && !controller_.RunsOutsideManager()) {
    display_ = {"Not installed.", false, false};
    changed_(display_);
    return;
  }
  Show(state);
}

void ServiceGroup::Start() {
  SetStatus("Trying to start...");
  std::string result = "Error starting.";
  int state = 0;
  if (controller_.Start()) {
    for (int round = 0; round < kMaxPolls; ++round) {
      SetStatus("Querying status.");
      wait_(500);
      state = controller_.QueryState();
      // Any state but start pending ends the polling; only Running then counts as success.
      if (state != static_cast<int>(State::StartPending)) break;
      SetStatus("Start pending.");
      wait_(500);
    }
    if (state == static_cast<int>(State::Running)) result = "Running.";
  }
  SetStatus(result);
  // The state as it is now: also after a refused start or a poll that gave up.
  Show(controller_.QueryState());
}

void ServiceGroup::Stop() {
  SetStatus("Trying to stop...");
  std::string result = "Error stopping.";
  if (controller_.Stop()) {
    for (int round = 0; round < kMaxPolls; ++round) {
      SetStatus("Querying status...");
      wait_(500);
      int state = controller_.QueryState();
      if (state == static_cast<int>(State::Stopped)) {
        result = "Stopped.";
        break;
      }
      if (state != static_cast<int>(State::StopPending)) break;
      SetStatus("Stop pending.");
      wait_(500);
    }
  }
  SetStatus(result);
  Show(controller_.QueryState());
}

}  // namespace merrowtide::admin
