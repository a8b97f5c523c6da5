/*
 * Starts threads through BeginThread and keeps a handle to each in a list guarded by m_cs. Start
 * wraps every body so that the new thread first installs the registry's stop event. Ended threads
 * leave the list through the periodic ScavengeHandles pass, if there is a timer queue, or through
 * StopAll, which closes the registry for good. The stop event must be set before StopAll, which
 * itself only waits.
 */
#include "foundation/runtime/thread_registry.h"

#include <chrono>

#include "foundation/runtime/log.h"

CThreadRegistry::CThreadRegistry(CTimerQueue& timerQueue) : m_pTimerQueue(&timerQueue) {
  m_scavengerId = m_pTimerQueue->AddTimer(&CThreadRegistry::ScavengeHandles, kScavengePeriodMs, this,
                                          "Thread handle scavenger");
}

CThreadRegistry::CThreadRegistry() : m_pTimerQueue(nullptr) {}

CThreadRegistry::~CThreadRegistry() { CancelScavenger(); }

void CThreadRegistry::CancelScavenger() {
  UINT id;
  {
    // Taking the id and zeroing it in one step makes a second call, such as the destructor's after
    // StopAll, do nothing. The lock is released before the wait because a scavenger pass needs it
    // to finish. Without a timer queue the id stays 0, so the null pointer is never used.
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    id = m_scavengerId;
    m_scavengerId = 0;
  }
  // Waiting for a scavenger pass in progress keeps it from touching entries (or this object)
  // after they are gone.
  if (id != 0) m_pTimerQueue->CancelTimerAndWait(id);
}

void CThreadRegistry::SetStopEvent(const merrowtide::Event* stopEvent) {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  m_pStopEvent = stopEvent;
}

ThreadHandle CThreadRegistry::StartThread(ThreadEntry entry, void* argument, unsigned initFlags,
                                          DWORD* threadId, const std::string& name) {
  // The result of a worker's body has no reader.
  return Start([entry, argument] { (void)entry(argument); }, initFlags, threadId, name);
}

ThreadHandle CThreadRegistry::StartThread(std::function<void()> body, const std::string& name) {
  return Start(std::move(body), 0, nullptr, name);
}

ThreadHandle CThreadRegistry::Start(std::function<void()> body, unsigned initFlags, DWORD* threadId,
                                    const std::string& name) {
  // Held from the m_bClosed check until the entry is added, so StopAll either finds the new thread
  // in the list or has already made this call return null.
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  if (m_bClosed) return nullptr;
  // Copied into the body, so a later SetStopEvent affects only threads started after it.
  const merrowtide::Event* stopEvent = m_pStopEvent;
  DWORD id = 0;
  ThreadHandle handle = BeginThread(
      [body = std::move(body), stopEvent] {
        merrowtide::SetThreadStopEvent(stopEvent);
        body();
      },
      initFlags, name, &id);
  if (!handle) return nullptr;
  m_entries.push_back(CThreadEntry{id, handle, name});
  if (threadId != nullptr) *threadId = id;
  return handle;
}

size_t CThreadRegistry::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  return m_entries.size();
}

bool CThreadRegistry::ScavengeHandles(void* registry) {
  auto* self = static_cast<CThreadRegistry*>(registry);
  for (size_t i = 0;; ) {
    // Taken anew for each entry, so StartThread is not held up for a whole pass; the size is
    // therefore checked again every time. After an erase the index stays, since the next entry has
    // moved into its place.
    std::lock_guard<std::recursive_mutex> lock(self->m_cs);
    if (i >= self->m_entries.size()) break;
    if (self->m_entries[i].handle->HasEnded())
      self->m_entries.erase(self->m_entries.begin() + static_cast<ptrdiff_t>(i));
    else
      ++i;
  }
  return true;
}

int CThreadRegistry::StopAll(DWORD timeoutMs) {
  CancelScavenger();
  {
    // A thread never resumed has not seen the stop event and never will: it ends unrun.
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    m_bClosed = true;
    for (CThreadEntry& entry : m_entries) (void)entry.handle->Cancel();  // false: it runs
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  size_t next = 0;
  for (;;) {
    ThreadHandle handle;
    {
      std::lock_guard<std::recursive_mutex> lock(m_cs);
      if (m_entries.empty()) return 0;
      // Checked before each slice, so the wait can overrun timeoutMs by about one slice of 100 ms.
      // With a timeout of 0 nothing is waited for.
      if (Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) break;
      if (next >= m_entries.size()) next = 0;
      handle = m_entries[next].handle;
    }
    // Waits without m_cs. With entries A, B and C, a slow A moves next to 1; if B then ends it is
    // erased and next stays 1, now C; a slow C makes next 2, which wraps to 0.
    if (!handle->Wait(kStopSliceMs)) {
      ++next;
      continue;
    }
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    // Searched by handle because the list was unlocked during the wait and the index may no longer
    // fit.
    for (size_t i = 0; i < m_entries.size(); ++i) {
      if (m_entries[i].handle == handle) {
        m_entries.erase(m_entries.begin() + static_cast<ptrdiff_t>(i));
        next = i;  // the entry after the ended one has moved into its place
        break;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> lock(m_cs);
  int abandoned = 0;
  for (CThreadEntry& entry : m_entries) {
    // Covers threads that ended after their last slice, and cancelled ones when the time ran out
    // first.
    if (entry.handle->HasEnded()) continue;
    Log("Thread \"%s\" (%u) did not stop within %u ms", entry.name.c_str(), entry.id, timeoutMs);
    entry.handle->MarkAbandoned();
    ++abandoned;
  }
  m_entries.clear();
  return abandoned;
}
