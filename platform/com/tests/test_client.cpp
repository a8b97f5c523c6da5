// A client process for the tests (built twice: for this computer only, and with the
// remote-access client for the gateway tests). Creates the test server's object (locally, or on a computer
// through its gateway with --computer NAME), makes a child, advises a sink, prints "READY" and
// then waits: for SIGKILL (the test kills it) or, with --until-shutdown, for the server's
// OnServerShutdown event, after which it prints "SHUTDOWN" and releases everything.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/tests/test_object.h"
#ifdef MT_TEST_CLIENT_REMOTE
#include "platform/remote/client.h"
#endif

using namespace merrowtide::com;

int main(int argc, char** argv) {
  std::string computer;
  bool untilShutdown = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--computer") && i + 1 < argc) computer = argv[++i];
    else if (!std::strcmp(argv[i], "--until-shutdown")) untilShutdown = true;
  }
#ifdef MT_TEST_CLIENT_REMOTE
  merrowtide::remote::InstallClient();
#endif

  ComPtr<ITestObject> obj;
  ServerInfo server{computer};
  MultiQI qi{&ITestObject::kIID};
  HRESULT hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_ALL, &server, std::span(&qi, 1));
  if (FAILED(hr)) {
    std::printf("FAILED %s\n", HResultHex(hr).c_str());
    return 1;
  }
  obj = ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(qi.itf));
  ComPtr<ITestObject> child;
  hr = obj->MakeChild("held by the client", child.put());
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  auto sink = MakeObject<test::RecordingSink>();
  uint32_t cookie = 0;
  if (SUCCEEDED(hr)) hr = obj.As(&cpc);
  if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(DIID_DTestEvents, cp.put());
  if (SUCCEEDED(hr)) hr = cp->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
  if (FAILED(hr)) {
    std::printf("FAILED %s\n", HResultHex(hr).c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  if (!untilShutdown) {
    for (;;) pause();
  }
  if (!sink->WaitFor([](int, int shutdowns, int32_t) { return shutdowns > 0; },
                     std::chrono::seconds(30))) {
    std::printf("NO SHUTDOWN EVENT\n");
    return 1;
  }
  std::printf("SHUTDOWN\n");
  std::fflush(stdout);
  cp.reset();
  cpc.reset();
  child.reset();
  obj.reset();
  return 0;
}
