// The application base through the demo service, run as real processes: the command line and what
// it registers and installs, one instance at a time, a stop by SIGTERM (and by the named shutdown
// event) with the workers ended, the exit status of each failed start-up step, start and stop
// through the direct backend, and the class object served while the program runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app/main_frame.h"
#include "foundation/app/service_app.h"
#include "foundation/app/tests/demo_object.h"
#include "foundation/app/tests/demo_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/registry/reg_key.h"
#include "platform/service/notify.h"
#include "platform/service/service_manager.h"
#include "platform/sync/named_event.h"
#include "platform/sync/run_files.h"

namespace {

using merrowtide::service::NotifySocket;
using merrowtide::testing::DemoProcess;
using merrowtide::testing::Eventually;
using merrowtide::testing::ReadFile;
using merrowtide::testing::TempRoot;
using namespace std::chrono_literals;
namespace service = merrowtide::service;

constexpr auto kBound = 20s;  // an upper bound for anything that should take milliseconds

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A string value under HKEY_CLASSES_ROOT, or "<missing>".
std::string ClassesValue(const std::string& key, const char* name) {
  std::string data;
  if (merrowtide::registry::ReadString(HKEY_CLASSES_ROOT, key, name, &data) != ERROR_SUCCESS)
    return "<missing>";
  return data;
}

class ServiceAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_notify.Open(&error)) << error;
  }

  std::string Out(const std::string& name) { return m_root / (name + ".out"); }
  std::string Log() { return ReadFile(m_root / "demo.log"); }
  std::string UnitFile() {
    return service::UnitPath(service::UnitDirectory(), "MerrowtideDemo");
  }

  // Runs the demo to its end; returns its exit status and leaves its output in *output.
  int Run(const std::vector<std::string>& args, std::string* output = nullptr,
          const std::vector<std::string>& env = {}) {
    DemoProcess p(args, env, Out("run" + std::to_string(++m_runs)));
    EXPECT_TRUE(p.Started()) << p.Error();
    int status = p.WaitExit(kBound);
    if (output) *output = p.Output();
    return status;
  }
  void Register() { ASSERT_EQ(Run({"-regserver"}), 0); }

  // Starts the demo as a service that reports to this test's notify socket.
  std::unique_ptr<DemoProcess> StartService(const std::string& name,
                                            std::vector<std::string> env = {}) {
    env.push_back("NOTIFY_SOCKET=" + m_notify.Address());
    return std::make_unique<DemoProcess>(std::vector<std::string>{}, env, Out(name));
  }
  // The next status report of pid, or "" after the bound.
  std::string NextReport(pid_t pid, std::chrono::milliseconds bound = kBound) {
    std::string text;
    if (m_notify.Receive(pid, static_cast<int>(bound.count()), &text) !=
        NotifySocket::Received::Message)
      return "";
    return text;
  }
  // Waits for READY=1 from pid, skipping other reports.
  bool WaitReady(pid_t pid) {
    for (;;) {
      std::string report = NextReport(pid);
      if (report.empty()) return false;
      if (report.find("READY=1") != std::string::npos) return true;
    }
  }
  bool WaitLog(const std::string& text) {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, kBound);
  }

  TempRoot m_root;
  NotifySocket m_notify;
  int m_runs = 0;
};

