#include "foundation/app/service_app.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/mainloop/qt_main_loop.h"
#include "platform/service/notify.h"
#include "platform/service/stop_control.h"

namespace service = merrowtide::service;

merrowtide::NamedEvent g_hServiceShutdownEvent;

namespace {

CServiceApp* g_pApp = nullptr;

std::mutex g_statusMutex;
SERVICE_STATUS g_ServiceStatus = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP,
                                  0, 0, 0, 0};

// The arguments of WinMain, kept for the application run of the service.
int g_argc = 0;
char** g_argv = nullptr;

// A stop that arrives before the loop exists is kept here until the loop can take it.
std::mutex g_closeMutex;
bool g_closePending = false;
merrowtide::mainloop::MainLoop* g_closeLoop = nullptr;

void PostClose(merrowtide::mainloop::MainLoop* loop) {
  // Refused only by a loop that has ended, and with it its window: nothing is left to close.
  (void)loop->Post([] {
    CServiceApp* app = AfxGetApp();
    if (app == nullptr) return;
    if (app->m_pMainWnd != nullptr) {
      app->m_pMainWnd->DestroyWindow();
    } else if (app->GetMainLoop() != nullptr) {
      app->GetMainLoop()->Quit(0);
    }
  });
}

void AttachCloseLoop(merrowtide::mainloop::MainLoop* loop) {
  std::lock_guard<std::mutex> lock(g_closeMutex);
  g_closeLoop = loop;
  if (loop != nullptr && g_closePending) {
    g_closePending = false;
    PostClose(loop);
  }
}

// Tells the manager what the status says (the notify protocol stands for SetServiceStatus).
void ReportStatus(const SERVICE_STATUS& status) {
  std::string state;
  switch (status.dwCurrentState) {
    case SERVICE_START_PENDING: state = "STATUS=Starting"; break;
    case SERVICE_RUNNING: state = "READY=1\nSTATUS=Running"; break;
    case SERVICE_STOP_PENDING: state = "STOPPING=1\nSTATUS=Stopping"; break;
    case SERVICE_STOPPED:
      state = "STATUS=Stopped";
      if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        state += " with exit code " + std::to_string(static_cast<int32_t>(status.dwServiceSpecificExitCode));
      break;
    default: return;
  }
  (void)service::NotifyServiceManager(state);  // without a listener the status has no reader
}

void SetState(DWORD state) {
  SERVICE_STATUS copy;
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_ServiceStatus.dwCurrentState = state;
    copy = g_ServiceStatus;
  }
  ReportStatus(copy);
}

}  // namespace

std::string ModuleFilePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

SERVICE_STATUS ServiceStatus() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  return g_ServiceStatus;
}

std::string ServiceShutdownEventName() {
  std::string name = ModuleFilePath();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + ".ServiceShutdown";
}

CServiceApp* AfxGetApp() { return g_pApp; }

CServiceApp::CServiceApp(const char* appName) {
  if (g_pApp != nullptr) {
    std::fprintf(stderr, "a second application object\n");
    std::abort();
  }
  g_pApp = this;
  if (appName != nullptr) {
    m_pszAppName = appName;
  } else {
    m_pszAppName = std::filesystem::path(ModuleFilePath()).filename().string();
  }
}

CServiceApp::~CServiceApp() {
  // The window goes while AfxGetApp still names this application.
  m_pMainWnd.reset();
  if (g_pApp == this) g_pApp = nullptr;
}

bool CServiceApp::InitInstance() { return true; }

int CServiceApp::ExitInstance() { return m_bInitFailed ? 1 : m_nLoopResult; }

bool CServiceApp::OnServiceStart() { return true; }

std::unique_ptr<merrowtide::mainloop::MainLoop> CServiceApp::CreateMainLoop(int& argc,
                                                                           char** argv) {
  return merrowtide::mainloop::CreateMainLoop(!m_bService, argc, argv);
}

void CServiceApp::OnWindowDestroyed(merrowtide::app::MainWindow* window) {
  // Other windows of the program come and go; only the main window's end is the program's.
  if (window != nullptr && window == m_pMainWnd.get() && m_loop) m_loop->Quit(0);
}

void CServiceApp::CloseMainWindow() {
  std::lock_guard<std::mutex> lock(g_closeMutex);
  if (g_closeLoop != nullptr) PostClose(g_closeLoop);
  else g_closePending = true;
}

int CServiceApp::Run() {
  if (m_bService) SetState(SERVICE_RUNNING);
  m_nLoopResult = m_loop->Run();
  int result = ExitInstance();
  if (m_bService) SetState(SERVICE_STOP_PENDING);
  return result;
}

