// CListServerApp: the list server program "merrowtide" on the service base. It guards against a
// second instance, brings the system up in a fixed order (object server, storage directory,
// sockets, "Starting" log line, database, status window, pending confirmations, database proxy,
// statistics object, list cache, the four workers; the shutdown event is the runtime's, there
// from the start) and takes it down again in ExitInstance, which is safe after a failure at any
// of those steps.
//
// Exit status: a start-up step that fails leaves its code (-1 the object server, 103 sockets,
// 104 statistics object, 105..108 the four workers); without one the framework's code is used,
// which is never 0 after a failed start (a database that cannot be opened ends with 1, so the
// service manager records a failure, not a clean stop).
//
// Ownership: the application owns what it sets up for the workers, the runtime it hands them
// (runtime.h: stop signal, intervals, thread registry, timer queue) and the database proxy that
// g_pDatabaseProxy names while it lives (from start-up step 13 to ExitInstance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/app/com_server_app.h"
#include "listserver/database_proxy.h"
#include "listserver/runtime.h"
#include "platform/sync/single_instance.h"

// Error events of start-up, with the texts of their message-table entries.
constexpr uint32_t MSG_WINSOCK_INIT_FAILED = 0xC0000BBA;
constexpr uint32_t MSG_STATISTICS_INIT_FAILED = 0xC0000BBB;
constexpr uint32_t MSG_CONTROL_HANDLER_FAILED = 0xC0000BBC;
constexpr uint32_t MSG_LIST_MESSAGE_HANDLER_FAILED = 0xC0000BBD;
constexpr uint32_t MSG_LIST_SEND_HANDLER_FAILED = 0xC0000BBE;
// Left open by the original message table; the next free entry.
constexpr uint32_t MSG_MAINTENANCE_HANDLER_FAILED = 0xC0000BBF;
const char* EventText(uint32_t eventId);

// Exit codes of start-up.
constexpr int kExitComFailed = -1;
constexpr int kExitNone = 100;
constexpr int kExitSockets = 103;
constexpr int kExitStatistics = 104;
constexpr int kExitControlThread = 105;
constexpr int kExitListPopProcessor = 106;
constexpr int kExitListSendProcessor = 107;
constexpr int kExitMaintenanceThread = 108;

// The steps of start-up that can fail, for the program's start-up fault seam (tests only: the
// delivered program never sets it).
enum class StartupStep {
  Com,
  Sockets,
  Database,
  StatusWindow,
  Statistics,
  ControlThread,
  ListPopProcessor,
  ListSendProcessor,
  MaintenanceThread,
};
// Returns true when step is to fail. Null in the delivered program.
using StartupFaultHook = bool (*)(StartupStep step);
extern StartupFaultHook g_pfnStartupFault;

// How often the counters are saved whatever the clients hold (tests may shorten it).
extern DWORD g_dwStatisticsSaveMs;

class CListServerApp : public CComServerApp {
 public:
  CListServerApp();
  ~CListServerApp() override;

  bool PreWinMain(int argc, char** argv) override;
  bool OnServiceStart() override;
  bool InitInstance() override;
  int ExitInstance() override;

  // What the workers are handed; a test program may shorten its intervals before WinMain.
  ListServerRuntime& Runtime() { return m_runtime; }

  int m_nExitCode = kExitComFailed;
  bool m_bDatabaseOpened = false;

 private:
  bool Fails(StartupStep step) const { return g_pfnStartupFault != nullptr && g_pfnStartupFault(step); }
  void StartFailed(uint32_t eventId, int exitCode);

  merrowtide::SingleInstanceLock m_hServerUpMutex;
  CEventLogSource m_eventSource;
  UINT m_saveTimer = 0;
  std::unique_ptr<CDatabaseProxy> m_databaseProxy;
  // Last: it goes first, before the members above.
  ListServerRuntime m_runtime;
};
