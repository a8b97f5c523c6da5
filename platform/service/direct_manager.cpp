// The direct backend: starts a service program the way systemd would for a Type=notify unit,
// without systemd. See service_manager.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/atomic_file.h"
#include "platform/base/process.h"
#include "platform/base/unique_fd.h"
#include "platform/service/notify.h"
#include "platform/service/service_manager.h"
#include "platform/sync/run_files.h"

namespace merrowtide::service {

namespace {

// Through the system calls: glibc 2.36's <sys/pidfd.h> cannot be used from C++.
base::UniqueFd PidfdOpen(pid_t pid) {
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}
int PidfdSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// Process start time in clock ticks since boot (field 22 of /proc/<pid>/stat), and whether the
// process is still alive (not a zombie). 0 when there is no such process.
unsigned long long StartTimeOf(pid_t pid, bool* alive) {
  *alive = false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4..21
  unsigned long long start = 0;
  fields >> start;
  *alive = !state.empty() && state != "Z" && state != "X";
  return start;
}

bool ReportReady(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "READY=1") return true;
  }
  return false;
}

// Waits up to timeoutMs for a process to end; true when it did.
bool WaitForExit(int pidfd, int timeoutMs) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;  // a signal shortens the wait a little; good enough
    return r > 0;
  }
}

}  // namespace

DirectServiceManager::DirectServiceManager(std::string unitDir)
    : ServiceManager(std::move(unitDir)) {}

std::string DirectServiceManager::PidFilePath(const std::string& name) {
  return RunFilePath(name + ".pid");
}

int DirectServiceManager::RunningPid(const std::string& name) {
  std::ifstream in(PidFilePath(name));
  long long pid = 0;
  unsigned long long recorded = 0;
  if (!(in >> pid >> recorded) || pid <= 1) return 0;
  bool alive = false;
  unsigned long long start = StartTimeOf(static_cast<pid_t>(pid), &alive);
  // The start time tells our process from a later one that got the same pid.
  if (!alive || start != recorded) return 0;
  return static_cast<int>(pid);
}

State DirectServiceManager::Query(const std::string& name) {
  if (!IsInstalled(name)) return State::NotInstalled;
  return RunningPid(name) > 0 ? State::Running : State::Stopped;
}

bool DirectServiceManager::Start(const std::string& name, std::string* error) {
  std::vector<std::string> starting;
  return StartRequired(name, &starting, error);
}