bool CServiceApp::PreWinMain(int argc, char** argv) {
  bool bService = false, bInteractive = false;
  if (QueryProcessType(g_pszServiceName, &bService, &bInteractive) == 0 && bService) {
    g_argc = argc;
    g_argv = argv;
    m_bService = true;
    ServiceMain(argc, argv);
    SERVICE_STATUS status = ServiceStatus();
    int result = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                     ? static_cast<int32_t>(status.dwServiceSpecificExitCode)
                     : static_cast<int32_t>(status.dwWin32ExitCode);
    m_nProgramExitCode = ExitStatusOf(result);
    return false;
  }
  return true;
}

DWORD QueryProcessType(const char* /*serviceName*/, bool* bService, bool* bInteractive) {
  // The manager that started us waits for the notify protocol: that is what makes a service.
  const char* notify = std::getenv("NOTIFY_SOCKET");
  *bService = notify != nullptr && *notify != '\0';
  *bInteractive = !*bService;
  return 0;
}

void ServiceCtrlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    g_hServiceShutdownEvent.Set();
    if (CServiceApp* app = AfxGetApp()) app->CloseMainWindow();
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_ServiceStatus.dwCurrentState = SERVICE_STOP_PENDING;
  }
  ReportStatus(ServiceStatus());
}

void ServiceMain(int /*argc*/, char** /*argv*/) {
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_ServiceStatus = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP,
                       0, 0, 0, 0};
  }
  std::string error;
  if (!service::SetControlHandler(ServiceCtrlHandler, &error)) {
    ShowMessageBox("Cannot take the stop control: " + error);
    // The service never ran: that must not read as a clean stop.
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_ServiceStatus.dwCurrentState = SERVICE_STOPPED;
    g_ServiceStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_ServiceStatus.dwServiceSpecificExitCode = 1;
    return;
  }
  ReportStatus(ServiceStatus());

  if (!g_hServiceShutdownEvent.Create(ServiceShutdownEventName(), &error)) {
    // Nothing waits on the name; the stop control still works without it.
    syslog(LOG_DAEMON | LOG_WARNING, "%s: %s", g_pszServiceName, error.c_str());
  }

  CServiceApp* app = AfxGetApp();
  int result = app->OnServiceStart() ? AfxWinMain(g_argc, g_argv) : -1;

  // The handler stays in place (a late signal finds a closed loop and does nothing), so the
  // event it sets must outlive it: only its name is withdrawn.
  g_hServiceShutdownEvent.Close();
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_ServiceStatus.dwCurrentState = SERVICE_STOPPED;
  if (result == 0) {
    g_ServiceStatus.dwWin32ExitCode = 0;
    g_ServiceStatus.dwServiceSpecificExitCode = 0;
  } else {
    g_ServiceStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_ServiceStatus.dwServiceSpecificExitCode = static_cast<DWORD>(result);
  }
  ReportStatus(g_ServiceStatus);
}

int AfxWinMain(int argc, char** argv) {
  CServiceApp* app = AfxGetApp();
  app->m_argc = argc;
  app->m_loop = app->CreateMainLoop(app->m_argc, argv);
  if (!app->m_bService) {
    // Interactively the stop signals close the main window, as closing it by hand would.
    std::string error;
    if (!service::SetControlHandler([](uint32_t) { AfxGetApp()->CloseMainWindow(); }, &error))
      std::fprintf(stderr, "%s: %s\n", app->m_pszAppName.c_str(), error.c_str());
  }
  AttachCloseLoop(app->m_loop.get());

  int result;
  if (!app->InitInstance()) {
    app->m_bInitFailed = true;
    if (app->m_pMainWnd != nullptr) app->m_pMainWnd->DestroyWindow();
    result = app->ExitInstance();
  } else {
    result = app->Run();
  }

  AttachCloseLoop(nullptr);
  // Fails only where setting the handler failed before: then there is no handler to take away.
  if (!app->m_bService) (void)service::SetControlHandler(nullptr);
  app->m_pMainWnd.reset();
  app->m_loop.reset();
  return result;
}

int WinMain(int argc, char** argv) {
  CServiceApp* app = AfxGetApp();
  if (app == nullptr) {
    std::fprintf(stderr, "no application object\n");
    return 1;
  }
  if (!app->PreWinMain(argc, argv)) return app->m_nProgramExitCode;
  return ExitStatusOf(AfxWinMain(argc, argv));
}

int ExitStatusOf(int result) {
  if (result >= 0 && result <= 255) return result;
  return 255;
}

void ShowMessageBox(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_pszServiceDisplayName, text.c_str());
  CServiceApp* app = AfxGetApp();
  // Without openlog: the process's syslog ident belongs to whoever set it.
  if (app != nullptr && app->IsService())
    syslog(LOG_DAEMON | LOG_ERR, "%s: %s", g_pszServiceName, text.c_str());
}
