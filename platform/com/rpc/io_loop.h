// The I/O thread: one epoll loop per process that reads and writes every object-protocol socket
// (listening and connected) and checks the connections' deadlines a few times a second. It never
// runs object code: complete incoming calls go to the call thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace merrowtide::com::rpc {

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // events: EPOLLIN/EPOLLOUT/EPOLLHUP/EPOLLERR bits. Runs on the I/O thread.
  virtual void OnEvents(uint32_t events) = 0;
  // Called periodically on the I/O thread.
  virtual void OnTick(std::chrono::steady_clock::time_point now) = 0;
};

class IoLoop {
 public:
  static IoLoop& Get();

  // Starts watching fd (level-triggered input; output when asked). Any thread.
  bool Add(int fd, std::shared_ptr<IoHandler> handler);
  // Output interest on or off. Any thread.
  void WantWrite(int fd, bool on);
  // Stops watching and closes fd. I/O thread only.
  void RemoveAndClose(int fd);
  // Runs fn on the I/O thread soon.
  void Post(std::function<void()> fn);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

 private:
  IoLoop();
  void Run();

  int epoll_ = -1;
  int wake_ = -1;  // eventfd that interrupts epoll_wait for posted work
  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<IoHandler>> handlers_;
  std::vector<std::function<void()>> posted_;
  std::thread::id thread_id_;
};

}  // namespace merrowtide::com::rpc
