// The direct backend: starts a service program the way systemd would for a Type=notify unit,
// without systemd. See service_manager.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service/notify.h"
#include "platform/service/service_manager.h"
#include "platform/sync/run_files.h"

extern char** environ;

namespace merrowtide::service {

namespace {

// Through the system calls: glibc 2.36's <sys/pidfd.h> cannot be used from C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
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

bool ReadFull(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Starts argv detached (new session, reparented away from us) and returns its pid, or 0.
pid_t SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int outputFd, std::string* error) {
  // Everything the children need is made here: between fork and exec only async-signal-safe
  // calls are allowed.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("cannot prepare the start: ") + std::strerror(errno);
    if (devnull >= 0) ::close(devnull);
    return 0;
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return 0;
  }
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      ::umask(022);
      if (::chdir("/") != 0) ::_exit(127);
      ::dup2(devnull, 0);
      ::dup2(outputFd >= 0 ? outputFd : devnull, 1);
      ::dup2(outputFd >= 0 ? outputFd : devnull, 2);
      // Descriptors the caller left inheritable must not reach the service.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(args[0], args.data(), envp.data());
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    (void)!::write(report[1], &child, sizeof child);
    ::_exit(child > 0 ? 0 : 1);
  }
  ::close(report[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = 0;
  int execError = 0;
  bool havePid = ReadFull(report[0], &child, sizeof child) && child > 0;
  // The pipe closes at a successful exec; a failed one sends its errno first.
  bool execFailed = havePid && ReadFull(report[0], &execError, sizeof execError);
  ::close(report[0]);
  if (!havePid) {
    if (error) *error = "cannot start a process for " + argv[0];
    return 0;
  }
  if (execFailed) {
    if (error) *error = argv[0] + ": " + std::strerror(execError);
    return 0;
  }
  return child;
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
  UnitConfig unit;
  if (!ReadUnit(UnitDir(), name, &unit, error)) return false;
  if (RunningPid(name) > 0) {
    if (error) *error = "service " + name + " is already running";
    return false;
  }
  NotifySocket notify;
  if (!notify.Open(error)) return false;

  std::vector<std::string> argv{unit.program};
  argv.insert(argv.end(), unit.arguments.begin(), unit.arguments.end());
  std::vector<std::string> env;
  auto overridden = [&](const std::string& entry) {
    std::string key = entry.substr(0, entry.find('='));
    if (key == "NOTIFY_SOCKET") return true;
    for (const auto& kv : unit.environment) {
      if (kv.first == key) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  for (const auto& [key, value] : unit.environment) env.push_back(key + "=" + value);
  env.push_back("NOTIFY_SOCKET=" + notify.Address());

  // What the program writes to stdout and stderr (the journal's part under systemd).
  std::string outputPath = RunFilePath(name + ".out", error);
  if (outputPath.empty()) return false;
  int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                      0640);
  pid_t pid = SpawnDetached(argv, env, output, error);
  if (output >= 0) ::close(output);
  if (pid == 0) return false;

  int pidfd = PidfdOpen(pid);
  bool alive = false;
  unsigned long long start = StartTimeOf(pid, &alive);
  std::string pidText = std::to_string(pid) + " " + std::to_string(start) + "\n";
  std::string pidPath = PidFilePath(name);
  std::string temp = pidPath + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << pidText;
  }
  std::rename(temp.c_str(), pidPath.c_str());

  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(m_startTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::string text;
    auto got = left.count() > 0 ? notify.Receive(pid, static_cast<int>(left.count()), &text, pidfd)
                                : NotifySocket::Received::TimedOut;
    if (got == NotifySocket::Received::Message) {
      if (ReportReady(text)) break;
      continue;
    }
    if (got == NotifySocket::Received::Watched || pidfd < 0) {
      if (error) *error = "service " + name + " ended before it was ready (see " + outputPath + ")";
    } else {
      // As systemd does after TimeoutStartSec: the start failed, and the program is told to stop.
      (void)::kill(pid, SIGTERM);
      if (error) *error = "service " + name + " did not report ready in time";
    }
    if (pidfd >= 0) ::close(pidfd);
    ::unlink(pidPath.c_str());
    return false;
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

bool DirectServiceManager::Stop(const std::string& name, bool wait, std::string* error) {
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
  // Through a pidfd the signal reaches exactly the process checked above.
  int pidfd = PidfdOpen(pid);
  int rc = pidfd >= 0 ? PidfdSignal(pidfd, SIGTERM) : ::kill(pid, SIGTERM);
  if (rc != 0 && errno != ESRCH) {
    if (error) *error = "cannot stop service " + name + ": " + std::strerror(errno);
    if (pidfd >= 0) ::close(pidfd);
    return false;
  }
  bool ended = true;
  if (wait) ended = pidfd < 0 || WaitForExit(pidfd, m_stopTimeoutMs);
  if (pidfd >= 0) ::close(pidfd);
  if (!wait) return true;
  if (!ended) {
    if (error) *error = "service " + name + " did not stop in time";
    return false;
  }
  ::unlink(pidPath.c_str());
  return true;
}

}  // namespace merrowtide::service
