#include "platform/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace merrowtide::base {

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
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

}  // namespace

int ExitStatusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides,
                                           bool clearEnvironment) {
  std::vector<std::string> out;
  if (!clearEnvironment) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const std::string& o : overrides) overridden = overridden || o.substr(0, o.find('=')) == name;
      if (!overridden) out.push_back(std::move(entry));
    }
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      Signal(SIGKILL);
      (void)Wait();  // the old child is only reaped
    }
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) {
    Signal(SIGKILL);
    (void)Wait();  // reaped so no zombie is left; its status interests no one any more
  }
}

bool Process::Spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                    std::string* error) {
  if (pid_ > 0) {
    if (error) *error = "a process is already running";
    return false;
  }
  if (argv.empty() || argv[0].empty() || (!options.searchPath && argv[0][0] != '/')) {
    if (error) *error = "not an absolute program path: \"" + (argv.empty() ? "" : argv[0]) + "\"";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto redirect = [&](int fd, int target, int devnullFlags) {
    if (fd == SpawnOptions::kInherit) return;
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", devnullFlags, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  };
  redirect(options.stdinFd, 0, O_RDONLY);
  redirect(options.stdoutFd, 1, O_WRONLY);
  redirect(options.stderrFd, 2, O_WRONLY);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals our program ignores or handles (SIGPIPE above all) start with their defaults.
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> env = MergedEnvironment(options.env, options.clearEnvironment);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  int rc = options.searchPath
               ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data())
               : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  return true;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return r < 0 ? -1 : ExitStatusOf(st);
}

int Process::WaitFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (pid_ > 0) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return ExitStatusOf(st);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return -1;
}

pid_t Process::Release() { return std::exchange(pid_, -1); }

RunResult RunProgram(const std::vector<std::string>& argv, SpawnOptions options, bool mergeStderr) {
  RunResult result;
  UniqueFd readEnd, writeEnd;
  if (!MakePipe(&readEnd, &writeEnd)) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  options.stdinFd = -1;
  options.stdoutFd = writeEnd.get();
  if (mergeStderr) options.stderrFd = writeEnd.get();
  Process child;
  if (!child.Spawn(argv, options, &result.error)) return result;
  writeEnd.reset();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  result.started = true;
  result.exitCode = child.Wait();
  return result;
}

pid_t SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int outputFd, std::string* error) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    if (error) *error = "not an absolute program path";
    return 0;
  }
  // posix_spawn cannot reparent a child to init, so the middle process is a plain fork that
  // spawns the program and ends. Everything the children need is made before the fork: between
  // fork and exec only async-signal-safe calls are allowed.
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // Two pipes: the middle process reports the program's pid on one, the program a failed exec on
  // the other; on one pipe the two writes could come in either order.
  UniqueFd reportRead, reportWrite, execRead, execWrite;
  if (!devnull || !MakePipe(&reportRead, &reportWrite) || !MakePipe(&execRead, &execWrite)) {
    if (error) *error = std::string("cannot prepare the start: ") + std::strerror(errno);
    return 0;
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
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
      ::dup2(devnull.get(), 0);
      ::dup2(outputFd >= 0 ? outputFd : devnull.get(), 1);
      ::dup2(outputFd >= 0 ? outputFd : devnull.get(), 2);
      // Descriptors the caller left inheritable must not reach the program.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(args[0], args.data(), envp.data());
      int err = errno;
      (void)!::write(execWrite.get(), &err, sizeof err);
      ::_exit(127);
    }
    (void)!::write(reportWrite.get(), &child, sizeof child);
    ::_exit(child > 0 ? 0 : 1);
  }
  reportWrite.reset();
  execWrite.reset();
  devnull.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = 0;
  int execError = 0;
  bool havePid = ReadFull(reportRead.get(), &child, sizeof child) && child > 0;
  // The pipe closes at a successful exec; a failed one sends its errno first.
  bool execFailed = havePid && ReadFull(execRead.get(), &execError, sizeof execError);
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

}  // namespace merrowtide::base
