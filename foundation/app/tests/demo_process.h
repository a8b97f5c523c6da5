// Runs the demo service as a real child process with its own environment, and waits for it with
// an upper bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace merrowtide::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (at most timeout) until pred holds; true when it did.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class DemoProcess {
 public:
  // env entries "K=V" are added; the display and the notify socket of the test's own environment
  // are never passed on, so a run is interactive without a display unless env says otherwise.
  DemoProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& outputPath)
      : m_output(outputPath) {
    std::vector<std::string> argv{DEMO_SERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM" ||
          key == "NOTIFY_SOCKET" || key.rfind("MERROWTIDE_DEMO_", 0) == 0)
        continue;
      envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&m_pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (m_pid > 0) m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
  }
  ~DemoProcess() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_pidfd >= 0) ::close(m_pidfd);
  }

  pid_t Pid() const { return m_pid; }
  bool Started() const { return m_pid > 0; }
  void Signal(int signo) const { ::kill(m_pid, signo); }

  // Waits at most timeout for the process to end; its exit status, or -1 when it did not end
  // (or ended by a signal: 128 + the signal).
  int WaitExit(std::chrono::milliseconds timeout) {
    if (m_reaped) return m_status;
    pollfd p{m_pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

  std::string Output() const { return ReadFile(m_output); }

 private:
  std::string m_output;
  pid_t m_pid = -1;
  int m_pidfd = -1;
  bool m_reaped = false;
  int m_status = -1;
};

}  // namespace merrowtide::testing
