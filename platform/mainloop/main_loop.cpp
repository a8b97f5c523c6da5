#include "platform/mainloop/main_loop.h"

#include <cstdio>

namespace merrowtide::mainloop {

MainLoop::MainLoop() : m_loopThread(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { EndLoop(); }

void MainLoop::EndLoop() {
  // A loop destroyed without having run still owes its senders an answer.
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
  }
  DropAll();
}

bool MainLoop::Post(std::function<void()> fn) {
  Task task;
  task.run = [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main loop: posted call failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main loop: posted call failed\n");
    }
  };
  return Enqueue(std::move(task));
}

void MainLoop::Quit(int code) {
  Task task;
  task.quit = true;
  task.code = code;
  (void)Enqueue(std::move(task));  // after the end there is nothing left to quit
}

bool MainLoop::Enqueue(Task task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return false;
    m_queue.push_back(std::move(task));
    // Under the lock, so that an ending loop (EndLoop) is never woken half-destroyed.
    Wake();
  }
  m_cv.notify_all();
  return true;
}

int MainLoop::Run() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsLoopThread() || m_running || m_ended) {
      std::fprintf(stderr, "main loop: Run called twice or off the loop thread\n");
      std::abort();
    }
    m_running = true;
    Wake();
  }
  int code = Exec();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_ended = true;
  }
  DropAll();
  return code;
}

void MainLoop::DropAll() {
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    left.swap(m_queue);
  }
  for (Task& task : left) {
    if (task.drop) task.drop();
  }
}

void MainLoop::DrainQueue() {
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_quitReached || m_queue.empty()) return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
      if (task.quit) m_quitReached = true;
    }
    if (task.quit) {
      ExitExec(task.code);
      return;
    }
    task.run();
  }
}

void MainLoop::WaitForWork() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_quitReached || !m_queue.empty(); });
}

bool MainLoop::QuitReached() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_quitReached;
}

bool MainLoop::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

size_t MainLoop::Pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool MainLoop::HasEnded() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

PlainMainLoop::~PlainMainLoop() { EndLoop(); }

int PlainMainLoop::Exec() {
  while (!QuitReached()) {
    WaitForWork();
    DrainQueue();
  }
  return m_exitCode;
}

void PlainMainLoop::Wake() {}

void PlainMainLoop::ExitExec(int code) { m_exitCode = code; }

}  // namespace merrowtide::mainloop
