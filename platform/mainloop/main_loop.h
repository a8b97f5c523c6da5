// The program's main loop: the thread that owned the status window and ran the calls other
// threads sent to it.
//
// Post(fn) queues a call; Send(fn) runs a call on the loop thread and hands its result back. Send
// from the loop thread itself runs the call at once, so it can never wait on itself. Calls run one
// at a time, in the order they were queued.
//
// Two implementations behind this interface: a plain loop (PlainMainLoop, below) for services and
// programs without a display, and Qt's event loop (qt_main_loop.h) for a program run interactively
// with a display.
//
// Life of a loop: calls may be queued from its construction on; they run once Run() is under way.
// Quit(code) ends Run() after the calls queued before it; a Quit before Run() is kept, and Run()
// then returns as soon as it has run what came before. When Run() has returned the loop has ended:
// calls still queued are dropped, and a Send whose call never ran returns a value-initialised
// result (like a message sent to a window that is gone). A worker blocked in Send when the loop
// ends is released at once, so shutdown never waits on it.
//
// An exception thrown by a sent call is passed back to the sender; one thrown by a posted call is
// written to stderr and dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace merrowtide::mainloop {

class MainLoop {
 public:
  virtual ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // True on the thread that created the loop (the only thread that may call Run).
  bool IsLoopThread() const { return std::this_thread::get_id() == m_loopThread; }

  // Queues fn. False (fn dropped) when the loop has ended.
  bool Post(std::function<void()> fn);

  // Runs fn on the loop thread and returns its result; see the header comment.
  template <class F>
  std::invoke_result_t<F&> Send(F&& fn);

  // Runs the loop until Quit; returns the code given to Quit. Only on the loop thread, once.
  int Run();

  // Ends Run with code after the calls queued before. Any thread.
  void Quit(int code);

  bool IsRunning() const;
  bool HasEnded() const;
  // Calls (and a Quit) queued and not yet run.
  size_t Pending() const;

 protected:
  MainLoop();

  // Blocks until the loop is told to end, running DrainQueue whenever Wake was called; returns the
  // loop's exit code.
  virtual int Exec() = 0;
  // Makes the loop thread call DrainQueue soon. Any thread; called under the queue's lock, so it
  // must not call back into the loop.
  virtual void Wake() = 0;
  // Ends Exec with code; called on the loop thread from inside DrainQueue.
  virtual void ExitExec(int code) = 0;

  // Runs queued calls until the queue is empty or a Quit was reached. Loop thread only.
  void DrainQueue();
  // For plain loops: waits until there is something to drain.
  void WaitForWork();
  bool QuitReached() const;
  // Ends the loop for good and drops what is queued. Derived destructors call it first, so that
  // no other thread reaches a half-destroyed loop.
  void EndLoop();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> drop;  // tells a waiting sender that run will never be called
    bool quit = false;
    int code = 0;
  };
  bool Enqueue(Task task);
  void DropAll();

  const std::thread::id m_loopThread;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Task> m_queue;
  bool m_running = false;
  bool m_ended = false;
  bool m_quitReached = false;
};

// The plain loop: a queue and a condition variable.
class PlainMainLoop final : public MainLoop {
 public:
  PlainMainLoop() = default;
  ~PlainMainLoop() override;

 protected:
  int Exec() override;
  void Wake() override;
  void ExitExec(int code) override;

 private:
  int m_exitCode = 0;
};

template <class F>
std::invoke_result_t<F&> MainLoop::Send(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (IsLoopThread()) return fn();

  struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  };
  auto reply = std::make_shared<Reply>();
  auto finish = [reply](auto&& store) {
    std::lock_guard<std::mutex> lock(reply->mutex);
    store();
    reply->done = true;
    reply->cv.notify_all();
  };
  Task task;
  // fn is used by reference: this frame waits below until the call has run or been dropped.
  task.run = [&fn, reply, finish] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        finish([&] { reply->value = true; });
      } else {
        R result = fn();
        finish([&] { reply->value.emplace(std::move(result)); });
      }
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      finish([&] { reply->error = error; });
    }
  };
  task.drop = [finish] { finish([] {}); };
  if (!Enqueue(std::move(task))) {
    if constexpr (std::is_void_v<R>) return;
    else return R{};
  }
  std::unique_lock<std::mutex> lock(reply->mutex);
  reply->cv.wait(lock, [&] { return reply->done; });
  if (reply->error) std::rethrow_exception(reply->error);
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    if (reply->value) return std::move(*reply->value);
    return R{};
  }
}

}  // namespace merrowtide::mainloop
