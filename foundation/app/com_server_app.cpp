#include "foundation/app/com_server_app.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/com/server.h"
#include "platform/mainloop/main_loop.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_key.h"
#include "platform/service/service_manager.h"

namespace service = merrowtide::service;
namespace com = merrowtide::com;
namespace registry = merrowtide::registry;

std::atomic<CServerShutdownNotify*> g_pServerShutdownNotify{nullptr};

namespace {

constexpr auto kShutdownWait = std::chrono::milliseconds(10000);

bool SetString(const registry::Key& key, const char* name, const std::string& value) {
  return registry::SetValue(key.get(), name, REG_SZ, value + std::string(1, '\0')) ==
         ERROR_SUCCESS;
}

// The message box of a failed step, and why it failed for whoever reads stderr.
void Refuse(const char* message, const std::string& why) {
  ShowMessageBox(message);
  if (!why.empty()) std::fprintf(stderr, "  %s\n", why.c_str());
}

// The unit directory stands for the service control manager: it must exist and take our files.
bool OpenServiceManager(const service::ServiceManager& manager, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(manager.UnitDir(), ec);
  if (::access(manager.UnitDir().c_str(), W_OK | X_OK) == 0) return true;
  *why = manager.UnitDir() + ": " + (ec ? ec.message() : std::string("not writable"));
  return false;
}

}  // namespace

// The class-object thread's state, shared with the main thread.
struct CComServerApp::ComThread {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool ended = false;
  merrowtide::mainloop::PlainMainLoop* loop = nullptr;  // its message queue, on its stack
};

ServiceCommandLine ParseServiceCommandLine(int argc, char** argv) {
  ServiceCommandLine command;
  auto setAction = [&](ServiceCommandLine::Action action) {
    if (command.action != ServiceCommandLine::Action::None) {
      command.error = "May only specify one action on command line";
      return false;
    }
    command.action = action;
    return true;
  };
  // argv[0] is the program path ("/usr/sbin/..."), never a switch.
  for (int i = 1; i < argc; ++i) {
    std::string token = argv[i] != nullptr ? argv[i] : "";
    if (token.empty() || (token[0] != '-' && token[0] != '/')) continue;
    std::string name = merrowtide::base::AsciiLower(std::string_view(token).substr(1));
    if (name == "unregserver" || name == "remove") {
      if (!setAction(ServiceCommandLine::Action::Unregister)) return command;
    } else if (name == "regserver") {
      if (!setAction(ServiceCommandLine::Action::Register)) return command;
    } else if (name == "service" || name == "install") {
      if (!setAction(ServiceCommandLine::Action::Install)) return command;
    } else if (name == "auto") {
      command.autoStart = true;
    } else if (name == "depend") {
      if (i + 1 >= argc) {
        command.error = "-depend requires argument";
        return command;
      }
      command.dependency = argv[++i];
    }
  }
  return command;
}

CComServerApp::CComServerApp(AppIdScript script, const char* appId,
                             std::vector<ObjectMapEntry> objectMap, const char* appName)
    : CServiceApp(appName),
      m_script(std::move(script)),
      m_pszAppId(appId),
      m_objectMap(std::move(objectMap)) {}

CComServerApp::~CComServerApp() {
  // A thread that did not end in time was left alone; it must not outlive the object it uses.
  if (m_hComThread.joinable()) m_hComThread.detach();
}

bool CComServerApp::PreWinMain(int argc, char** argv) {
  ServiceCommandLine command = ParseServiceCommandLine(argc, argv);
  if (!command.error.empty()) {
    ShowMessageBox(command.error);
    m_nProgramExitCode = 1;
    return false;
  }
  if (command.action != ServiceCommandLine::Action::None) {
    m_nProgramExitCode = RunAction(command) ? 0 : 1;
    return false;
  }
  // Without an action the program must have been registered.
  registry::Key appIds, ours;
  bool registered = appIds.Open(HKEY_CLASSES_ROOT, "AppID") == ERROR_SUCCESS &&
                    ours.Open(appIds.get(), m_pszAppId) == ERROR_SUCCESS;
  if (!registered) {
    ShowMessageBox("Not registered: HKEY_CLASSES_ROOT\\AppID\\" + m_pszAppId +
                   " is missing; run the program with -regserver or -install first");
    m_nProgramExitCode = 1;
    return false;
  }
  return CServiceApp::PreWinMain(argc, argv);
}

