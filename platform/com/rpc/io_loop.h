// The call thread: one thread per process that reads and writes every object-protocol socket
// (listening and connected), checks the connections' deadlines a few times a second, and runs
// the work they hand it (incoming calls, releases of references, disconnect notices) one task at
// a time in arrival order. Sockets are read between tasks, never during one, so object code never
// runs inside a read.
//
// A wait for a reply made on this thread keeps the loop going (PumpUntil), so incoming calls are
// still served meanwhile and a call that leads to a call back into this process cannot deadlock.
// Any thread may write to a socket directly; output that does not fit is queued here.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/unique_fd.h"

namespace merrowtide::com::rpc {

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // events: EPOLLIN/EPOLLOUT/EPOLLHUP/EPOLLERR bits. Runs on the loop thread.
  virtual void OnEvents(uint32_t events) = 0;
  // Called periodically on the loop thread.
  virtual void OnTick(std::chrono::steady_clock::time_point now) = 0;
};

class IoLoop {
 public:
  static IoLoop& Get();

  // Starts watching fd (level-triggered input; output when asked); the handler owns fd. Any
  // thread. False (errno set) when fd cannot be watched.
  [[nodiscard]] bool Add(int fd, std::shared_ptr<IoHandler> handler);
  // Input and output interest. Any thread.
  void SetInterest(int fd, bool in, bool out);
  // Stops watching fd; its owner closes it afterwards (never before: the number would be free
  // for a new descriptor while still watched). Loop thread only.
  void Remove(int fd);
  // Runs task on the loop thread after what is already queued. Any thread.
  void Post(std::function<void()> task);
  [[nodiscard]] bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }
  // Loop thread only: keeps the loop running until *done is true.
  void PumpUntil(const bool* done);

 private:
  IoLoop();
  void Run();
  void Iterate(bool mayBlock);
  [[nodiscard]] bool RunOneTask();

  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // eventfd that interrupts epoll_wait for posted work
  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<IoHandler>> handlers_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id thread_id_;
  std::chrono::steady_clock::time_point nextTick_;
};

}  // namespace merrowtide::com::rpc
