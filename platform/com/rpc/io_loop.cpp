#include "platform/com/rpc/io_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace merrowtide::com::rpc {

namespace {
// Deadlines (a silent peer, a stalled frame or write) are checked this often.
constexpr int kTickMillis = 100;
constexpr int kMaxEvents = 256;
}  // namespace

IoLoop& IoLoop::Get() {
  // Never destroyed: connections may still be served while the process exits.
  static IoLoop* loop = new IoLoop;
  return *loop;
}

IoLoop::IoLoop() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_ || !wake_) {
    syslog(LOG_ERR, "object layer: cannot create the I/O loop: %s", std::strerror(errno));
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.get();
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  nextTick_ = std::chrono::steady_clock::now();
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
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    handlers_.erase(fd);
    return false;
  }
  return true;
}

void IoLoop::SetInterest(int fd, bool in, bool out) {
  epoll_event ev{};
  ev.events = (in ? uint32_t{EPOLLIN | EPOLLRDHUP} : 0u) | (out ? uint32_t{EPOLLOUT} : 0u);
  ev.data.fd = fd;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);  // fails only once the fd is being removed
}

void IoLoop::Remove(int fd) {
  std::shared_ptr<IoHandler> h;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(fd);
    if (it != handlers_.end()) {
      h = std::move(it->second);
      handlers_.erase(it);
    }
  }
  // The owner's close that follows would drop it anyway.
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void IoLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  if (!IsCurrent()) {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);  // a full counter still wakes the loop
  }
}

bool IoLoop::RunOneTask() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  try {
    task();
  } catch (const std::exception& e) {
    // Object code that throws must not take the process's calls down with it.
    syslog(LOG_ERR, "object layer: a call raised an exception: %s", e.what());
  } catch (...) {
    syslog(LOG_ERR, "object layer: a call raised an exception");
  }
  return true;
}

void IoLoop::Iterate(bool mayBlock) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = !tasks_.empty();
  }
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epoll_.get(), events, kMaxEvents, pending || !mayBlock ? 0 : kTickMillis);
  if (n < 0 && errno != EINTR) syslog(LOG_ERR, "object layer: epoll_wait: %s", std::strerror(errno));
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == wake_.get()) {
      uint64_t v;
      (void)!read(wake_.get(), &v, sizeof v);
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
  // One task per turn when sockets are busy keeps reads (replies that waits need) flowing;
  // all of them when the sockets are quiet.
  if (n > 0) (void)RunOneTask();
  else
    while (RunOneTask()) {
    }
  auto now = std::chrono::steady_clock::now();
  if (now >= nextTick_) {
    nextTick_ = now + std::chrono::milliseconds(kTickMillis);
    std::vector<std::shared_ptr<IoHandler>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.reserve(handlers_.size());
      for (auto& [fd, h] : handlers_) all.push_back(h);
    }
    for (auto& h : all) h->OnTick(now);
  }
}

void IoLoop::Run() {
  for (;;) Iterate(true);
}

void IoLoop::PumpUntil(const bool* done) {
  while (!*done) Iterate(true);
}

}  // namespace merrowtide::com::rpc
