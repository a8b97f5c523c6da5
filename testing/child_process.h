// Test support: a program run as a real second process (no shell), its standard output (and,
// when merged, standard error) read line by line with a time limit, its standard input on a pipe
// so the child sees end of file when the test goes. Killed and reaped at destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/process.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // env: extra "NAME=value" entries that override the inherited environment. argv[0] may be a
  // bare program name; it is then looked up in PATH.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             bool mergeStderr = false, std::string* error = nullptr);

  // Reads output until a line starting with prefix; the whole line, or "" on time-out or end.
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The next line, waiting up to limit; false on time-out or end of output.
  bool ReadLine(std::string* line, std::chrono::milliseconds limit);
  // Everything the program writes until its output ends (bounded by limit).
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(15));

  void Signal(int sig);
  // Closes the child's standard input.
  void CloseInput();
  // Exit status (or 128 + signal), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL when it has not ended within a few seconds; reaps it.
  void Stop();
  // True once the child has ended (it is reaped then).
  bool HasExited();

  pid_t pid() const { return process_.pid(); }
  bool Running() const { return process_.running(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Reads what is available within limit into buf_; false at end of output or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  base::Process process_;
  base::UniqueFd out_;
  base::UniqueFd in_;
  std::string buf_;
  bool eof_ = false;
  std::vector<std::string> lines_;
};

// A forked copy of the test itself that runs body, reports its result (0..255) and then waits to
// be told to end, so a test can hold a lock or an event in a real second process.
class ForkedChild {
 public:
  // body runs in the child, before the constructor returns.
  explicit ForkedChild(const std::function<int()>& body);
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() { Finish(); }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The body's result, or -1 when the child died first.
  int Result();
  // Lets the child end and reaps it; its exit status.
  int Finish();
  // Kills the child at once (SIGKILL) and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  base::UniqueFd up_, down_;
  int result_ = -2;
};

}  // namespace merrowtide::testing
