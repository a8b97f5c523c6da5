// Installing, starting, stopping and querying the services: what the service control manager did.
//
// Two backends behind one interface:
//  - SystemdServiceManager, where systemd runs: units in the unit directory, and /usr/bin/systemctl
//    (run without a shell) for daemon-reload, enable/disable, start, stop and show.
//  - DirectServiceManager, elsewhere (containers, CI): it reads the same unit files, starts the
//    program detached in its own session with $NOTIFY_SOCKET set to a socket of its own, and
//    keeps a pid file $MERROWTIDE_ROOT/run/<name>.pid. A stop is SIGTERM to that pid.
// CreateServiceManager picks the backend: systemd only for units in a folder systemd reads.
//
// Start returns once the service has reported READY=1 (or has failed); Stop with wait returns once
// the process has ended. Failures return false with the reason in *error, and nothing is logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/service/unit_file.h"

namespace merrowtide::service {

// Service states as the service control manager numbered them; 0 stands for "not installed".
enum class State : int {
  NotInstalled = 0,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual const char* Kind() const = 0;
  const std::string& UnitDir() const { return m_unitDir; }

  // The unit file exists.
  bool IsInstalled(const std::string& name) const;

  // Writes the unit (replacing one of the same name) and tells the manager.
  [[nodiscard]] virtual bool Install(const UnitConfig& config, std::string* error);
  // Deletes the unit and tells the manager; a running service is not stopped by it.
  // Removing a unit that does not exist succeeds.
  [[nodiscard]] virtual bool Remove(const std::string& name, std::string* error);

  [[nodiscard]] virtual bool Start(const std::string& name, std::string* error) = 0;
  // Asks the service to stop; with wait, returns when it has ended. Stopping a service that does
  // not run succeeds.
  [[nodiscard]] virtual bool Stop(const std::string& name, bool wait, std::string* error) = 0;
  virtual State Query(const std::string& name) = 0;

 protected:
  explicit ServiceManager(std::string unitDir) : m_unitDir(std::move(unitDir)) {}

 private:
  std::string m_unitDir;
};

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::string unitDir,
                                 std::string systemctl = "/usr/bin/systemctl");
  const char* Kind() const override { return "systemd"; }
  bool Install(const UnitConfig& config, std::string* error) override;
  bool Remove(const std::string& name, std::string* error) override;
  bool Start(const std::string& name, std::string* error) override;
  bool Stop(const std::string& name, bool wait, std::string* error) override;
  State Query(const std::string& name) override;

  // The state that "systemctl show -p LoadState -p ActiveState" describes.
  static State StateFromShow(const std::string& output);

 private:
  bool Systemctl(const std::vector<std::string>& args, std::string* error, std::string* out = nullptr);
  std::string m_systemctl;
};

class DirectServiceManager final : public ServiceManager {
 public:
  explicit DirectServiceManager(std::string unitDir);
  const char* Kind() const override { return "direct"; }
  // Starts what the unit requires (Requires=) first; stopping a service stops the running ones
  // that require it first; a running service is stopped before its unit is removed, and one that
  // does not stop in time keeps its unit (and so stays tracked).
  bool Start(const std::string& name, std::string* error) override;
  bool Stop(const std::string& name, bool wait, std::string* error) override;
  bool Remove(const std::string& name, std::string* error) override;
  State Query(const std::string& name) override;

  // systemd's defaults: a start must report READY=1 within startMs, a stop end within stopMs.
  void SetTimeouts(int startMs, int stopMs) {
    m_startTimeoutMs = startMs;
    m_stopTimeoutMs = stopMs;
  }
  // The pid recorded for a running service, or 0.
  int RunningPid(const std::string& name);
  static std::string PidFilePath(const std::string& name);

 private:
  // starting: the services whose start waits for this one (a requirement cycle is refused).
  bool StartRequired(const std::string& name, std::vector<std::string>* starting, std::string* error);
  // stopping: the services being stopped already (each is stopped once).
  bool StopRequired(const std::string& name, bool wait, std::vector<std::string>* stopping, std::string* error);
  // The running services whose units require name.
  std::vector<std::string> RunningDependents(const std::string& name);

  int m_startTimeoutMs = 90000;
  int m_stopTimeoutMs = 90000;
};

// True when systemd is the running init (/run/systemd/system exists).
bool SystemdRuns();

// True when dir is one of the folders systemd reads system units from.
bool SystemdReadsUnitsFrom(const std::string& dir);

// The backend for this machine, on the unit directory setting: systemd where it runs and reads
// that folder; the direct backend otherwise (also for a private instance's units on a machine
// with systemd, which systemd would never find).
std::unique_ptr<ServiceManager> CreateServiceManager();

}  // namespace merrowtide::service
