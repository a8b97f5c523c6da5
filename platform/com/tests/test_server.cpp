// A server process for the tests: publishes one shared TestObject (a singleton class object) and
// on SIGTERM stops the way a service does: fires OnServerShutdown, revokes the class, waits for
// clients to let go, closes what is left.
//
//   mt_com_test_server [--handshake-ms N] [--frame-ms N] [--shutdown-wait-ms N] [--log-to-stderr]
// Prints "READY" once the class is published and "STOPPED released=0|1" at the end. Its log
// connection is opened at start, so the descriptors it holds change only with its peers.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;

int main(int argc, char** argv) {
  ServerLimits limits;
  long shutdownWaitMs = 10000;
  bool logToStderr = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--log-to-stderr")) {
      logToStderr = true;
      continue;
    }
    if (i + 1 >= argc) break;
    long v = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--handshake-ms")) limits.handshakeTimeout = std::chrono::milliseconds(v);
    else if (!std::strcmp(argv[i], "--frame-ms")) limits.frameTimeout = std::chrono::milliseconds(v);
    else if (!std::strcmp(argv[i], "--shutdown-wait-ms")) shutdownWaitMs = v;
    ++i;
  }
  SetServerLimits(limits);
  openlog("mt_com_test_server", LOG_NDELAY | (logToStderr ? LOG_PERROR : 0), LOG_USER);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  auto factory = MakeObject<SingletonClassFactory<test::TestObject>>("server");
  uint32_t cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_TestServer, factory.get(),
                                     CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    std::printf("FAILED %s\n", HResultHex(hr).c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  factory->instance()->FireShutdown();
  (void)CoRevokeClassObject(cookie);
  bool released = CoDisconnectClients(std::chrono::milliseconds(shutdownWaitMs));
  std::printf("STOPPED released=%d\n", released ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
