// CServiceApp: the frame of a service program. One executable runs as a service (under systemd or
// the direct backend), as an interactive program, and as an object server; see com_server_app.h
// for the command line and the object server.
//
// Life of the program (what the Windows entry, the service entry and the application framework
// did):
//   main -> WinMain -> PreWinMain (single instance and command line, in the derived classes)
//     as a service: ServiceMain -> OnServiceStart -> AfxWinMain
//     interactively: AfxWinMain
//   AfxWinMain: main loop -> InitInstance -> Run (the loop; ExitInstance at its end), or
//               ExitInstance at once when InitInstance failed.
//
// A process is a service when a manager waits for its status reports ($NOTIFY_SOCKET is set:
// systemd for our Type=notify units, or the direct backend). A service reports READY=1 when its
// loop starts and STOPPING=1 on a stop, and SIGTERM/SIGINT are its stop control. Interactively,
// the same signals close the main window, and the loop is Qt's when there is a display.
//
// Exit status: the program's result (0 .. 255 as it is; anything else, such as -1, as 255), which
// is the service-specific code a service reports. A start-up that failed is never 0: after a
// failed InitInstance the framework's own code is 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/app/status_host.h"
#include "platform/base/windows_types.h"
#include "platform/mainloop/main_loop.h"
#include "platform/sync/named_event.h"

// Module globals that each service program defines.
extern const char* g_pszServiceName;         // "Merrowtide"
extern const char* g_pszServiceDisplayName;  // "Korvane Merrowtide"; also the message caption

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// The status last reported; guarded by its own lock inside, read it through ServiceStatus().
SERVICE_STATUS ServiceStatus();
// The named shutdown event: the module path with every "/" turned into "_", then
// ".ServiceShutdown". It exists while ServiceMain runs; the stop control sets it.
extern merrowtide::NamedEvent g_hServiceShutdownEvent;
std::string ServiceShutdownEventName();

// The application is the host of its status window (status_host.h).
class CServiceApp : public merrowtide::app::StatusHost {
 public:
  // appName: the name the windows use ("About %s"); null means the program's file name.
  explicit CServiceApp(const char* appName = nullptr);
  virtual ~CServiceApp();
  CServiceApp(const CServiceApp&) = delete;
  CServiceApp& operator=(const CServiceApp&) = delete;

  virtual bool InitInstance();
  // The program's result. The base returns the framework's code: the loop's result, or 1 after a
  // failed InitInstance.
  virtual int ExitInstance();
  // The loop with the service status around it; returns ExitInstance's result.
  virtual int Run();
  // False ends the program at once with m_nProgramExitCode.
  virtual bool PreWinMain(int argc, char** argv);
  // Called before the application runs as a service; false stops the service at once (-1).
  virtual bool OnServiceStart();

  // What closing the main window does (the stop control's close): destroys it, which ends the
  // loop. Any thread; a close asked for before the loop runs is kept and done when it starts.
  void CloseMainWindow();

  merrowtide::mainloop::MainLoop* GetMainLoop() const { return m_loop.get(); }
  bool IsService() const { return m_bService; }

  // StatusHost: the show state is m_nCmdShow; the end of the main window ends the loop.
  int ShowCommand() const override { return m_nCmdShow; }
  void SetShowCommand(int nCmdShow) override { m_nCmdShow = nCmdShow; }
  void OnWindowDestroyed(merrowtide::app::MainWindow* window) override;

  // Owned by the application; deleted when AfxWinMain ends.
  std::unique_ptr<merrowtide::app::MainWindow> m_pMainWnd;
  // How the main window is first shown: SW_SHOWNORMAL, SW_SHOWMAXIMIZED or SW_HIDE.
  int m_nCmdShow = SW_SHOWNORMAL;
  std::string m_pszAppName;
  // What WinMain returns when PreWinMain ends the program.
  int m_nProgramExitCode = 0;

 protected:
  // The loop the program runs: Qt's when interactive with a display, else the plain loop.
  virtual std::unique_ptr<merrowtide::mainloop::MainLoop> CreateMainLoop(int& argc, char** argv);

 private:
  friend int AfxWinMain(int argc, char** argv);
  friend void ServiceMain(int argc, char** argv);

  std::unique_ptr<merrowtide::mainloop::MainLoop> m_loop;
  bool m_bService = false;
  bool m_bInitFailed = false;
  int m_nLoopResult = 0;
  int m_argc = 0;
};

// The application object of the process (set by its constructor).
CServiceApp* AfxGetApp();

// The program entry: main() makes the application object and returns WinMain(argc, argv).
int WinMain(int argc, char** argv);
// The framework's run of the application (see the header comment).
int AfxWinMain(int argc, char** argv);

// Whether the process runs as a service; 0 (the only result on Linux).
DWORD QueryProcessType(const char* serviceName, bool* bService, bool* bInteractive);

// Runs the application as the service g_pszServiceName; the result is in ServiceStatus().
void ServiceMain(int argc, char** argv);
// The stop control: sets the shutdown event, closes the main window, reports stop pending.
void ServiceCtrlHandler(DWORD control);

// The program's own path (/proc/self/exe).
std::string ModuleFilePath();

// The exit status that stands for a program result.
int ExitStatusOf(int result);

// A message box: the text, captioned with the display name, on stderr, and in the system log when
// the program runs as a service (nobody reads its stderr there).
void ShowMessageBox(const std::string& text);
