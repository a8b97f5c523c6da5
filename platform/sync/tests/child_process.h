// A forked child that runs a body and then waits to be told to end, so a test can hold a lock or
// an event in a real second process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace merrowtide::testing {

class ChildProcess {
 public:
  // body runs in the child; its result (0..255) is sent back before the child waits.
  explicit ChildProcess(const std::function<int()>& body) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      unsigned char result = static_cast<unsigned char>(body());
      (void)!::write(up[1], &result, 1);
      char c;
      (void)!::read(down[0], &c, 1);  // until the parent writes or goes away
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    m_up = up[0];
    m_down = down[1];
  }
  ~ChildProcess() { Finish(); }

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // The body's result, or -1 when the child died first.
  int Result() {
    unsigned char r;
    return ::read(m_up, &r, 1) == 1 ? r : -1;
  }

  // Lets the child end normally; returns its wait status.
  int Finish() {
    if (m_pid <= 0) return -1;
    if (m_down >= 0) ::close(m_down);
    if (m_up >= 0) ::close(m_up);
    m_down = m_up = -1;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }

  // Kills the child outright (nothing of it runs any more) and reaps it.
  void Kill() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
    Finish();
  }

 private:
  pid_t m_pid = -1;
  int m_up = -1;
  int m_down = -1;
};

}  // namespace merrowtide::testing
