#include "listserver/list_server_app.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "datastore/settings.h"
#include "foundation/app/main_frame.h"
#include "interfaces/merrowtide_lib.h"
#include "listserver/confirm_store.h"
#include "listserver/database_proxy.h"
#include "listserver/list_refresh.h"
#include "listserver/server_status.h"
#include "listserver/worker_threads.h"
#include "platform/com/hresult.h"

CListSettings g_Settings;
StartupFaultHook g_pfnStartupFault = nullptr;
DWORD g_dwStatisticsSaveMs = 300000;

namespace {

constexpr DWORD kStopAllWaitMs = 60000;
// FormatMessage's buffer in the original: the text of an HRESULT is cut to this.
constexpr size_t kSystemTextMax = 256;

bool SaveStatisticsTimer(void*) {
  SaveAllStatistics();
  return true;
}

// The database types as the start-up line names them; the two engines of this platform follow
// the five of the original.
const char* DatabaseTypeName(int type) {
  switch (type) {
    case CDatabaseManager::dbUnknown: return "Unknown";
    case CDatabaseManager::dbAccess: return "Access";
    case CDatabaseManager::dbFoxPro: return "FoxPro";
    case CDatabaseManager::dbVisualFoxPro: return "Visual FoxPro";
    case CDatabaseManager::dbSQLServer: return "SQL";
    case CDatabaseManager::dbSQLite: return "SQLite";
    case CDatabaseManager::dbPostgreSQL: return "PostgreSQL";
    default: return nullptr;
  }
}

}  // namespace

const char* EventText(uint32_t eventId) {
  switch (eventId) {
    case MSG_WINSOCK_INIT_FAILED: return "Windows sockets initialization failed.";
    case MSG_STATISTICS_INIT_FAILED: return "Unable to initialize statistics handler.";
    case MSG_CONTROL_HANDLER_FAILED: return "Unable to start Control Message Handler.  Service Halted.";
    case MSG_LIST_MESSAGE_HANDLER_FAILED: return "Unable to start List Message Handler.  Service Halted.";
    case MSG_LIST_SEND_HANDLER_FAILED: return "Unable to start List Send Handler.  Service Halted.";
    case MSG_MAINTENANCE_HANDLER_FAILED: return "Unable to start maintenance handler.  Service Halted.";
    default: return "";
  }
}

CListServerApp::CListServerApp()
    : CComServerApp({kListServerAppIdName, kListServerExeKey}, kListServerAppId,
                    {ServerStatusObjectMapEntry()}),
      m_hServerUpMutex("Merrowtide.ServerUpMutex"),
      m_eventSource(g_pszServiceName) {}

CListServerApp::~CListServerApp() {
  m_runtime.CloseThreads();
  // Threads given up on may still wait on the stop signal: the process ends before it goes.
  EndProcessIfThreadsAbandoned(1);
}

bool CListServerApp::PreWinMain(int argc, char** argv) {
  // A second instance ends here, before its command line is read, and changes nothing.
  if (!m_hServerUpMutex.TryAcquire()) {
    m_nProgramExitCode = 0;
    return false;
  }
  return CComServerApp::PreWinMain(argc, argv);
}

bool CListServerApp::OnServiceStart() {
  std::error_code ec;
  std::filesystem::current_path(g_Settings.GetSMTPLocalStorage(), ec);
  return true;  // a missing directory is made by start-up; the working directory is not used
}

void CListServerApp::StartFailed(uint32_t eventId, int exitCode) {
  m_runtime.RequestShutdown();
  ReportEventError(eventId, EventText(eventId));
  m_nExitCode = exitCode;
}

