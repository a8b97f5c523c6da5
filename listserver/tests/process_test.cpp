// merrowtide as real processes on a real database: one instance at a time, an orderly stop on
// SIGTERM, the exit status, log lines and error events of every start-up step that fails, and the
// statistics objects as clients in other processes see them (merrowtide-script and this test as a
// C++ client): reading, Clear, the mutators refused, list events following the database, and the
// counters kept across a restart and a kill -9 (the stored record read by Python's struct).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "listserver/database_proxy.h"
#include "listserver/statistics_record.h"
#include "listserver/tests/listserver_test_support.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "platform/base/unique_fd.h"
#include "platform/com/com.h"
#include "platform/registry/reg_key.h"
#include "platform/remote/settings.h"

namespace {

namespace com = merrowtide::com;
namespace ls = merrowtide::listserver;
using merrowtide::listserver::test::EventSink;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::Eventually;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // for what should take milliseconds

// The environment of a server run: interactive, no display, no service manager.
const std::vector<std::string> kServerEnv = {"NOTIFY_SOCKET=", "DISPLAY=", "WAYLAND_DISPLAY="};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    ASSERT_TRUE(g_DatabaseManager.Open());
    (void)g_DatabaseManager.DropAllTables();  // none yet in a new database
    ASSERT_TRUE(g_DatabaseManager.CreateAllTables());
    ASSERT_TRUE(g_DatabaseManager.AddList("alpha"));
    ASSERT_TRUE(g_DatabaseManager.AddList("beta"));
    logPath_ = CListSettings().GetSMTPLocalStorage() + "/merrowtide.log";
    std::filesystem::remove(logPath_);  // written by earlier tests of this process

