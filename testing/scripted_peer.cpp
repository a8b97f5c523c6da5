#include "testing/scripted_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/support.h"

namespace merrowtide::testing {

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listen_ = ListenOnLoopback(4, &port_);
  if (!base::MakePipe(&shutdownRead_, &shutdownWrite_)) {
    // Without the pipe the peer could never be stopped: it serves nothing instead.
    listen_.reset();
  }
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (shutdownWrite_) (void)!::write(shutdownWrite_.get(), "x", 1);  // one byte wakes every wait
  thread_.join();
}

bool ScriptedPeer::WaitDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return doneChanged_.wait_for(lock, limit, [this] { return done_; });
}

std::string ScriptedPeer::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ScriptedPeer::SetDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  doneChanged_.notify_all();
}

bool ScriptedPeer::WaitReadable(int fd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {shutdownRead_.get(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && fds[1].revents == 0;
  }
}

bool ScriptedPeer::ReadMore(int fd) {
  if (!WaitReadable(fd, -1)) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

void ScriptedPeer::Serve() {
  base::UniqueFd conn;
  if (listen_ && WaitReadable(listen_.get(), -1))
    conn.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) {
    SetDone();
    return;
  }
  int one = 1;
  // Only speed depends on it: replies are small and each waits for the client's next command.
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool open = true;
  for (const Step& step : script_) {
    if (!open) break;
    switch (step.kind) {
      case Step::kSend:
        open = ::send(conn.get(), step.text.data(), step.text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(step.text.size());
        break;
      case Step::kLine:
      case Step::kUntil: {
        const std::string marker = step.kind == Step::kLine ? "\n" : step.text;
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t at = received_.find(marker, consumed_);
            if (at != std::string::npos) {
              consumed_ = at + marker.size();
              break;
            }
          }
          if (!ReadMore(conn.get())) {
            open = false;
            break;
          }
        }
        break;
      }
      case Step::kPause: {
        // Ends early only when the peer is being destroyed.
        pollfd stop{shutdownRead_.get(), POLLIN, 0};
        if (::poll(&stop, 1, step.ms) > 0) open = false;
        break;
      }
      case Step::kCall:
        step.action();
        break;
      case Step::kClose:
        conn.reset();
        open = false;
        break;
      case Step::kHold:
        while (ReadMore(conn.get())) {
        }
        break;
    }
  }
  if (conn) {
    // Record whatever the client still sends until it closes (or the peer is destroyed).
    (void)::shutdown(conn.get(), SHUT_WR);  // a client already gone makes this fail harmlessly
    while (ReadMore(conn.get())) {
    }
  }
  SetDone();
}

}  // namespace merrowtide::testing