bool DirectServiceManager::StartRequired(const std::string& name, std::vector<std::string>* starting,
                                         std::string* error) {
  UnitConfig unit;
  if (!ReadUnit(UnitDir(), name, &unit, error)) return false;
  if (RunningPid(name) > 0) {
    if (error) *error = "service " + name + " is already running";
    return false;
  }
  // Requires= as systemd reads it: what a unit requires runs before it starts, and a start of it
  // that fails fails this one. Only services have a unit here; a target or another kind of unit
  // has nothing to start without systemd.
  starting->push_back(name);
  for (const std::string& dependency : unit.dependencies) {
    const std::string unitName = DependencyUnitName(dependency);
    const std::string suffix = ".service";
    if (unitName.size() <= suffix.size() ||
        unitName.compare(unitName.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string required = unitName.substr(0, unitName.size() - suffix.size());
    if (std::find(starting->begin(), starting->end(), required) != starting->end()) {
      if (error) *error = "service " + name + " requires " + unitName + ", which requires it in turn";
      return false;
    }
    if (!IsInstalled(required)) {
      if (error) *error = "service " + name + " requires " + unitName + ", which is not installed";
      return false;
    }
    if (RunningPid(required) > 0) continue;
    std::string why;
    if (!StartRequired(required, starting, &why)) {
      if (error) *error = "service " + name + " requires " + unitName + ": " + why;
      return false;
    }
  }
  starting->pop_back();
  NotifySocket notify;
  if (!notify.Open(error)) return false;

  std::vector<std::string> argv{unit.program};
  argv.insert(argv.end(), unit.arguments.begin(), unit.arguments.end());
  std::vector<std::string> overrides;
  for (const auto& [key, value] : unit.environment) overrides.push_back(key + "=" + value);
  overrides.push_back("NOTIFY_SOCKET=" + notify.Address());

  // What the program writes to stdout and stderr (the journal's part under systemd).
  std::string outputPath = RunFilePath(name + ".out", error);
  if (outputPath.empty()) return false;
  base::UniqueFd output(::open(outputPath.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640));
  pid_t pid = base::SpawnDetached(argv, base::MergedEnvironment(overrides), output.get(), error);
  output.reset();
  if (pid == 0) return false;

  base::UniqueFd pidfd = PidfdOpen(pid);
  bool alive = false;
  unsigned long long start = StartTimeOf(pid, &alive);
  std::string pidText = std::to_string(pid) + " " + std::to_string(start) + "\n";
  std::string pidPath = PidFilePath(name);
  // The pid file matters only while the program runs: once it is in place, a failed folder sync
  // is no failure. Without it the service could be neither queried nor stopped, and a second
  // start would run a second copy, so the start fails and the program is told to stop.
  base::AtomicFile pidFile(pidPath, 0644);
  if (!(pidFile.Open() && pidFile.Write(pidText) && pidFile.Commit()) && !pidFile.renamed()) {
    (void)::kill(pid, SIGTERM);  // it may have ended already; nothing else is owed to it
    if (error) *error = "service " + name + " cannot be tracked: " + pidFile.error();
    return false;
  }

  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(m_startTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::string text;
    auto got = left.count() > 0
                   ? notify.Receive(pid, static_cast<int>(left.count()), &text, pidfd.get())
                   : NotifySocket::Received::TimedOut;
    if (got == NotifySocket::Received::Message) {
      if (ReportReady(text)) break;
      continue;
    }
    if (got == NotifySocket::Received::Watched || !pidfd) {
      if (error) *error = "service " + name + " ended before it was ready (see " + outputPath + ")";
    } else {
      // As systemd does after TimeoutStartSec: the start failed, and the program is told to stop.
      (void)::kill(pid, SIGTERM);
      if (error) *error = "service " + name + " did not report ready in time";
    }
    ::unlink(pidPath.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> DirectServiceManager::RunningDependents(const std::string& name) {
  std::vector<std::string> dependents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UnitDir(), ec)) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".service";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string other = file.substr(0, file.size() - suffix.size());
    UnitConfig unit;
    if (other == name || !ReadUnit(UnitDir(), other, &unit, nullptr) || RunningPid(other) == 0) continue;
    for (const std::string& dependency : unit.dependencies)
      if (DependencyUnitName(dependency) == name + suffix) dependents.push_back(other);
  }
  return dependents;
}

bool DirectServiceManager::Stop(const std::string& name, bool wait, std::string* error) {
  std::vector<std::string> stopping;
  return StopRequired(name, wait, &stopping, error);
}

bool DirectServiceManager::StopRequired(const std::string& name, bool wait, std::vector<std::string>* stopping,
                                        std::string* error) {
  if (!IsValidServiceName(name)) {
    if (error) *error = "invalid service name \"" + name + "\"";
    return false;
  }
  std::string pidPath = PidFilePath(name);
  int pid = RunningPid(name);
  if (pid == 0) {
    ::unlink(pidPath.c_str());  // stale or absent
    return true;
  }
  // As with systemd's Requires=: the services that require this one stop with it, first (each
  // once, should units written by hand require each other).
  stopping->push_back(name);
  for (const std::string& dependent : RunningDependents(name)) {
    if (std::find(stopping->begin(), stopping->end(), dependent) != stopping->end()) continue;
    if (!StopRequired(dependent, wait, stopping, error)) return false;
  }
  // Through a pidfd the signal reaches exactly the process checked above.
  base::UniqueFd pidfd = PidfdOpen(pid);
  int rc = pidfd ? PidfdSignal(pidfd.get(), SIGTERM) : ::kill(pid, SIGTERM);
  if (rc != 0 && errno != ESRCH) {
    if (error) *error = "cannot stop service " + name + ": " + std::strerror(errno);
    return false;
  }
  bool ended = true;
  if (wait) ended = !pidfd || WaitForExit(pidfd.get(), m_stopTimeoutMs);
  pidfd.reset();
  if (!wait) return true;
  if (!ended) {
    if (error) *error = "service " + name + " did not stop in time";
    return false;
  }
  ::unlink(pidPath.c_str());
  return true;
}

bool DirectServiceManager::Remove(const std::string& name, std::string* error) {
  // Without systemd nothing would track a program whose unit is gone: it could be neither
  // queried nor stopped any more. A running service is stopped first, and one that does not stop
  // keeps its unit.
  if (IsValidServiceName(name) && RunningPid(name) > 0) {
    std::string why;
    if (!Stop(name, true, &why)) {
      if (error) *error = "service " + name + " is still running, so its unit is kept: " + why;
      return false;
    }
  }
  return ServiceManager::Remove(name, error);
}

}  // namespace merrowtide::service
