// Installer exports for the system's services: service units installed, started, stopped and
// removed through the service layer (systemd where it runs, the direct backend elsewhere).
//
// InstallNTService: the binary path is a command line (program and arguments); the dependencies
// become the unit's Requires=/After=; start type 2 (automatic) starts the unit at boot. The
// service type, error control and load order group have no counterpart and are not used. A
// service runs as root (the local system account); an installer that names another account is
// refused rather than have its service run with more rights than it asked for. The password is
// never stored. Every text that goes into the unit is checked by the service layer, so no name
// leaves the unit folder and no value adds directives.
#include <string>

#include "install/instaid/command_line.h"
#include "install/instaid/instaid.h"
#include "install/instaid/instaid_state.h"
#include "install/instaid/uninstall_record.h"
#include "platform/base/ascii.h"
#include "platform/service/service_manager.h"

using namespace merrowtide;
using namespace merrowtide::install;

namespace {

// SERVICE_AUTO_START
constexpr int kAutoStart = 2;

bool IsLocalSystem(const char* account) {
  if (account == nullptr || *account == '\0') return true;
  return base::EqualsNoCase(account, "LocalSystem") || base::EqualsNoCase(account, ".\\LocalSystem") ||
         base::EqualsNoCase(account, "root");
}

bool Stop(service::ServiceManager& manager, const std::string& name) {
  if (!service::IsValidServiceName(name) || !manager.IsInstalled(name)) return false;
  std::string error;
  return manager.Stop(name, false, &error);
}

}  // namespace

extern "C" {

int StartNTService(const char* name) {
  if (name == nullptr || !service::IsValidServiceName(name)) return 0;
  auto manager = service::CreateServiceManager();
  if (!manager->IsInstalled(name)) return 0;
  std::string error;
  return manager->Start(name, &error);
}

int StopNTService(const char* name) {
  if (name == nullptr) return 0;
  auto manager = service::CreateServiceManager();
  return Stop(*manager, name);
}

int GetNTServiceStatus(const char* name) {
  if (name == nullptr || !service::IsValidServiceName(name)) return -1;
  auto manager = service::CreateServiceManager();
  service::State state = manager->Query(name);
  return state == service::State::NotInstalled ? -1 : static_cast<int>(state);
}

int DeleteNTService(const char* name) {
  if (name == nullptr || !service::IsValidServiceName(name)) return 0;
  auto manager = service::CreateServiceManager();
  if (!manager->IsInstalled(name)) return 0;
  (void)Stop(*manager, name);  // a service that does not run is deleted all the same
  std::string error;
  return manager->Remove(name, &error);
}

int InstallNTService(const char* name, const char* displayName, int serviceType, int startType,
                     int errorControl, const char* binaryPath, const char* loadOrderGroup,
                     const char* dependencies, const char* account, const char* password) {
  (void)serviceType;
  (void)errorControl;
  (void)loadOrderGroup;
  (void)password;
  if (name == nullptr || binaryPath == nullptr || !IsLocalSystem(account)) return 0;
  service::UnitConfig config;
  config.name = name;
  config.displayName = displayName != nullptr ? displayName : "";
  std::vector<std::string> words = SplitCommandLine(binaryPath);
  if (words.empty()) return 0;
  config.program = words[0];
  config.arguments.assign(words.begin() + 1, words.end());
  config.autoStart = startType == kAutoStart;
  config.dependencies = SplitBars(dependencies != nullptr ? dependencies : "");
  std::string error;
  if (!service::ValidateUnit(config, &error)) return 0;

  auto manager = service::CreateServiceManager();
  if (manager->IsInstalled(config.name)) {
    (void)Stop(*manager, config.name);  // re-installed over the old one whatever its state
    if (!manager->Remove(config.name, &error)) return 0;
  }
  if (!manager->Install(config, &error)) return 0;
  Record(kSectionServiceRemove, config.name, kValueService);
  return 1;
}

}  // extern "C"
