#include "platform/service/stop_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace merrowtide::service {

namespace {

int g_pipe[2] = {-1, -1};
std::function<void()> g_startHook;

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full a stop is already pending.
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

class ControlThread {
 public:
  ~ControlThread() {
    if (!m_thread.joinable()) return;
    unsigned char quit = 0;
    (void)!::write(g_pipe[1], &quit, 1);
    m_thread.join();
  }

  bool Start(std::string* error) {
    if (m_thread.joinable()) return true;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0 ||
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK) != 0) {
      if (error) *error = std::string("stop control pipe: ") + std::strerror(errno);
      return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
      if (error) *error = std::string("stop control signals: ") + std::strerror(errno);
      return false;
    }
    m_thread = std::thread([this] { Loop(); });
    if (g_startHook) g_startHook();
    return true;
  }

  void SetHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
  }

 private:
  void Loop() {
    for (;;) {
      unsigned char byte;
      ssize_t n = ::read(g_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == 0) return;
      std::lock_guard<std::mutex> lock(m_mutex);
      // systemd sends SIGTERM both for a stop and at system shutdown; either is a stop here.
      if (m_handler) m_handler(SERVICE_CONTROL_STOP);
    }
  }

  std::mutex m_mutex;
  ControlHandler m_handler;
  std::thread m_thread;
};

ControlThread& Control() {
  static ControlThread control;
  return control;
}

std::mutex g_startMutex;

}  // namespace

bool SetControlHandler(ControlHandler handler, std::string* error) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  // The handler is in place before the signals are caught: a stop sent while the program starts
  // (a service manager's stop right after its start) reaches it rather than being dropped.
  Control().SetHandler(std::move(handler));
  if (Control().Start(error)) return true;
  Control().SetHandler(nullptr);
  return false;
}

void SetStartHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  g_startHook = std::move(hook);
}

}  // namespace merrowtide::service