TEST_F(ServiceAppTest, CommandLineRegistersInstallsAndRemoves) {
  std::string out;
  const std::string appIdKey = std::string("AppID\\") + kDemoAppId;
  const std::string classKey = "CLSID\\{9B1D6E2F-3C4A-4F58-8E71-6A0C5D2B9F13}\\LocalServer32";

  // Not registered: it says so and ends with a failure.
  EXPECT_EQ(Run({}, &out), 1);
  EXPECT_NE(out.find("Not registered"), std::string::npos) << out;

  // Refused command lines do nothing.
  EXPECT_EQ(Run({"-install", "-regserver"}, &out), 1);
  EXPECT_NE(out.find("May only specify one action on command line"), std::string::npos) << out;
  EXPECT_EQ(Run({"-install", "-depend"}, &out), 1);
  EXPECT_NE(out.find("-depend requires argument"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(ClassesValue(appIdKey, ""), "<missing>");

  // Register: the AppID, its program key and the class, without LocalService.
  EXPECT_EQ(Run({"/RegServer"}, &out), 0) << out;
  EXPECT_EQ(ClassesValue(appIdKey, ""), "DemoServer");
  EXPECT_EQ(ClassesValue("AppID\\MerrowtideDemo.EXE", "AppID"), kDemoAppId);
  EXPECT_EQ(ClassesValue(appIdKey, "LocalService"), "<missing>");
  EXPECT_EQ(ClassesValue(classKey, ""), std::filesystem::canonical(DEMO_SERVICE).string());

  // Install with auto and depend: the unit, and LocalService naming the service. No gateway is
  // installed, so it is not required: a unit that requires a missing one never starts.
  EXPECT_EQ(Run({"-install", "/AUTO", "-depend", "Foo"}, &out), 0) << out;
  std::string unit = ReadFile(UnitFile());
  EXPECT_NE(unit.find("Description=Korvane Merrowtide Demo\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Requires=Foo.service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("After=Foo.service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(DEMO_SERVICE).string() + "\"\n"),
            std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"MERROWTIDE_ROOT=" + m_root.path() + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
  EXPECT_EQ(ClassesValue(appIdKey, "LocalService"), "MerrowtideDemo");
  EXPECT_EQ(ClassesValue(appIdKey, "ServiceParameters"), "-Service");

  // Install again on demand, with the gateway's unit installed: the old unit goes first, the new
  // one requires the gateway and has no [Install] section.
  merrowtide::service::UnitConfig gateway;
  gateway.name = merrowtide::service::kGatewayServiceName;
  gateway.program = "/usr/bin/true";
  std::string why;
  ASSERT_TRUE(merrowtide::service::CreateServiceManager()->Install(gateway, &why)) << why;
  EXPECT_EQ(Run({"-install"}, &out), 0) << out;
  unit = ReadFile(UnitFile());
  EXPECT_NE(unit.find("Requires=merrowtide-gateway.service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("After=merrowtide-gateway.service\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("WantedBy"), std::string::npos) << unit;

  // A dependency that is no service name is refused, and the failure is the exit status.
  EXPECT_EQ(Run({"-install", "-depend", "Foo\nUser=nobody"}, &out), 1);
  EXPECT_NE(out.find("Couldn't create service"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));

  // Register after an install removes the service and LocalService.
  EXPECT_EQ(Run({"-install"}, &out), 0) << out;
  EXPECT_EQ(Run({"-regserver"}, &out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(ClassesValue(appIdKey, "LocalService"), "<missing>");

  // Unregister takes everything away.
  EXPECT_EQ(Run({"-install"}, &out), 0) << out;
  EXPECT_EQ(Run({"-unregserver"}, &out), 0) << out;
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(ClassesValue(appIdKey, ""), "<missing>");
  EXPECT_EQ(ClassesValue("AppID\\MerrowtideDemo.EXE", "AppID"), "<missing>");
  EXPECT_EQ(ClassesValue(classKey, ""), "<missing>");
}

TEST_F(ServiceAppTest, ASecondInstanceEndsAtOnceAndTheFirstRunsOn) {
  Register();
  auto first = StartService("first");
  ASSERT_TRUE(WaitReady(first->Pid())) << first->Output();

  // As a service, and with an action on its command line: either way it ends at once, with 0,
  // before it reads its command line.
  auto second = StartService("second");
  EXPECT_EQ(second->WaitExit(kBound), 0) << second->Output();
  std::string out;
  EXPECT_EQ(Run({"-unregserver"}, &out), 0) << out;
  EXPECT_EQ(ClassesValue(std::string("AppID\\") + kDemoAppId, ""), "DemoServer");
  EXPECT_EQ(NextReport(second->Pid(), 200ms), "") << "the second instance reported a status";

  EXPECT_EQ(first->WaitExit(0ms), -1) << "the first instance must keep running";
  std::string log = Log();
  EXPECT_EQ(log.find("Starting"), log.rfind("Starting")) << log;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(kBound), 0);
}

TEST_F(ServiceAppTest, SigtermStopsTheServiceWithinTwoSecondsWithItsWorkersEnded) {
  Register();
  auto demo = StartService("demo");
  ASSERT_TRUE(WaitReady(demo->Pid())) << demo->Output();
  // The workers' calls are being answered by the main loop.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(WaitLog("worker " + std::to_string(i) + " answered"));
  // The named shutdown event is published while the service runs.
  std::string eventName = std::filesystem::canonical(DEMO_SERVICE).string();
  for (char& c : eventName) c = c == '/' ? '_' : c;
  eventName += ".ServiceShutdown";
  EXPECT_TRUE(std::filesystem::exists(merrowtide::RunFilePath(eventName)));

  demo->Signal(SIGTERM);
  EXPECT_EQ(demo->WaitExit(2s), 0) << "not stopped within 2 s: " << demo->Output();
  std::string reports;
  for (std::string r; !(r = NextReport(demo->Pid(), 100ms)).empty();) reports += r + "\n";
  EXPECT_NE(reports.find("STOPPING=1"), std::string::npos) << reports;

  std::string log = Log();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(log.find("worker " + std::to_string(i) + " ended after"), std::string::npos) << log;
  }
  EXPECT_EQ(Count(log, " wrong\n"), 3);
  EXPECT_EQ(Count(log, ", 0 wrong\n"), 3) << "a sent call came back with another's result";
  EXPECT_LT(log.find("Stopping"), log.find("OnServerShutdown")) << log;
  EXPECT_LT(log.find("OnServerShutdown"), log.find("ExitInstance 0")) << log;
  EXPECT_FALSE(std::filesystem::exists(merrowtide::RunFilePath(eventName)));
}

TEST_F(ServiceAppTest, AStopBeforeTheLoopRunsIsKeptAndEndsTheService) {
  Register();
  auto demo = StartService("early", {"MERROWTIDE_DEMO_HOLD=1"});
  ASSERT_TRUE(WaitLog("OnServiceStart")) << demo->Output();
  demo->Signal(SIGTERM);
  ASSERT_TRUE(WaitLog("stop seen before the loop")) << demo->Output();
  EXPECT_EQ(demo->WaitExit(kBound), 0) << "the stop was lost: " << demo->Output();
  EXPECT_NE(Log().find("ExitInstance 0"), std::string::npos) << Log();
}

TEST_F(ServiceAppTest, SettingTheNamedShutdownEventStopsTheService) {
  Register();
  auto demo = StartService("demo");
  ASSERT_TRUE(WaitReady(demo->Pid())) << demo->Output();
  std::string eventName = std::filesystem::canonical(DEMO_SERVICE).string();
  for (char& c : eventName) c = c == '/' ? '_' : c;
  std::string error;
  ASSERT_TRUE(merrowtide::SetNamedEvent(eventName + ".ServiceShutdown", &error)) << error;
  EXPECT_EQ(demo->WaitExit(kBound), 0) << demo->Output();
}

TEST_F(ServiceAppTest, AFailedStartUpStepIsTheExitStatus) {
  Register();
  const struct {
    const char* step;
    int status;
    const char* logged;
  } cases[] = {
      {"objects", 255, nullptr},       // the object server did not start: -1
      {"sockets", 103, nullptr},
      {"window", 1, "Starting"},       // no code of its own: the framework's, never 0
      {"worker2", 106, "worker 1 ended"},
      {"onstart", 255, "OnServiceStart"},  // OnServiceStart refused: -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove(m_root / "demo.log");
    auto demo = StartService(c.step, {std::string("MERROWTIDE_DEMO_FAIL=") + c.step});
    EXPECT_EQ(demo->WaitExit(kBound), c.status) << demo->Output();
    std::string reports;
    for (std::string r; !(r = NextReport(demo->Pid(), 100ms)).empty();) reports += r + "\n";
    EXPECT_EQ(reports.find("READY=1"), std::string::npos) << reports;
    int code = c.status == 255 ? -1 : c.status;
    EXPECT_NE(reports.find("STATUS=Stopped with exit code " + std::to_string(code)),
              std::string::npos) << reports;
    if (c.logged) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
  }
  // Interactively the same failure gives the same status.
  EXPECT_EQ(Run({}, nullptr, {"MERROWTIDE_DEMO_FAIL=sockets"}), 103);
}

TEST_F(ServiceAppTest, DirectBackendStartsAndStopsTheInstalledService) {
  std::string out;
  ASSERT_EQ(Run({"-install"}, &out), 0) << out;
  service::DirectServiceManager manager(service::UnitDirectory());
  std::string error;
  EXPECT_EQ(manager.Query("MerrowtideDemo"), service::State::Stopped);
  ASSERT_TRUE(manager.Start("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(manager.Query("MerrowtideDemo"), service::State::Running);
  int pid = manager.RunningPid("MerrowtideDemo");

  // While it runs its class object is served: activate it from here and ask for its pid.
  {
    merrowtide::com::ComPtr<IDispatch> status;
    HRESULT hr = merrowtide::com::CoCreateInstance(CLSID_DemoStatus, nullptr, CLSCTX_LOCAL_SERVER,
                                                   IDispatch::kIID, status.put_void());
    ASSERT_EQ(hr, S_OK);
    DISPID id = 0;
    ASSERT_EQ(status->GetIDsOfNames("ProcessId", &id), S_OK);
    merrowtide::com::Variant result;
    ASSERT_EQ(status->Invoke(id, DISPATCH_PROPERTYGET, {}, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.AsInt64(), pid);
  }

  ASSERT_TRUE(manager.Stop("MerrowtideDemo", true, &error)) << error;
  EXPECT_EQ(manager.Query("MerrowtideDemo"), service::State::Stopped);
  EXPECT_NE(Log().find("ExitInstance 0"), std::string::npos) << Log();
  // Stopped: the class is no longer served.
  merrowtide::com::ComPtr<IDispatch> gone;
  EXPECT_EQ(merrowtide::com::CoCreateInstance(CLSID_DemoStatus, nullptr, CLSCTX_LOCAL_SERVER,
                                              IDispatch::kIID, gone.put_void()),
            CO_E_SERVER_EXEC_FAILURE);

  // While it runs, "-remove" is a second instance: it ends at once and removes nothing.
  ASSERT_TRUE(manager.Start("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(Run({"-remove"}, &out), 0) << out;
  EXPECT_EQ(manager.Query("MerrowtideDemo"), service::State::Running);
  ASSERT_TRUE(manager.Stop("MerrowtideDemo", true, &error)) << error;
  EXPECT_EQ(Count(Log(), "ExitInstance 0"), 2u) << Log();
  EXPECT_EQ(Run({"-remove"}, &out), 0) << out;
  EXPECT_EQ(manager.Query("MerrowtideDemo"), service::State::NotInstalled);
}

TEST_F(ServiceAppTest, InteractiveRunWithQtSavesTheWindowPlace) {
  Register();
  DemoProcess demo({"-auto", "-depend", "Foo"}, {"QT_QPA_PLATFORM=offscreen"}, Out("qt"));
  ASSERT_TRUE(WaitLog("worker 3 answered")) << demo.Output();
  demo.Signal(SIGINT);
  EXPECT_EQ(demo.WaitExit(kBound), 0) << demo.Output();
  DWORD type = REG_NONE;
  std::string value;
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide",
                                             "WindowPosition", &value, &type),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  CMainFrame::Placement placement;
  ASSERT_TRUE(CMainFrame::ParseWindowPosition(value, &placement)) << value;
  EXPECT_GT(placement.width, 0);
  EXPECT_GT(placement.height, 0);
}

}  // namespace