    // The instance's own system log socket: the server's error events arrive here.
    std::filesystem::create_directories(instance_->Root() + "/dev");
    syslog_ = merrowtide::base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(syslog_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = instance_->Root() + "/dev/log";
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::filesystem::remove(path);  // left by an earlier test of this process
    ASSERT_EQ(::bind(syslog_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string out;
    ASSERT_EQ(merrowtide::testenv::Run({MERROWTIDE_PROGRAM, "-regserver"}, &out, kServerEnv), 0) << out;
  }

  bool Start(ChildProcess* child, const char* program = MERROWTIDE_PROGRAM,
             std::vector<std::string> env = {}) {
    env.insert(env.end(), kServerEnv.begin(), kServerEnv.end());
    // The sanitizer build's leak checker: the PostgreSQL driver's own loss is not the program's.
    const std::string suppressions = instance_->Root() + "/lsan.supp";
    merrowtide::testing::WriteFile(suppressions, "leak:psqlodbca.so\n");
    env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    std::string error;
    if (!child->Start({program}, env, true, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }
  // Up: the class socket is there and the lists are registered.
  bool WaitUp() {
    return Eventually([&] {
      return std::filesystem::exists(com::ClassSocketPath(CLSID_ServerStatus)) &&
             Log().find("Merrowtide is using database type: ") != std::string::npos && Script({"get", "Count"}) == "3\n";
    }, kBound);
  }
  std::string Log() { return merrowtide::testing::ReadFile(logPath_); }
  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      std::string text = line.size() > 20 ? line.substr(20) : line;
      // The control thread's first pass finds no POP3 server here; that is not these tests' concern.
      if (text.rfind("Failed to connect to POP3 server ", 0) == 0) continue;
      texts.push_back(text);
    }
    return texts;
  }
  std::string Events() {
    std::string all;
    char buffer[2048];
    ssize_t n;
    while ((n = ::recv(syslog_.get(), buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<size_t>(n)) += "\n";
    return all;
  }
  // merrowtide-script on ServerStatus; its output, or "exit N: ..." when it failed.
  std::string Script(std::vector<std::string> steps) {
    std::vector<std::string> argv{MERROWTIDE_SCRIPT, "Merrowtide.ServerStatus"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    int rc = merrowtide::testenv::Run(argv, &out);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
  }
  std::string RecordHex(const std::string& list) {
    merrowtide::registry::Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_STATISTICS_KEY) != ERROR_SUCCESS) return "";
    std::string data(200, '\0');
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    if (RegQueryValueEx(key.get(), list.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
      return "";
    data.resize(size);
    return data;
  }
  void Preload(const std::string& list, int32_t incoming, int32_t rejects) {
    ls::StatisticsValues v;
    v.name = list;
    v.totalIncoming = incoming;
    v.rejects = rejects;
    v.lastCleared = com::DateFromUnixTime(1700000000);
    ASSERT_TRUE(ls::SaveStatistics(v));
  }

  merrowtide::testenv::Instance* instance_ = nullptr;
  std::string logPath_;
  merrowtide::base::UniqueFd syslog_;
};

TEST_F(ProcessTest, OneInstanceAndAnOrderlyStopOnSigterm) {
  ChildProcess first;
  ASSERT_TRUE(Start(&first));
  ASSERT_TRUE(WaitUp()) << Log() << first.ReadAll(1s);

  // A second one ends at once and does nothing, even with a switch.
  const std::string appIdFile = merrowtide::testing::ReadFile(instance_->Root() + "/etc/registry/HKLM.reg");
  for (const char* arg : {"", "-unregserver"}) {
    SCOPED_TRACE(arg);
    std::vector<std::string> argv{MERROWTIDE_PROGRAM};
    if (*arg) argv.push_back(arg);
    std::string out;
    EXPECT_EQ(merrowtide::testenv::Run(argv, &out, kServerEnv), 0) << out;
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(merrowtide::testing::ReadFile(instance_->Root() + "/etc/registry/HKLM.reg"), appIdFile);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(5s), 0) << "not stopped within 5 s";
  const std::vector<std::string> expected = {"Starting Korvane Merrowtide 2.2",
                                             std::string("Merrowtide is using database type: ") +
                                                 (merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::SQLite
                                                      ? "SQLite"
                                                      : "PostgreSQL"),
                                             "Stopping Korvane Merrowtide"};
  EXPECT_EQ(LogTexts(), expected);
  EXPECT_EQ(Events(), "");
}

// Copies of Confirm.dat that a killed save left behind hold live codes: start-up removes them.
TEST_F(ProcessTest, StartUpRemovesTheCopiesOfAnInterruptedConfirmationSave) {
  const std::string storage = CListSettings().GetSMTPLocalStorage();
  std::filesystem::create_directories(storage);
  const std::string stale = storage + "/.Confirm.dat.Q7x2Lp";
  merrowtide::testing::WriteFile(stale, std::string(2 * 568, 'c'));
  ChildProcess server;
  ASSERT_TRUE(Start(&server));
  ASSERT_TRUE(WaitUp()) << Log() << server.ReadAll(1s);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_NE(Log().find("Removed 1 temporary copies of Confirm.dat left by saves that never finished"), std::string::npos)
      << Log();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s), 0);
}

TEST_F(ProcessTest, EachFailedStartupStepHasItsExitCodeLogAndEvent) {
  struct Case {
    const char* fail;  // the step the seam fails; "" with a data source that does not exist
    int status;
    std::vector<std::string> log;  // every line, in order (the type line given as "<type>")
    const char* event;             // "" for none
  };
  const std::string kStart = "Starting Korvane Merrowtide 2.2";
  const std::string kStop = "Stopping Korvane Merrowtide";
  const std::string kNoDb = "Unable to open database.  Driver is not configured, or username or password is invalid";
  const std::vector<Case> cases = {
      {"com", 255, {}, ""},
      {"sockets", 103, {}, "Windows sockets initialization failed."},
      {"database", 1, {kStart, kNoDb}, ""},
      {"", 1, {kStart, kNoDb}, ""},
      {"window", 1, {kStart, "<type>", kStop}, ""},
      {"statistics", 104, {kStart, "<type>", "Unable to create instance of status object: Unspecified error.", kStop},
       "Unable to initialize statistics handler."},
      {"control", 105, {kStart, "<type>", kStop}, "Unable to start Control Message Handler.  Service Halted."},
      {"pop", 106, {kStart, "<type>", kStop}, "Unable to start List Message Handler.  Service Halted."},
      {"send", 107, {kStart, "<type>", kStop}, "Unable to start List Send Handler.  Service Halted."},
      {"maintenance", 108, {kStart, "<type>", kStop}, "Unable to start maintenance handler.  Service Halted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.fail ? c.fail : "no data source");
    std::filesystem::remove(logPath_);
    (void)Events();
    std::vector<std::string> env;
    if (*c.fail) env.push_back(std::string("MERROWTIDE_TEST_FAIL=") + c.fail);
    else env = {"ODBCINI=" + instance_->Root() + "/nowhere/odbc.ini", "ODBCSYSINI=" + instance_->Root() + "/nowhere"};
    ChildProcess child;
    ASSERT_TRUE(Start(&child, MERROWTIDE_TESTABLE, env));
    const int status = child.Wait(kBound);
    const std::string output = child.ReadAll(1s);
    EXPECT_EQ(status, c.status) << output;  // a crash in teardown would be 128 + its signal
    std::vector<std::string> log = LogTexts();
    for (std::string& line : log)
      if (line.rfind("Merrowtide is using database type: ", 0) == 0) line = "<type>";
    // The statistics line carries the system's text for the failure.
    EXPECT_EQ(log, c.log);
    const std::string events = Events();
    if (*c.event) {
      EXPECT_NE(events.find(std::string(c.event) + " (event 0x"), std::string::npos) << events;
      EXPECT_NE(events.find("Merrowtide"), std::string::npos) << events;
    } else {
      EXPECT_EQ(events, "");
    }
  }
}

TEST_F(ProcessTest, ClientsReadClearAndAreRefusedTheMutators) {
  Preload("alpha", 5, 2);
  Preload("beta", 3, 1);
  ChildProcess server;
  ASSERT_TRUE(Start(&server));
  ASSERT_TRUE(WaitUp()) << Log();

  // The script host: names in map order, alpha's stored counters, the mutators refused.
  EXPECT_EQ(Script({"get", "Item", "2", "--", "get", "Name"}), "[object]\nalpha\n");
  EXPECT_EQ(Script({"call", "GetListInfo", "alpha", "--", "get", "TotalIncoming"}), "[object]\n5\n");
  for (std::vector<std::string> refused :
       {std::vector<std::string>{"call", "GetListInfo", "alpha", "--", "call", "IncTotalIncoming"},
        std::vector<std::string>{"call", "AddList", "zeta"}, std::vector<std::string>{"call", "RemoveList", "alpha"}}) {
    SCOPED_TRACE(refused.back());
    std::string out = Script(refused);
    EXPECT_EQ(out.rfind("exit 1:", 0), 0u) << out;
    EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
  }
  EXPECT_EQ(Script({"get", "Count"}), "3\n");

  // A C++ client with a sink: Clear works and is heard; Inc* is refused and changes nothing.
  {
    com::ComPtr<IServerStatus> status;
    ASSERT_EQ(com::CreateInstance(CLSID_ServerStatus, CLSCTX_LOCAL_SERVER, &status), S_OK);
    com::ComPtr<IListInfo> beta;
    ASSERT_EQ(status->GetListInfo("beta", beta.put()), S_OK);
    com::ComPtr<EventSink> sink = com::MakeObject<EventSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(merrowtide::listserver::test::Advise(beta.get(), DIID_DIListInfoNotifySink, sink.get(), &cookie), S_OK);
    EXPECT_EQ(beta->IncRejects(), E_ACCESSDENIED);
    IListInfo* none = nullptr;
    EXPECT_EQ(status->AddList("zeta", &none), E_ACCESSDENIED);
    int32_t v = -1;
    EXPECT_EQ((beta->get_Rejects(&v), v), 1);
    ASSERT_EQ(beta->Clear(), S_OK);
    EXPECT_TRUE(sink->WaitCount(DISPID_OnChanged, 1));
    EXPECT_EQ((beta->get_TotalIncoming(&v), v), 0);
    EXPECT_EQ((beta->get_Rejects(&v), v), 0);
  }

  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(kBound), 0);
  // Read apart from the program: alpha kept, beta cleared now.
  auto alpha = merrowtide::listserver::test::PythonDecode(RecordHex("alpha"));
  EXPECT_EQ(alpha["TotalIncoming"], "5");
  EXPECT_EQ(alpha["Rejects"], "2");
  EXPECT_EQ(alpha["LastCleared"], "2023-11-14 22:13:20");
  auto beta = merrowtide::listserver::test::PythonDecode(RecordHex("beta"));
  EXPECT_EQ(beta["TotalIncoming"], "0");
  EXPECT_EQ(beta["Rejects"], "0");
  EXPECT_NE(beta["LastCleared"], "2023-11-14 22:13:20");

  // And after a restart the server shows what was stored.
  ChildProcess again;
  ASSERT_TRUE(Start(&again));
  ASSERT_TRUE(WaitUp()) << Log();
  EXPECT_EQ(Script({"call", "GetListInfo", "alpha", "--", "get", "TotalIncoming"}), "[object]\n5\n");
  EXPECT_EQ(Script({"call", "GetListInfo", "beta", "--", "get", "LastCleared"}), "[object]\n" + beta["LastCleared"] + "\n");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(kBound), 0);
}

// Another computer's client comes through the remote-access gateway: it may read and Clear, and
// is refused the mutators as a local one is.
TEST_F(ProcessTest, ClientsThroughTheGatewayMayReadAndClearOnly) {
  const std::string secretFile = instance_->Root() + "/gateway.secret";
  merrowtide::testing::WriteFile(secretFile, "7c1e5a0b9d2f4e6a8b3c5d7e9f1a2b4c\n");
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  {
    merrowtide::registry::Key key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_GATEWAY_KEY), ERROR_SUCCESS);
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"SecretFile", secretFile},
                                      {"Listen", "127.0.0.1:0"}})
      ASSERT_EQ(merrowtide::registry::SetValue(key.get(), name, REG_SZ, value + std::string(1, '\0')), ERROR_SUCCESS);
  }
  ChildProcess gateway;
  ASSERT_TRUE(gateway.Start({MERROWTIDE_GATEWAY}, {}, true));
  std::string line = gateway.WaitLine("listening on ");
  ASSERT_FALSE(line.empty());
  const std::string address = line.substr(std::string("listening on ").size());
  Preload("beta", 3, 1);
  ChildProcess server;
  ASSERT_TRUE(Start(&server));
  ASSERT_TRUE(WaitUp()) << Log();

  // merrowtide-script as a client of another computer: the gateway's address.
  auto script = [&](std::vector<std::string> steps) {
    std::vector<std::string> argv{MERROWTIDE_SCRIPT, "--computer", address, "Merrowtide.ServerStatus"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    int rc = merrowtide::testenv::Run(argv, &out);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
  };
  EXPECT_EQ(script({"get", "Count"}), "3\n");
  EXPECT_EQ(script({"call", "GetListInfo", "beta", "--", "get", "Rejects"}), "[object]\n1\n");
  std::string refused = script({"call", "GetListInfo", "beta", "--", "call", "IncRejects"});
  EXPECT_NE(refused.find("0x80070005"), std::string::npos) << refused;
  refused = script({"call", "RemoveList", "beta"});
  EXPECT_NE(refused.find("0x80070005"), std::string::npos) << refused;
  EXPECT_EQ(script({"call", "GetListInfo", "beta", "--", "call", "Clear", "--", "get", "Rejects"}), "[object]\n0\n");
  EXPECT_EQ(script({"get", "Count"}), "3\n");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(kBound), 0);
  gateway.Signal(SIGTERM);
  (void)gateway.Wait(kBound);
}