bool CComServerApp::RunAction(const ServiceCommandLine& command) {
  bool ok = true;
  switch (command.action) {
    case ServiceCommandLine::Action::Unregister:
      ok = UnregisterAppId() && ok;
      ok = Uninstall() && ok;
      ok = UnregisterServer() && ok;
      break;
    case ServiceCommandLine::Action::Register:
      ok = Uninstall() && ok;
      ok = RegisterAppId(false) && ok;
      ok = RegisterServer() && ok;
      break;
    case ServiceCommandLine::Action::Install:
      ok = Uninstall() && ok;
      ok = RegisterAppId(true) && ok;
      ok = Install(command.autoStart, command.dependency.c_str()) && ok;
      ok = RegisterServer() && ok;
      break;
    case ServiceCommandLine::Action::None:
      break;
  }
  return ok;
}

bool CComServerApp::RegisterAppId(bool install) {
  registry::Key appId, exe;
  bool ok = appId.Create(HKEY_CLASSES_ROOT, "AppID\\" + m_pszAppId) == ERROR_SUCCESS &&
            SetString(appId, "", m_script.name);
  if (ok) {
    ok = exe.Create(HKEY_CLASSES_ROOT, "AppID\\" + m_script.exeKey) == ERROR_SUCCESS &&
         SetString(exe, "AppID", m_pszAppId);
  }
  if (ok) {
    // Activated as an ordinary program unless installed as a service.
    LONG rc = RegDeleteValue(appId.get(), "LocalService");
    ok = rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  if (ok && install) {
    ok = SetString(appId, "LocalService", g_pszServiceName) &&
         SetString(appId, "ServiceParameters", "-Service");
  }
  if (!ok) std::fprintf(stderr, "%s: cannot register the AppID: %s\n", g_pszServiceDisplayName,
                        RegLastErrorText());
  return ok;
}

bool CComServerApp::UnregisterAppId() {
  bool ok = true;
  for (const std::string& sub : {m_script.exeKey, m_pszAppId}) {
    LONG rc = RegDeleteKey(HKEY_CLASSES_ROOT, ("AppID\\" + sub).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      std::fprintf(stderr, "%s: cannot remove the AppID: %s\n", g_pszServiceDisplayName,
                   RegLastErrorText());
      ok = false;
    }
  }
  return ok;
}

bool CComServerApp::RegisterServer() {
  bool ok = true;
  for (const ObjectMapEntry& entry : m_objectMap) {
    com::ClassRegistration reg = entry.registration;
    reg.localServer = ModuleFilePath();
    reg.appId = m_pszAppId;
    HRESULT hr = com::RegisterClassKeys(reg);
    if (FAILED(hr)) {
      std::fprintf(stderr, "%s: cannot register %s (0x%08x)\n", g_pszServiceDisplayName,
                   reg.description.c_str(), static_cast<unsigned>(hr));
      ok = false;
    }
  }
  return ok;
}

bool CComServerApp::UnregisterServer() {
  bool ok = true;
  for (const ObjectMapEntry& entry : m_objectMap) {
    HRESULT hr = com::UnregisterClassKeys(entry.registration);
    if (FAILED(hr)) {
      std::fprintf(stderr, "%s: cannot unregister %s (0x%08x)\n", g_pszServiceDisplayName,
                   entry.registration.description.c_str(), static_cast<unsigned>(hr));
      ok = false;
    }
  }
  return ok;
}

bool CComServerApp::IsInstalled() {
  return service::CreateServiceManager()->IsInstalled(g_pszServiceName);
}

bool CComServerApp::Install(bool bAutoStart, const char* dependency) {
  std::unique_ptr<service::ServiceManager> manager = service::CreateServiceManager();
  if (manager->IsInstalled(g_pszServiceName)) return true;
  std::string why;
  if (!OpenServiceManager(*manager, &why)) {
    Refuse("Couldn't open service manager", why);
    return false;
  }
  service::UnitConfig unit;
  unit.name = g_pszServiceName;
  unit.displayName = g_pszServiceDisplayName;
  unit.program = ModuleFilePath();
  unit.autoStart = bAutoStart;
  // The gateway stands where the remote procedure call service stood, but only an installed one
  // can be required: a unit that requires a missing unit never starts.
  if (manager->IsInstalled(service::kGatewayServiceName)) unit.dependencies.push_back(service::kGatewayServiceName);
  if (dependency != nullptr && *dependency != '\0') unit.dependencies.push_back(dependency);
  // A private instance's service must find the same instance when the manager starts it.
  if (merrowtide::RootDir() != "/") unit.environment.emplace_back("MERROWTIDE_ROOT", merrowtide::RootDir());
  if (!manager->Install(unit, &why)) {
    Refuse("Couldn't create service", why);
    return false;
  }
  return true;
}

bool CComServerApp::Uninstall() {
  std::unique_ptr<service::ServiceManager> manager = service::CreateServiceManager();
  if (!manager->IsInstalled(g_pszServiceName)) return true;
  std::string why;
  if (!OpenServiceManager(*manager, &why)) {
    Refuse("Couldn't open service manager", why);
    return false;
  }
  service::UnitConfig unit;
  if (!service::ReadUnit(manager->UnitDir(), g_pszServiceName, &unit, &why)) {
    Refuse("Couldn't open service", why);
    return false;
  }
  // One stop request, not waited for: the service ends on its own time.
  (void)manager->Stop(g_pszServiceName, false, &why);
  if (!manager->Remove(g_pszServiceName, &why)) {
    Refuse("Service could not be deleted", why);
    return false;
  }
  return true;
}

bool CComServerApp::InitInstance() {
  if (!CServiceApp::InitInstance()) return false;
  // Apartments and process security have no counterpart: the object layer runs incoming calls on
  // its own call thread, and the class sockets admit only the owner's group.
  m_pComThread = std::make_shared<ComThread>();
  try {
    m_hComThread = std::thread([this] { ClassObjectThreadProc(); });
  } catch (const std::system_error& e) {
    // Without the thread there is nothing to wait for.
    std::fprintf(stderr, "%s: cannot start the class-object thread: %s\n",
                 g_pszServiceDisplayName, e.what());
    return false;
  }
  std::unique_lock<std::mutex> lock(m_pComThread->mutex);
  m_pComThread->cv.wait(lock, [&] { return m_pComThread->ready; });
  return true;
}

void CComServerApp::ClassObjectThreadProc() {
  std::shared_ptr<ComThread> state = m_pComThread;
  merrowtide::mainloop::PlainMainLoop loop;
  m_dwComThreadId = std::this_thread::get_id();
  // Registration stops at the first class that fails; the failure is not reported.
  for (ObjectMapEntry& entry : m_objectMap) {
    com::ComPtr<IUnknown> classObject =
        entry.createClassObject ? entry.createClassObject() : com::ComPtr<IUnknown>();
    if (!classObject) break;
    HRESULT hr = com::CoRegisterClassObject(entry.registration.clsid, classObject.get(),
                                            CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                            REGCLS_MULTIPLEUSE, &entry.cookie);
    if (FAILED(hr)) break;
    entry.registered = true;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->loop = &loop;
    state->ready = true;
  }
  state->cv.notify_all();
  loop.Run();
  std::lock_guard<std::mutex> lock(state->mutex);
  state->loop = nullptr;
  state->ended = true;
  state->cv.notify_all();
}

void CComServerApp::OnComShutdown() {
  if (CServerShutdownNotify* notify = g_pServerShutdownNotify.load()) notify->Fire_OnServerShutdown();
  for (ObjectMapEntry& entry : m_objectMap) {
    if (!entry.registered) break;
    if (FAILED(com::CoRevokeClassObject(entry.cookie))) break;
    entry.registered = false;
  }
}

int CComServerApp::ExitInstance() {
  if (m_pComThread && m_hComThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_pComThread->mutex);
      // The thread's loop is running while loop is set, so the call is taken.
      if (m_pComThread->loop != nullptr) (void)m_pComThread->loop->Post([this] { OnComShutdown(); });
    }
    // Clients that heard OnServerShutdown let go of their references; those that do not are cut
    // off after the wait. The server ends either way, so its answer changes nothing.
    (void)com::CoDisconnectClients(kShutdownWait);
    std::unique_lock<std::mutex> lock(m_pComThread->mutex);
    if (m_pComThread->loop != nullptr) m_pComThread->loop->Quit(0);
    bool ended = m_pComThread->cv.wait_for(lock, kShutdownWait, [&] { return m_pComThread->ended; });
    lock.unlock();
    if (ended && m_hComThread.joinable()) m_hComThread.join();
    else if (!ended) std::fprintf(stderr, "%s: the class-object thread did not end\n", g_pszServiceDisplayName);
    m_pComThread.reset();
  }
  return CServiceApp::ExitInstance();
}
