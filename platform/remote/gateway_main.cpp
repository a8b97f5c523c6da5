// merrowtide-gateway: the remote-access daemon of this computer (it stands where the services'
// dependency on the system's remote procedure call service stood). Off unless a listen address
// is configured; see settings.h for its settings and gateway.h for what it serves.
//
//   merrowtide-gateway [--handshake-timeout-ms N]
// Runs in the foreground until SIGTERM or SIGINT; started by a service manager ($NOTIFY_SOCKET),
// it reports ready once it listens (or knows it is off) and stopping when told to stop. Exit
// status 1 when it cannot start.
//
//   merrowtide-gateway -install [-auto]    writes its unit, merrowtide-gateway.service, as the
//                                          servers write theirs (-auto: started at boot)
//   merrowtide-gateway -remove             stops it and removes its unit
// Switches start with "-" or "/". Exit status 0 when done, 1 otherwise (the reason on stderr).
#include <malloc.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/ascii.h"
#include "platform/paths/paths.h"
#include "platform/remote/gateway.h"
#include "platform/remote/settings.h"
#include "platform/service/notify.h"
#include "platform/service/service_manager.h"

using namespace merrowtide::remote;

namespace {

namespace service = merrowtide::service;

const char kUsage[] =
    "usage: merrowtide-gateway [--handshake-timeout-ms N] | -install [-auto] | -remove\n";

// A switch as the servers take theirs: "-name" or "/name", in any case.
bool IsSwitch(const char* arg, const char* name) {
  return (arg[0] == '-' || arg[0] == '/') && merrowtide::base::EqualsNoCase(arg + 1, name);
}

int Install(bool autoStart) {
  std::error_code ec;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "merrowtide-gateway: cannot find its own program: %s\n", ec.message().c_str());
    return 1;
  }
  service::UnitConfig unit;
  unit.name = service::kGatewayServiceName;
  unit.displayName = "Korvane Merrowtide remote access gateway";
  unit.program = program;
  unit.autoStart = autoStart;
  // A private instance's gateway must find the same instance when the manager starts it.
  if (merrowtide::RootDir() != "/") unit.environment.emplace_back("MERROWTIDE_ROOT", merrowtide::RootDir());
  std::string why;
  if (!service::CreateServiceManager()->Install(unit, &why)) {
    std::fprintf(stderr, "merrowtide-gateway: cannot install its unit: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

int Remove() {
  std::unique_ptr<service::ServiceManager> manager = service::CreateServiceManager();
  if (!manager->IsInstalled(service::kGatewayServiceName)) return 0;
  std::string why;
  // One stop request, as the servers' -remove makes; the manager keeps track until it has ended.
  (void)manager->Stop(service::kGatewayServiceName, false, &why);
  if (!manager->Remove(service::kGatewayServiceName, &why)) {
    std::fprintf(stderr, "merrowtide-gateway: cannot remove its unit: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && IsSwitch(argv[1], "install")) {
    if (argc == 2) return Install(false);
    if (argc == 3 && IsSwitch(argv[2], "auto")) return Install(true);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && IsSwitch(argv[1], "remove")) return Remove();
  openlog("merrowtide-gateway", LOG_PID, LOG_DAEMON);
  GatewayOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--handshake-timeout-ms") && i + 1 < argc) {
      options.admission.pendingTimeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Large message buffers always get pages of their own, which go back to the system when the
  // buffer is freed: without a fixed threshold, the heap raises it after the first large free
  // and keeps every later large message's memory after its peer has gone.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // a hint; the default works, only larger

  options.listen = ListenSetting();
  if (options.listen.empty()) {
    syslog(LOG_INFO, "remote access is off (no listen address configured)");
    std::printf("remote access is off\n");
    std::fflush(stdout);
    // A manager that waits for the report gets it: the gateway runs, only it serves nothing.
    (void)service::NotifyServiceManager("READY=1\nSTATUS=Remote access is off");
    int sig;
    sigwait(&stop, &sig);
    (void)service::NotifyServiceManager("STOPPING=1");
    return 0;
  }
  std::string why;
  if (!LoadSecret(SecretFileSetting(), &options.secret, &why)) {
    syslog(LOG_ERR, "cannot start: secret file: %s", why.c_str());
    std::fprintf(stderr, "merrowtide-gateway: cannot start: secret file: %s\n", why.c_str());
    return 1;
  }
  Gateway gateway(options);
  if (!gateway.Start(&why)) {
    syslog(LOG_ERR, "cannot start: %s", why.c_str());
    std::fprintf(stderr, "merrowtide-gateway: cannot start: %s\n", why.c_str());
    return 1;
  }
  syslog(LOG_INFO, "listening on %s", gateway.address().c_str());
  std::printf("listening on %s\n", gateway.address().c_str());
  std::fflush(stdout);
  // Without a manager ($NOTIFY_SOCKET unset) there is nobody to tell.
  (void)service::NotifyServiceManager("READY=1\nSTATUS=Listening on " + gateway.address());
  int sig;
  sigwait(&stop, &sig);
  (void)service::NotifyServiceManager("STOPPING=1");
  gateway.Stop();
  return 0;
}
