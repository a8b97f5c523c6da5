#include "platform/service/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace merrowtide::service {

namespace {

// Fills addr from "@name" (abstract) or a path; returns the address length, 0 when unusable.
socklen_t MakeAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr->sun_path) return 0;
  std::memcpy(addr->sun_path, name.data(), name.size());
  if (name[0] == '@') addr->sun_path[0] = '\0';
  else if (name[0] != '/') return 0;
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

}  // namespace

bool NotifyServiceManager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(name, &addr);
  if (len == 0) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

bool NotifySocket::Open(std::string* error) {
  m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!m_fd) {
    if (error) *error = std::string("notify socket: ") + std::strerror(errno);
    return false;
  }
  int on = 1;
  if (::setsockopt(m_fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    if (error) *error = std::string("notify socket credentials: ") + std::strerror(errno);
    return false;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = "@merrowtide-notify-" + std::to_string(::getpid()) + "-" +
                       std::to_string(random()) + std::to_string(random());
    sockaddr_un addr;
    socklen_t len = MakeAddress(name, &addr);
    if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      m_address = name;
      return true;
    }
    if (errno != EADDRINUSE) break;
  }
  if (error) *error = std::string("notify socket bind: ") + std::strerror(errno);
  return false;
}

NotifySocket::Received NotifySocket::Receive(pid_t pid, int timeoutMs, std::string* text,
                                             int watchFd) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    char buf[4096];
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(m_fd.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
      if (cred != nullptr && cred->pid == pid) {
        text->assign(buf, static_cast<size_t>(n));
        return Received::Message;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::TimedOut;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Received::TimedOut;
    pollfd p[2] = {{m_fd.get(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    int ready = ::poll(p, watchFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    // A datagram wins over the watched descriptor: a service may say READY=1 and end at once.
    if (ready > 0 && (p[0].revents & POLLIN) == 0 && watchFd >= 0 && p[1].revents != 0)
      return Received::Watched;
  }
}

}  // namespace merrowtide::service
