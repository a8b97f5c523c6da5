// merrowtide-gateway: the remote-access daemon of this computer (it stands where the services'
// dependency on the system's remote procedure call service stood). Off unless a listen address
// is configured; see settings.h for its settings and gateway.h for what it serves.
//
//   merrowtide-gateway [--handshake-timeout-ms N]
// Runs in the foreground until SIGTERM or SIGINT. Exit status 1 when it cannot start.
#include <malloc.h>
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/remote/gateway.h"
#include "platform/remote/settings.h"

using namespace merrowtide::remote;

int main(int argc, char** argv) {
  openlog("merrowtide-gateway", LOG_PID, LOG_DAEMON);
  GatewayOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--handshake-timeout-ms") && i + 1 < argc) {
      options.admission.pendingTimeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: merrowtide-gateway [--handshake-timeout-ms N]\n");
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
    int sig;
    sigwait(&stop, &sig);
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
  int sig;
  sigwait(&stop, &sig);
  gateway.Stop();
  return 0;
}
