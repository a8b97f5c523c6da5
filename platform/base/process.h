// Running other programs without a shell: an argument vector, an absolute program path (no PATH
// lookup unless asked), posix_spawn.
//
// Failures: Spawn and Run return false / started=false with the reason in *error; nothing is
// logged here. A started program's exit status is 0..255, or 128 + signal when it was killed.
// Threads: a Process belongs to one thread; any thread may spawn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::base {

struct SpawnOptions {
  // "NAME=value" entries; they override inherited variables of the same name.
  std::vector<std::string> env;
  // The environment is env alone (nothing inherited).
  bool clearEnvironment = false;
  // Descriptors for the child's standard input, output and error: -1 means /dev/null,
  // kInherit the parent's own.
  static constexpr int kInherit = -2;
  int stdinFd = -1;
  int stdoutFd = kInherit;
  int stderrFd = kInherit;
  // A session of its own (setsid), so signals meant for our process group do not reach it.
  bool newSession = false;
  // "" keeps the current folder.
  std::string workingDir;
  // Look the program up in PATH when argv[0] has no slash (test helpers only).
  bool searchPath = false;
};

// A started child process, owned: the destructor kills (SIGKILL) and reaps one still running, so
// no test or tool leaves a stray process behind. Release() gives the pid up instead.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  [[nodiscard]] bool Spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                           std::string* error);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void Signal(int sig) const;
  // Blocks until the child ends; its status (0..255, 128 + signal), -1 when there is none.
  int Wait();
  // As Wait, but gives up after limit: -1 then, and the child keeps running.
  int WaitFor(std::chrono::milliseconds limit);
  // Stops owning the child without waiting for it.
  [[nodiscard]] pid_t Release();

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  bool started = false;  // false: the program could not be run at all (see error)
  int exitCode = -1;     // 0..255, or 128 + signal
  std::string output;    // standard output (and standard error when merged)
  std::string error;
};

// Runs argv to its end with standard input from /dev/null and collects its output.
RunResult RunProgram(const std::vector<std::string>& argv, SpawnOptions options = {},
              bool mergeStderr = true);

// Starts argv detached from us: a new session, reparented to init (never our child, so it needs
// no reaping), descriptors above 2 not inherited, default signal handling. Its standard output
// and error go to outputFd (-1: /dev/null). The pid of the started program, or 0 with *error.
pid_t SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int outputFd, std::string* error);

// The process environment merged with overrides ("NAME=value"), as SpawnOptions::env does.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides,
                                           bool clearEnvironment = false);

// Exit status of a waitpid status word: 0..255, or 128 + signal.
int ExitStatusOf(int waitStatus);

}  // namespace merrowtide::base
