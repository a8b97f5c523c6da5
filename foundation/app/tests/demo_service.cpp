// A small service built on the application base, for the tests (it is not delivered). It does in
// small what the list server does: single instance, command line, one class object, the status
// window, and worker threads that send calls to the main loop until the shutdown event.
//
// It writes what happens to $MERROWTIDE_ROOT/demo.log. $MERROWTIDE_DEMO_FAIL makes one start-up
// step fail: "objects" (the object server: -1), "sockets" (103), "window" (the status window: no
// code of its own), "worker2" (the second worker: 106), "onstart" (OnServiceStart refuses).
// $MERROWTIDE_DEMO_HOLD makes OnServiceStart wait until a stop request has arrived.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/com_server_app.h"
#include "foundation/app/main_frame.h"
#include "foundation/app/tests/demo_object.h"
#include "platform/base/unique_fd.h"
#include "platform/com/class_factory.h"
#include "platform/paths/paths.h"
#include "platform/sync/event.h"
#include "platform/sync/single_instance.h"

const char* g_pszServiceName = "MerrowtideDemo";
const char* g_pszServiceDisplayName = "Korvane Merrowtide Demo";

namespace {

std::mutex g_logMutex;

// One write per line on an appending descriptor, so the lines of several processes never mix.
// A line that cannot be written is lost; the test that waits for it then fails.
void DemoLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  merrowtide::base::UniqueFd fd(::open(merrowtide::RootedPath("/demo.log").c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::string text = std::to_string(::getpid()) + " " + line + "\n";
  ssize_t n;
  while ((n = ::write(fd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
}

std::string FailingStep() {
  const char* fail = std::getenv("MERROWTIDE_DEMO_FAIL");
  return fail != nullptr ? fail : "";
}

ObjectMapEntry DemoClass() {
  ObjectMapEntry entry;
  entry.registration.clsid = CLSID_DemoStatus;
  entry.registration.description = "DemoStatus Class";
  entry.registration.progId = "Merrowtide.DemoStatus.1";
  entry.registration.versionIndependentProgId = "Merrowtide.DemoStatus";
  entry.createClassObject = [] {
    merrowtide::com::ComPtr<IUnknown> factory(
        new merrowtide::com::SingletonClassFactory<CDemoStatus>(&DemoLog));
    return factory;
  };
  return entry;
}

class CDemoApp : public CComServerApp {
 public:
  CDemoApp()
      : CComServerApp({"DemoServer", "MerrowtideDemo.EXE"}, kDemoAppId, {DemoClass()},
                      "MerrowtideDemo"),
        m_lock("MerrowtideDemo.ServerUpMutex") {}

  bool PreWinMain(int argc, char** argv) override {
    // A second instance ends here, before it reads its command line.
    if (!m_lock.TryAcquire()) return false;
    return CComServerApp::PreWinMain(argc, argv);
  }

  bool OnServiceStart() override {
    DemoLog("OnServiceStart");
    if (std::getenv("MERROWTIDE_DEMO_HOLD") != nullptr) {
      // Holds the start until a stop has arrived, so that the stop comes before the loop runs.
      for (int i = 0; i < 2000 && !g_hServiceShutdownEvent.IsSet(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      DemoLog("stop seen before the loop");
    }
    return FailingStep() != "onstart";
  }

  bool InitInstance() override {
    const std::string fail = FailingStep();
    if (fail == "objects" || !CComServerApp::InitInstance()) return false;
    m_nExitCode = 100;
    if (fail == "sockets") {
      m_nExitCode = 103;
      return false;
    }
    DemoLog("Starting");
    m_bStarted = true;
    auto* frame = new CMainFrame(this);
    m_pMainWnd.reset(frame);
    if (fail == "window" || !frame->Initialize()) return false;
    for (int i = 1; i <= 3; ++i) {
      if (fail == "worker" + std::to_string(i)) {
        m_shutdown.Set();
        m_nExitCode = 104 + i;
        return false;
      }
      m_workers.emplace_back([this, i] { Worker(i); });
    }
    return true;
  }

  int ExitInstance() override {
    m_shutdown.Set();
    for (std::thread& t : m_workers) t.join();
    if (m_bStarted) DemoLog("Stopping");
    int base = CComServerApp::ExitInstance();
    DemoLog("ExitInstance " + std::to_string(m_nExitCode != 100 ? m_nExitCode : base));
    return m_nExitCode != 100 ? m_nExitCode : base;
  }

 private:
  // Sends calls to the main loop (as the workers' database calls go to the status window) until
  // the shutdown event; a call the ending loop never ran answers 0.
  void Worker(int id) {
    int sent = 0, wrong = 0;
    while (!m_shutdown.Wait(5)) {
      int got = GetMainLoop()->Send([id] { return id * 1000 + 7; });
      if (got == id * 1000 + 7) {
        if (++sent == 1) DemoLog("worker " + std::to_string(id) + " answered");
      } else if (got != 0) {
        ++wrong;
      }
    }
    DemoLog("worker " + std::to_string(id) + " ended after " + std::to_string(sent) +
            " calls, " + std::to_string(wrong) + " wrong");
  }

  merrowtide::SingleInstanceLock m_lock;
  merrowtide::Event m_shutdown{merrowtide::Event::Mode::Manual};
  std::vector<std::thread> m_workers;
  int m_nExitCode = -1;
  bool m_bStarted = false;
};

}  // namespace

int main(int argc, char** argv) {
  CDemoApp app;
  return WinMain(argc, argv);
}
