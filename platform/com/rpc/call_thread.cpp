#include "platform/com/rpc/call_thread.h"

#include <syslog.h>

#include <exception>

namespace merrowtide::com::rpc {

namespace {
void RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    // Object code that throws must not take the server down with it.
    syslog(LOG_ERR, "object layer: a call raised an exception: %s", e.what());
  } catch (...) {
    syslog(LOG_ERR, "object layer: a call raised an exception");
  }
}
}  // namespace

CallThread& CallThread::Get() {
  // Never destroyed: calls may still arrive while the process exits.
  static CallThread* t = new CallThread;
  return *t;
}

CallThread::CallThread() {
  std::thread t([this] { Run(); });
  thread_id_ = t.get_id();
  t.detach();
}

void CallThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void CallThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return !tasks_.empty(); });
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    RunTask(task);
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

void CallThread::WaitRunning(const bool* done) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!*done) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      RunTask(task);
      task = nullptr;
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

}  // namespace merrowtide::com::rpc
