// The call thread: incoming calls from other processes, the release of references they held and
// disconnect notices all run here, one at a time and in arrival order. A wait for a reply made on
// this thread keeps running incoming calls meanwhile, so a call that leads to a call back into
// this process cannot deadlock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace merrowtide::com::rpc {

class CallThread {
 public:
  static CallThread& Get();

  void Post(std::function<void()> task);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

  // Waits until *done becomes true under the call thread's mutex, running queued tasks meanwhile.
  // Only on the call thread.
  void WaitRunning(const bool* done);

  std::mutex& mutex() { return mutex_; }
  std::condition_variable& cv() { return cv_; }

 private:
  CallThread();
  void Run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id thread_id_;
};

}  // namespace merrowtide::com::rpc