bool CListServerApp::InitInstance() {
  // 1. The object server: the class object of ServerStatus, and with it the object itself.
  if (Fails(StartupStep::Com) || !CComServerApp::InitInstance()) return false;

  // 2. The storage directory, which also holds the log. Its result is not checked: an existing
  //    directory is no failure, and a missing one shows in the log's own report.
  std::string storage = g_Settings.GetSMTPLocalStorage();
  if (storage.size() > 1 && (storage.back() == '/' || storage.back() == '\\')) storage.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(storage, ec);
  SetLogFileName("merrowtide.log");
  SetLogDirectory(storage);

  // 3.
  m_nExitCode = kExitNone;

  // 4. Sockets need no set-up here; a write to a peer that has gone must fail, not kill us.
  if (Fails(StartupStep::Sockets) || ::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    StartFailed(MSG_WINSOCK_INIT_FAILED, kExitSockets);
    return false;
  }

  // 5.-8.
  WriteLogLine("Starting Korvane Merrowtide 2.2");
  if (Fails(StartupStep::Database) || !g_DatabaseManager.Open()) {
    WriteLogLine("Unable to open database.  Driver is not configured, or username or password is invalid");
    return false;
  }
  if (const char* type = DatabaseTypeName(g_DatabaseManager.GetDatabaseType()))
    Log("Merrowtide is using database type: %s", type);
  m_bDatabaseOpened = true;

  // 10. The shutdown event: the runtime's stop signal, made with the application.

  // 11. The status window, the target of the workers' database calls.
  auto frame = std::make_unique<CMainFrame>(this);
  CMainFrame* window = frame.get();
  m_pMainWnd = std::move(frame);
  if (Fails(StartupStep::StatusWindow) || !window->Initialize()) return false;

  // 12. Requests still waiting for their confirmation; without a file none are. A save cut off
  //     by a kill left its temporary copy (live codes): no save runs yet, so each is stale.
  (void)CConfirmationStore::RemoveStaleCopies();
  (void)g_ConfirmationStore.Load();

  // 13.
  m_databaseProxy = std::make_unique<CDatabaseProxy>(GetMainLoop());
  g_pDatabaseProxy = m_databaseProxy.get();

  // 14.
  HRESULT hr = Fails(StartupStep::Statistics) ? E_FAIL : CreateStatusObject();
  if (FAILED(hr)) {
    std::string text = merrowtide::com::HResultText(hr);
    if (text.size() > kSystemTextMax) text.resize(kSystemTextMax);
    while (!text.empty() && static_cast<unsigned char>(text.back()) < ' ') text.pop_back();
    if (!text.empty())
      Log("Unable to create instance of status object: %s", text.c_str());
    else
      Log("Unable to create instance of status object (0x%08x).", static_cast<unsigned>(hr));
    StartFailed(MSG_STATISTICS_INIT_FAILED, kExitStatistics);
    return false;
  }
  // The counters are written now and then, whatever the clients hold.
  m_saveTimer = m_runtime.Timers().AddTimer(&SaveStatisticsTimer, g_dwStatisticsSaveMs, nullptr,
                                            "Statistics saver");

  // 15.
  RefreshListCache();

  // 16.
  struct Starter {
    StartupStep step;
    BOOL (*start)(ListServerRuntime& runtime);
    uint32_t eventId;
    int exitCode;
  };
  static const Starter kStarters[] = {
      {StartupStep::ControlThread, &StartControlThread, MSG_CONTROL_HANDLER_FAILED, kExitControlThread},
      {StartupStep::ListPopProcessor, &StartListPopProcessor, MSG_LIST_MESSAGE_HANDLER_FAILED,
       kExitListPopProcessor},
      {StartupStep::ListSendProcessor, &StartListSendProcessor, MSG_LIST_SEND_HANDLER_FAILED,
       kExitListSendProcessor},
      {StartupStep::MaintenanceThread, &StartMaintenanceThread, MSG_MAINTENANCE_HANDLER_FAILED,
       kExitMaintenanceThread},
  };
  for (const Starter& s : kStarters) {
    if (Fails(s.step) || !s.start(m_runtime)) {
      StartFailed(s.eventId, s.exitCode);
      return false;
    }
  }
  return true;
}

int CListServerApp::ExitInstance() {
  // Each step copes with what start-up did not reach.
  m_runtime.RequestShutdown();
  (void)m_runtime.Threads().StopAll(kStopAllWaitMs);  // stragglers are logged by the registry
  if (m_saveTimer != 0) {
    m_runtime.Timers().CancelTimerAndWait(m_saveTimer);
    m_saveTimer = 0;
  }
  SaveAllStatistics();
  ReleaseStatusObject();
  g_pDatabaseProxy = nullptr;
  m_databaseProxy.reset();
  if (m_bDatabaseOpened) WriteLogLine("Stopping Korvane Merrowtide");
  int base = CComServerApp::ExitInstance();
  CloseStatistics();
  return m_nExitCode != kExitNone ? m_nExitCode : base;
}
