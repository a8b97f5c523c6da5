/*
 * Runs bodies on std::thread and tracks each one through a shared ThreadControl, whose mutex
 * guards its state flags once the thread runs and whose condition variable announces their
 * changes. BeginThread returns after Trampoline has recorded the thread id; a suspended thread
 * then waits for Resume or Cancel. CThread builds on this: Start launches ThreadEntry, which calls
 * Run, and Stop sets the stop event, waits for a limited time and otherwise marks the thread
 * abandoned. The process-wide count of abandoned threads decides whether shutdown ends in _exit.
 */
#include "foundation/runtime/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>

#include "foundation/runtime/log.h"

namespace {

std::atomic<int> g_abandonedThreads{0};

DWORD CurrentThreadId() { return static_cast<DWORD>(gettid()); }

}  // namespace

// ---- ThreadControl ----

ThreadControl::~ThreadControl() {
  if (!m_thread.joinable()) return;
  // The thread holds its own reference until it has ended, so the last reference is dropped
  // either by the thread itself or after it ended: a join never waits for a running body.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

void ThreadControl::Trampoline(std::shared_ptr<ThreadControl> self, std::function<void()> body,
                               bool suspended) {
  {
    std::unique_lock<std::mutex> lock(self->m_mutex);
    self->m_id = CurrentThreadId();
    self->m_started = true;
    self->m_cv.notify_all();
    if (suspended) {
      self->m_cv.wait(lock, [&] { return self->m_released || self->m_cancelled; });
      if (self->m_cancelled) return;  // Cancel already counted it as ended
    }
  }
  if (!self->m_name.empty()) {
    // The kernel keeps 15 characters of a thread name; longer names are cut.
    (void)pthread_setname_np(pthread_self(), self->m_name.substr(0, 15).c_str());  // cosmetic
  }
  body();
  // Must come before the end is announced: a waiter such as CThread::WaitForEnd may then let the
  // object that owns the event be destroyed.
  merrowtide::SetThreadStopEvent(nullptr);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->MarkEndedLocked();
}

// The caller holds m_mutex, as MarkAbandoned does while it adds to the count. A thread given up on
// therefore takes the count from 0 to 1 and back to 0 when it ends, and one that has already ended
// is never added.
void ThreadControl::MarkEndedLocked() {
  m_ended = true;
  if (m_abandoned) g_abandonedThreads.fetch_sub(1);
  m_cv.notify_all();
}

bool ThreadControl::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (timeoutMs == merrowtide::kInfinite) {
    m_cv.wait(lock, [this] { return m_ended; });
    return true;
  }
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
}

bool ThreadControl::HasEnded() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

void ThreadControl::Resume() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cancelled) return;
  m_released = true;
  m_cv.notify_all();
}

bool ThreadControl::Cancel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cancelled) return true;
  // A thread not created suspended counts as released from its start.
  if (m_released) return false;
  m_cancelled = true;
  MarkEndedLocked();
  return true;
}

void ThreadControl::MarkAbandoned() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ended || m_abandoned) return;
  m_abandoned = true;
  g_abandonedThreads.fetch_add(1);
}

ThreadHandle BeginThread(std::function<void()> body, unsigned flags, const std::string& name,
                         DWORD* threadId) {
  ThreadHandle control(new ThreadControl(name));
  // Set before the thread exists, so no lock is needed, and Cancel can tell from it that an
  // unsuspended thread is beyond cancelling.
  control->m_released = (flags & CREATE_SUSPENDED) == 0;
  try {
    control->m_thread =
        std::thread(&ThreadControl::Trampoline, control, std::move(body), (flags & CREATE_SUSPENDED) != 0);
  } catch (const std::system_error& e) {
    Log("Thread \"%s\" could not be started: %s", name.c_str(), e.what());
    return nullptr;
  }
  {
    // Trampoline sets m_id before m_started, and does so even for a suspended thread, so Id() is
    // valid from here on.
    std::unique_lock<std::mutex> lock(control->m_mutex);
    control->m_cv.wait(lock, [&] { return control->m_started; });
  }
  if (threadId != nullptr) *threadId = control->Id();
  return control;
}

int AbandonedThreadCount() { return g_abandonedThreads.load(); }

void EndProcessIfThreadsAbandoned(int exitCode) {
  int count = AbandonedThreadCount();
  if (count == 0) return;
  Log("%d thread(s) did not stop; ending the process with exit code %d", count, exitCode);
  // _exit does not flush stdio buffers, so they are written out here.
  fflush(nullptr);
  _exit(exitCode);
}

// ---- CThread ----

CThread::CThread(unsigned createFlags) : m_nCreateFlags(createFlags) {}

// After a successful Stop the handle is null and WaitForEnd returns at once. If Stop gave up,
// WaitForEnd waits without a limit, because the thread still uses this object.
CThread::~CThread() {
  Stop();
  WaitForEnd();
}

bool CThread::OnOwnThread() const { return m_hThread && m_hThread->Id() == CurrentThreadId(); }

ThreadHandle CThread::Start() {
  // The event is manual-reset and stays set after a Stop; without the reset a new Run would see
  // the old request at once.
  m_hStopEvent.Reset();
  if (m_hThread && !m_hThread->HasEnded()) {
    m_hThread->Resume();
    return m_hThread;
  }
  m_hThread.reset();
  m_hThread = BeginThread(&CThread::ThreadEntry, this, m_nCreateFlags, &m_dwThreadId);
  return m_hThread;
}

ThreadHandle CThread::BeginThread(unsigned (*entry)(void*), void* argument, unsigned flags,
                                  DWORD* threadId) {
  return ::BeginThread([entry, argument] { (void)entry(argument); }, flags, std::string(), threadId);
}

unsigned CThread::ThreadEntry(void* object) {
  auto* self = static_cast<CThread*>(object);
  merrowtide::SetThreadStopEvent(&self->m_hStopEvent);
  self->Run();
  return 0;
}

void CThread::SignalStop() { m_hStopEvent.Set(); }

void CThread::Stop() {
  // A thread that waited here for its own end could only time out.
  if (!m_hThread || OnOwnThread()) return;
  SignalStop();
  (void)m_hThread->Cancel();  // false: it runs, and the stop event asks it to end
  // A thread ended by Cancel already counts as ended, so this returns immediately; a running one
  // gets the full timeout, 1000 ms by default.
  if (m_hThread->Wait(m_dwStopTimeout)) {
    m_hThread.reset();
    return;
  }
  Log("Thread %u did not stop within %u ms", m_hThread->Id(), m_dwStopTimeout);
  m_hThread->MarkAbandoned();
}

bool CThread::IsRunning() const { return m_hThread && !m_hThread->HasEnded(); }

void CThread::WaitForEnd() {
  if (!m_hThread || OnOwnThread()) return;
  if (!m_hThread->Wait(0)) Log("Waiting for thread %u to end before its object goes", m_hThread->Id());
  m_hThread->Wait(merrowtide::kInfinite);
  m_hThread.reset();
}
