/*
 * Plays a script against one client on a background thread. The constructor opens the listening
 * socket and starts Serve, which accepts a connection, walks the steps and then drains the client.
 * Received bytes are shared under m_mutex; m_shutdown cuts polls and pauses short, and m_done
 * tells WaitDone that Serve has finished.
 */
#include "foundation/tests/scripted_peer.h"

#include "foundation/tests/peers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : m_script(std::move(script)) {
  m_listen = peers::ListenOnLoopback(4, &m_port);
  m_thread = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  m_shutdown.Set();
  m_thread.join();
  // The thread polls this socket, so it is closed only after the join.
  close(m_listen);
}

bool ScriptedPeer::WaitDone(int timeoutMs) { return m_done.Wait(static_cast<uint32_t>(timeoutMs)); }

std::string ScriptedPeer::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

bool ScriptedPeer::ReadMore(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {m_shutdown.Fd(), POLLIN, 0}};
  if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.append(buf, static_cast<size_t>(n));
  return true;
}

void ScriptedPeer::Serve() {
  pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_shutdown.Fd(), POLLIN, 0}};
  if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
    m_done.Set();
    return;
  }
  int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool open = true;
  for (const Step& step : m_script) {
    if (!open) break;
    switch (step.kind) {
      case Step::kSend:
        // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE that ends
        // the test program.
        open = send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(step.text.size());
        break;
      case Step::kLine:
      case Step::kUntil: {
        std::string marker = step.kind == Step::kLine ? "\n" : step.text;
        for (;;) {
          {
            // The search starts after the last match, so input that came early serves later steps:
            // with "HELO h\r\nQUIT\r\n" in one read, two line steps move m_consumed to 8, then 14.
            // The lock must be gone before ReadMore, which takes it itself.
            std::lock_guard<std::mutex> lock(m_mutex);
            size_t at = m_received.find(marker, m_consumed);
            if (at != std::string::npos) {
              m_consumed = at + marker.size();
              break;
            }
          }
          if (!ReadMore(fd)) {
            open = false;
            break;
          }
        }
        break;
      }
      case Step::kPause:
        m_shutdown.Wait(static_cast<uint32_t>(step.ms));
        break;
      case Step::kClose:
        close(fd);
        fd = -1;
        open = false;
        break;
      case Step::kHold:
        while (ReadMore(fd)) {
        }
        break;
    }
  }
  if (fd >= 0) {
    // Record whatever the client still sends until it closes (or we are told to go).
    shutdown(fd, SHUT_WR);
    while (ReadMore(fd)) {
    }
    close(fd);
  }
  // Set last, so that once WaitDone returns true, Received gives the complete record.
  m_done.Set();
}
