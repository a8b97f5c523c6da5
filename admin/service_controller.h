// The Service page's logic, without widgets: a controller per service over the service manager
// (systemd where it runs, the direct backend elsewhere), and one group per service that runs the
// start and stop sequences and keeps the status text and button states the page shows.
//
// The sequences poll every 500 + 500 ms as the service control manager's did, but give up after
// kMaxPolls rounds (about a minute), so a unit stuck pending cannot hold the program; the wait
// itself is handed in (the page keeps repainting while it waits, tests wait for real).
#pragma once

#include <functional>
#include <string>

#include "platform/service/service_manager.h"

namespace merrowtide::admin {

inline constexpr char kListServiceName[] = "Merrowtide";
inline constexpr char kSmtpServiceName[] = "MerrowtideSMTP";

// The status of a server the service manager does not know as running, while the server itself
// runs (started by hand): Start would only end the second copy at once.
inline constexpr char kRunningOutside[] = "Running outside the service manager.";

// The single-instance lock a running server holds (platform/sync), by service name; "" for a
// service of another program.
std::string ServerLockName(const std::string& service);

// True when some process holds the exclusive flock of the lock file at path. Read from
// /proc/locks, so the lock is never taken, not even for a moment (a server starting then would
// find it taken and end).
bool LockHeldByAnyProcess(const std::string& path);

class ServiceController {
 public:
  ServiceController(service::ServiceManager& manager, std::string name)
      : manager_(manager), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // 1 to 7, or 0 when the state cannot be found out (not installed).
  int QueryState();
  // The service's program runs although the manager does not run it.
  bool RunsOutsideManager();
  [[nodiscard]] bool Start();
  [[nodiscard]] bool Stop();
  // Why the last Start or Stop failed.
  const std::string& LastError() const { return error_; }

 private:
  service::ServiceManager& manager_;
  std::string name_;
  std::string error_;
};

struct ServiceDisplay {
  std::string status;
  bool startEnabled = false;
  bool stopEnabled = false;
};

// The state table: 1 "Stopped.", 4 "Running.", 7 "Paused." with their buttons; any other state
// leaves the display as it was. A service that is stopped or not installed while its program
// runs by hand shows kRunningOutside, with both buttons off.
void ShowState(int state, ServiceDisplay* display);

class ServiceGroup {
 public:
  static constexpr int kMaxPolls = 60;
  using Wait = std::function<void(int milliseconds)>;
  using Changed = std::function<void(const ServiceDisplay&)>;

  ServiceGroup(ServiceController& controller, Wait wait, Changed changed)
      : controller_(controller), wait_(std::move(wait)), changed_(std::move(changed)) {}

  const ServiceDisplay& Display() const { return display_; }
  // First showing: "Not installed." with both buttons off, or the state.
  void FirstShow();
  void Start();
  void Stop();

 private:
  void SetStatus(const std::string& text);
  void Show(int state);

  ServiceController& controller_;
  Wait wait_;
  Changed changed_;
  ServiceDisplay display_;
};

}  // namespace merrowtide::admin
