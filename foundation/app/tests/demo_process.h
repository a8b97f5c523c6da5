// Runs the demo service as a real child process with its own environment, its output in a file
// the test reads at any time, and waits for it with an upper bound.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/process.h"
#include "testing/support.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

class DemoProcess {
 public:
  // env entries "K=V" are added; the display and the notify socket of the test's own environment
  // are never passed on, so a run is interactive without a display unless env says otherwise.
  DemoProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& outputPath)
      : output_(outputPath) {
    std::vector<std::string> argv{DEMO_SERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions options;
    options.clearEnvironment = true;
    for (std::string& entry : base::MergedEnvironment({})) {
      std::string key = entry.substr(0, entry.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM" ||
          key == "NOTIFY_SOCKET" || key.rfind("MERROWTIDE_DEMO_", 0) == 0)
        continue;
      options.env.push_back(std::move(entry));
    }
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Appended to: a test that starts several runs keeps all their output in one place.
    base::UniqueFd out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) {
      error_ = outputPath + ": " + std::strerror(errno);
      return;
    }
    options.stdoutFd = out.get();
    options.stderrFd = out.get();
    if (process_.Spawn(argv, options, &error_)) pid_ = process_.pid();
  }

  // The pid stays known after the process has been reaped: status reports are matched by it.
  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  void Signal(int signo) const { process_.Signal(signo); }

  // Waits at most timeout for the process to end; its exit status (128 + the signal when it was
  // killed), or -1 when it did not end in time.
  int WaitExit(std::chrono::milliseconds timeout) {
    if (process_.running()) status_ = process_.WaitFor(timeout);
    return status_;
  }

  std::string Output() const { return ReadFile(output_); }

 private:
  std::string output_;
  std::string error_;
  base::Process process_;  // killed and reaped at destruction when still running
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace merrowtide::testing
