#include "platform/service/service_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/base/atomic_file.h"
#include "platform/base/process.h"

namespace merrowtide::service {

bool ServiceManager::IsInstalled(const std::string& name) const {
  if (!IsValidServiceName(name)) return false;
  struct stat st {};
  return ::stat(UnitPath(m_unitDir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ServiceManager::Install(const UnitConfig& config, std::string* error) {
  if (!ValidateUnit(config, error)) return false;
  std::error_code ec;
  std::filesystem::create_directories(m_unitDir, ec);
  return base::WriteFileAtomically(UnitPath(m_unitDir, config.name), FormatUnit(config), 0644,
                                   error);
}

bool ServiceManager::Remove(const std::string& name, std::string* error) {
  if (!IsValidServiceName(name)) {
    if (error) *error = "invalid service name \"" + name + "\"";
    return false;
  }
  std::string path = UnitPath(m_unitDir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (error) *error = "cannot delete " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- systemd -------------------------------------------------------------------------------

SystemdServiceManager::SystemdServiceManager(std::string unitDir, std::string systemctl)
    : ServiceManager(std::move(unitDir)), m_systemctl(std::move(systemctl)) {}

bool SystemdServiceManager::Systemctl(const std::vector<std::string>& args, std::string* error,
                                      std::string* out) {
  std::vector<std::string> argv{m_systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunResult r = base::RunProgram(argv);
  if (out) *out = r.output;
  if (r.started && r.exitCode == 0) return true;
  if (error) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    *error = command + ": " + (r.started ? "exit status " + std::to_string(r.exitCode) : r.error);
    std::string text = r.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) *error += ": " + text;
  }
  return false;
}

bool SystemdServiceManager::Install(const UnitConfig& config, std::string* error) {
  if (!ServiceManager::Install(config, error)) return false;
  if (!Systemctl({"daemon-reload"}, error)) return false;
  if (config.autoStart && !Systemctl({"enable", config.name + ".service"}, error)) return false;
  return true;
}

bool SystemdServiceManager::Remove(const std::string& name, std::string* error) {
  // Only a unit with an [Install] section was enabled; disabling another one is refused.
  UnitConfig installed;
  if (ReadUnit(UnitDir(), name, &installed, nullptr) && installed.autoStart &&
      !Systemctl({"disable", name + ".service"}, error)) {
    return false;
  }
  if (!ServiceManager::Remove(name, error)) return false;
  return Systemctl({"daemon-reload"}, error);
}

bool SystemdServiceManager::Start(const std::string& name, std::string* error) {
  if (!IsValidServiceName(name)) {
    if (error) *error = "invalid service name \"" + name + "\"";
    return false;
  }
  return Systemctl({"start", name + ".service"}, error);
}

bool SystemdServiceManager::Stop(const std::string& name, bool wait, std::string* error) {
  if (!IsValidServiceName(name)) {
    if (error) *error = "invalid service name \"" + name + "\"";
    return false;
  }
  if (wait) return Systemctl({"stop", name + ".service"}, error);
  return Systemctl({"stop", "--no-block", name + ".service"}, error);
}

State SystemdServiceManager::Query(const std::string& name) {
  if (!IsValidServiceName(name)) return State::NotInstalled;
  std::string out;
  if (!Systemctl({"show", "-p", "LoadState", "-p", "ActiveState", name + ".service"}, nullptr,
                 &out)) {
    return State::NotInstalled;
  }
  return StateFromShow(out);
}

State SystemdServiceManager::StateFromShow(const std::string& output) {
  std::string load, active;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
  }
  if (load.empty() || load == "not-found" || load == "masked") return State::NotInstalled;
  if (active == "active" || active == "reloading") return State::Running;
  if (active == "activating") return State::StartPending;
  if (active == "deactivating") return State::StopPending;
  return State::Stopped;  // inactive, failed, maintenance
}

bool SystemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemdReadsUnitsFrom(const std::string& dir) {
  // The folders systemd loads system units from (systemd.unit(5)); anything else, a private
  // instance's etc/systemd/system for one, is never seen by it.
  static const char* const kFolders[] = {
      "/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
      "/etc/systemd/system",         "/etc/systemd/system.attached", "/run/systemd/system",
      "/run/systemd/system.attached", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
      "/lib/systemd/system"};
  std::string normal = std::filesystem::path(dir).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  for (const char* folder : kFolders)
    if (normal == folder) return true;
  return false;
}

std::unique_ptr<ServiceManager> CreateServiceManager() {
  const std::string dir = UnitDirectory();
  if (SystemdRuns() && SystemdReadsUnitsFrom(dir)) return std::make_unique<SystemdServiceManager>(dir);
  return std::make_unique<DirectServiceManager>(dir);
}

}  // namespace merrowtide::service
