#include "platform/com/rpc/io_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace merrowtide::com::rpc {

namespace {
// Deadlines (a silent peer, a stalled frame or write) are checked this often.
constexpr int kTickMillis = 100;
}  // namespace

IoLoop& IoLoop::Get() {
  // Never destroyed: connections may still be served while the process exits.
  static IoLoop* loop = new IoLoop;
  return *loop;
}

IoLoop::IoLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    syslog(LOG_ERR, "object layer: cannot create the I/O loop: %s", std::strerror(errno));
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  std::thread t([this] { Run(); });
  thread_id_ = t.get_id();
  t.detach();
}

bool IoLoop::Add(int fd, std::shared_ptr<IoHandler> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[fd] = std::move(handler);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    handlers_.erase(fd);
    return false;
  }
  return true;
}

void IoLoop::WantWrite(int fd, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? uint32_t{EPOLLOUT} : 0u);
  ev.data.fd = fd;
  (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);  // fails only once the fd is being removed
}

void IoLoop::RemoveAndClose(int fd) {
  std::shared_ptr<IoHandler> h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(fd);
    if (it != handlers_.end()) {
      h = std::move(it->second);
      handlers_.erase(it);
    }
  }
  (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);  // close() would drop it anyway
  if (::close(fd) != 0)
    syslog(LOG_WARNING, "object layer: close(%d): %s", fd, std::strerror(errno));
}

void IoLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);  // a full counter still wakes the loop
}

void IoLoop::Run() {
  std::vector<epoll_event> events(256);
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kTickMillis);
    if (n < 0 && errno != EINTR) {
      syslog(LOG_ERR, "object layer: epoll_wait: %s", std::strerror(errno));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
        continue;
      }
      std::shared_ptr<IoHandler> h;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(fd);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) h->OnEvents(events[i].events);
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      nextTick = now + std::chrono::milliseconds(kTickMillis);
      std::vector<std::shared_ptr<IoHandler>> all;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        all.reserve(handlers_.size());
        for (auto& [fd, h] : handlers_) all.push_back(h);
      }
      for (auto& h : all) h->OnTick(now);
    }
  }
}

}  // namespace merrowtide::com::rpc