TEST_F(ProcessTest, ListEventsFollowTheDatabase) {
  ChildProcess server;
  ASSERT_TRUE(Start(&server, MERROWTIDE_TESTABLE, {"MERROWTIDE_TEST_WAKE_MS=100"}));
  ASSERT_TRUE(WaitUp()) << Log();
  com::ComPtr<IServerStatus> status;
  ASSERT_EQ(com::CreateInstance(CLSID_ServerStatus, CLSCTX_LOCAL_SERVER, &status), S_OK);
  com::ComPtr<EventSink> sink = com::MakeObject<EventSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(merrowtide::listserver::test::Advise(status.get(), DIID_DIServerStatusNotifySink, sink.get(), &cookie), S_OK);

  ASSERT_TRUE(g_DatabaseManager.AddList("gamma"));
  ASSERT_TRUE(sink->WaitCount(DISPID_OnAddList, 1));
  EXPECT_EQ(sink->LastName(), "gamma");
  CListRecord beta(&g_DatabaseManager);
  ASSERT_TRUE(beta.Get("beta"));
  ASSERT_TRUE(beta.Delete());
  ASSERT_TRUE(sink->WaitCount(DISPID_OnRemoveList, 1));
  EXPECT_EQ(sink->LastName(), "beta");
  int32_t count = 0;
  ASSERT_EQ(status->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  com::ComPtr<IListInfo> gamma;
  EXPECT_EQ(status->GetListInfo("gamma", gamma.put()), S_OK);
  EXPECT_EQ(sink->Count(DISPID_OnAddList), 1);

  // The shutdown is announced to the client, which then lets go, as a monitor does.
  server.Signal(SIGTERM);
  EXPECT_TRUE(sink->WaitCount(DISPID_OnServerShutdown, 1));
  gamma.reset();
  status.reset();
  EXPECT_EQ(server.Wait(kBound), 0);
}

TEST_F(ProcessTest, AKilledServerLosesAtMostTheLastSavePeriod) {
  Preload("alpha", 5, 2);
  ChildProcess server;
  ASSERT_TRUE(Start(&server, MERROWTIDE_TESTABLE, {"MERROWTIDE_TEST_SAVE_MS=100"}));
  ASSERT_TRUE(WaitUp()) << Log();
  EXPECT_EQ(Script({"call", "GetListInfo", "alpha", "--", "call", "Clear"}), "[object]\n");
  // Saved by the period, with no client letting go and no shutdown.
  ASSERT_TRUE(Eventually([&] {
    ls::StatisticsValues v;
    return ls::LoadStatistics("alpha", &v) && v.totalIncoming == 0;
  }, kBound));
  server.Signal(SIGKILL);
  EXPECT_EQ(server.Wait(kBound), 128 + SIGKILL);
  auto alpha = merrowtide::listserver::test::PythonDecode(RecordHex("alpha"));
  EXPECT_EQ(alpha["TotalIncoming"], "0");
  EXPECT_EQ(alpha["Rejects"], "0");
  EXPECT_NE(alpha["LastCleared"], "2023-11-14 22:13:20");

  ChildProcess again;
  ASSERT_TRUE(Start(&again));
  ASSERT_TRUE(WaitUp()) << Log();
  EXPECT_EQ(Script({"call", "GetListInfo", "alpha", "--", "get", "LastCleared"}), "[object]\n" + alpha["LastCleared"] + "\n");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(kBound), 0);
}

}  // namespace
