// CComServerApp: a service program that is also an object server, and its command line.
//
// Command line: each argument that begins with "-" or "/" is a switch, compared ignoring case:
//   unregserver, remove   unregister: the AppID keys, the service and the classes go
//   regserver             register as an object server (any installed service is removed)
//   service, install      register and install the service (a systemd unit)
//   auto                  the service starts at boot (otherwise on demand)
//   depend NAME           the service also depends on NAME
// Other arguments are ignored; the program path is never a switch. Two actions, or "depend" as
// the last argument, are refused with a message. After an action the program ends: with status
// 0 when it succeeded, 1 when it failed. Without an action, a program whose AppID is not
// registered ends with a message and status 1; otherwise it runs (service_app.h).
//
// The service depends on the remote-access gateway, which stands for the remote procedure call
// service, and on the "depend" service when one is named.
//
// The object server: a class-object thread publishes the classes of the object map for local and
// remote activation while the program runs. At the end (ExitInstance) it fires OnServerShutdown to
// connected clients, withdraws the classes, waits up to 10 seconds for clients to release their
// references and ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/service_app.h"
#include "platform/base/windows_types.h"
#include "platform/com/activation.h"
#include "platform/com/unknown.h"

// The class-object thread's message that shuts the object server down.
constexpr UINT WM_COMSHUTDOWN = WM_USER + 1234;

// Set by the program's statistics object while it exists: fires its OnServerShutdown event.
class CServerShutdownNotify {
 public:
  virtual ~CServerShutdownNotify() = default;
  virtual void Fire_OnServerShutdown() = 0;
};
extern std::atomic<CServerShutdownNotify*> g_pServerShutdownNotify;

// What the program's AppID registrar script writes under HKEY_CLASSES_ROOT:
//   AppID\{appid}      default value <name>
//   AppID\<exeKey>     value "AppID" = {appid}
struct AppIdScript {
  std::string name;    // "ListServer"
  std::string exeKey;  // "Merrowtide.EXE"
};

// One class of the program: its registry entries and the class object that makes its objects.
struct ObjectMapEntry {
  merrowtide::com::ClassRegistration registration;  // localServer and appId are filled in
  std::function<merrowtide::com::ComPtr<IUnknown>()> createClassObject;
  uint32_t cookie = 0;
  bool registered = false;
};

// The command line as the switches say.
struct ServiceCommandLine {
  enum class Action { None, Unregister, Register, Install };
  Action action = Action::None;
  bool autoStart = false;
  std::string dependency;
  std::string error;  // a message for the user; the command line is refused
};
ServiceCommandLine ParseServiceCommandLine(int argc, char** argv);

class CComServerApp : public CServiceApp {
 public:
  CComServerApp(AppIdScript script, const char* appId, std::vector<ObjectMapEntry> objectMap = {},
                const char* appName = nullptr);
  ~CComServerApp() override;

  bool InitInstance() override;
  int ExitInstance() override;
  bool PreWinMain(int argc, char** argv) override;

  bool IsInstalled();
  bool Install(bool bAutoStart, const char* dependency);
  bool Uninstall();

  const AppIdScript m_script;
  const std::string m_pszAppId;
  std::vector<ObjectMapEntry> m_objectMap;
  std::thread::id m_dwComThreadId;

 protected:
  // The module's own registration of its classes (and their removal).
  bool RegisterServer();
  bool UnregisterServer();

 private:
  bool RunAction(const ServiceCommandLine& command);
  bool RegisterAppId(bool install);
  bool UnregisterAppId();
  void ClassObjectThreadProc();
  void OnComShutdown();

  std::thread m_hComThread;
  struct ComThread;
  std::shared_ptr<ComThread> m_pComThread;
};
