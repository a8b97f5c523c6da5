/*
 * Ties timer queue, thread registry and stop signal into one lifetime.
 */
#include "listserver/runtime.h"

// m_timers is declared before m_threads, so the queue exists when the registry takes it.
ListServerRuntime::ListServerRuntime()
    : m_timers(std::make_unique<CTimerQueue>()), m_threads(std::make_unique<CThreadRegistry>(*m_timers)) {
  m_threads->SetStopEvent(&m_stop);
}

ListServerRuntime::~ListServerRuntime() { CloseThreads(); }

void ListServerRuntime::CloseThreads() {
  // The registry's scavenger runs on the timer queue: the registry goes first.
  m_threads.reset();
  // Null on a second call, as when the destructor follows an explicit CloseThreads.
  if (m_timers != nullptr) m_timers->Stop();
  m_timers.reset();
}

std::string GetControlAddress() {
  return g_Settings.GetControlUserName() + "@" + g_Settings.GetControlDomainName();
}

DWORD GetMaxMessageSize() { return 0x200000; }

std::string LoadYesNoString(BOOL value) { return value ? "Yes" : "No"; }
