// The uninstaller hook: where it finds its record, when it refuses it, and a whole installation
// recorded by the installer library (data sources, a running service, programs, a virtual root)
// undone by uninstaid-run as a package's removal script runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "datastore/tools/datasource_setup.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/tests/instaid_api.h"
#include "install/instaid/tests/odbc_folder.h"
#include "install/uninstaid/hook_command.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/service/service_manager.h"

namespace {

using merrowtide::install::HookPathFromArguments;
using merrowtide::install::RecordPathFor;
using merrowtide::testing::Eventually;
using merrowtide::testing::ReadFile;
using merrowtide::testing::ScopedEnv;
using merrowtide::testing::TempDir;
using merrowtide::testing::TempRoot;
using merrowtide::testing::WriteFile;
namespace registry = merrowtide::registry;
namespace service = merrowtide::service;

TEST(UninstaidCommandLine, FindsTheHookAfterDashC) {
  using Args = std::vector<std::string>;
  const struct {
    const char* why;
    Args args;
    std::string hook;
  } cases[] = {
      {"joined", {"uninstall", "/A", "-c/usr/lib/merrowtide/libuninstaid.so"}, "/usr/lib/merrowtide/libuninstaid.so"},
      {"separate", {"uninstall", "-c", "/opt/x/libuninstaid.so"}, "/opt/x/libuninstaid.so"},
      {"quoted with blanks", {"uninstall", "-c\"/opt/my dir/libuninstaid.so\""}, "/opt/my dir/libuninstaid.so"},
      {"-c inside an earlier argument", {"uninstall", "/etc/my-config", "-c/lib/libuninstaid.so"}, "/lib/libuninstaid.so"},
      {"only inside another argument", {"uninstall", "--log=/var/log/my-c.log"}, ""},
      {"none", {"uninstall"}, ""},
      {"the program's own name is not an argument", {"-c/evil/libx.so"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(HookPathFromArguments(c.args), c.hook);
  }
  EXPECT_EQ(RecordPathFor("/usr/lib/merrowtide/libuninstaid.so"), "/usr/lib/merrowtide/libuninstaid.INI");
  EXPECT_EQ(RecordPathFor("/opt/my dir/hook"), "/opt/my dir/hook.INI");
  EXPECT_EQ(RecordPathFor("/opt/a.b/uninst.hook.so"), "/opt/a.b/uninst.hook.INI");
}

class UninstaidRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is found where the uninstaller was told it is; its record lies beside it.
    hook_ = dir_ / "libuninstaid.so";
    std::filesystem::copy_file(UNINSTAID_LIBRARY, hook_);
    ini_ = dir_ / "libuninstaid.INI";
    OdbcFolder& odbc = OdbcFolder::Reset();
    systemIni_ = odbc.SystemIni();
    userIni_ = odbc.UserIni();
    log_ = dir_ / "order.log";
  }
  void TearDown() override {
    InstaidApi::Get().SetUninstallINI("");
    (void)InstaidApi::Get().DeleteNTService("MerrowtideRoundTrip");
    (void)InstaidApi::Get().DeleteNTService("MerrowtideIdle");
  }

  // An installation as the installer script makes it.
  void Install() {
    const InstaidApi& api = InstaidApi::Get();
    api.SetUninstallINI(ini_.c_str());
    std::string db = "Database=" + (dir_ / "m.db");
    ASSERT_TRUE(api.InstallDataSource("Merrowtide", "Merrowtide SQLite", db.c_str(), 1)) << api.LastError();
    // A user data source of the same name as a system one: removal takes only the system one.
    ASSERT_TRUE(api.InstallDataSource("MerrowtideUser", "Merrowtide SQLite", db.c_str(), 0)) << api.LastError();
    ASSERT_TRUE(api.InstallDataSource("MerrowtideUser", "Merrowtide SQLite", db.c_str(), 1)) << api.LastError();
    std::string binary = std::string(NOTIFY_HELPER) + " ready " + (dir_ / "service.log");
    ASSERT_TRUE(api.InstallNTService("MerrowtideRoundTrip", "Round trip", 16, 2, 1, binary.c_str(), "", "", "", ""));
    ASSERT_TRUE(api.StartNTService("MerrowtideRoundTrip"));
    ASSERT_EQ(api.GetNTServiceStatus("MerrowtideRoundTrip"), 4);
    // A service that is not running is deleted all the same.
    ASSERT_TRUE(api.InstallNTService("MerrowtideIdle", "Idle", 16, 3, 1, binary.c_str(), "", "", "", ""));
    ASSERT_EQ(api.GetNTServiceStatus("MerrowtideIdle"), 1);
    // Recorded programs append to one file, so the order shows.
    std::string args = "-c \"echo application \\\"$0\\\" >> " + log_ + "\" \"two words\"";
    ASSERT_TRUE(api.UninstallExecuteApplication("/bin/sh", args.c_str()));
    ASSERT_TRUE(api.AddVirtualRoot("", "/Merrowtide", "/var/www/merrowtide", 5, 0));
    // The installer script writes this section itself.
    ASSERT_TRUE(merrowtide::install::WriteProfileString(ini_, "Executed Programs Remove", "/bin/sh",
                                                        "-c \"echo program >> " + log_ + "\""));
    ASSERT_TRUE(merrowtide::install::WriteProfileString(ini_, "ODBC Remove", "Driver1", "ignored"));
    ASSERT_TRUE(merrowtide::install::WriteProfileString(ini_, "Service Remove", "Other", "IGNORED"));
    api.SetUninstallINI("");
  }

  merrowtide::base::RunResult RunHook() {
    return merrowtide::base::RunProgram({UNINSTAID_RUN, "-c" + hook_});
  }

  bool VirtualRootPresent() {
    registry::Key roots;
    std::string data;
    return roots.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots") ==
               ERROR_SUCCESS &&
           registry::QueryString(roots.get(), "/Merrowtide,", &data) == ERROR_SUCCESS;
  }

  TempRoot root_;
  TempDir dir_;
  std::string hook_, ini_, systemIni_, userIni_, log_;
};

TEST_F(UninstaidRoundTrip, UndoesEverythingTheInstallerRecorded) {
  if (service::SystemdRuns()) GTEST_SKIP() << "systemd runs here; this test drives the direct backend";
  Install();
  const InstaidApi& api = InstaidApi::Get();
  int pid = service::DirectServiceManager(service::UnitDirectory()).RunningPid("MerrowtideRoundTrip");
  ASSERT_GT(pid, 0);

  auto run = RunHook();
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "");

  // Programs: "Executed Programs Remove" first, then the applications, arguments as words.
  EXPECT_EQ(ReadFile(log_), "program\napplication two words\n");
  // Data sources: the system ones are gone, the user one stays.
  EXPECT_FALSE(api.IsDataSource("Merrowtide"));
  std::string system = ReadFile(systemIni_);
  EXPECT_EQ(system.find("[Merrowtide]"), std::string::npos) << system;
  EXPECT_EQ(system.find("[MerrowtideUser]"), std::string::npos) << system;
  EXPECT_NE(ReadFile(userIni_).find("[MerrowtideUser]"), std::string::npos);
  // The services were stopped and deleted.
  EXPECT_EQ(api.GetNTServiceStatus("MerrowtideRoundTrip"), -1);
  EXPECT_EQ(api.GetNTServiceStatus("MerrowtideIdle"), -1);
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir_ / "service.log").find("stopped") != std::string::npos; }));
  // The virtual root is gone; the record stays in place.
  EXPECT_FALSE(VirtualRootPresent());
  EXPECT_TRUE(std::filesystem::exists(ini_));
}

TEST_F(UninstaidRoundTrip, RefusesARecordOthersCouldWrite) {
  if (service::SystemdRuns()) GTEST_SKIP() << "systemd runs here; this test drives the direct backend";
  Install();
  const InstaidApi& api = InstaidApi::Get();
  const struct {
    const char* why;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"group-writable record", [&] { ::chmod(ini_.c_str(), 0664); }, [&] { ::chmod(ini_.c_str(), 0600); }},
      {"world-writable record", [&] { ::chmod(ini_.c_str(), 0602); }, [&] { ::chmod(ini_.c_str(), 0600); }},
      {"world-writable folder", [&] { ::chmod(dir_.path().c_str(), 0777); },
       [&] { ::chmod(dir_.path().c_str(), 0700); }},
      {"record owned by another user",
       [&] { ASSERT_EQ(::lchown(ini_.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::lchown(ini_.c_str(), ::geteuid(), ::getegid()), 0); }},
      {"record is a link",
       [&] {
         std::filesystem::rename(ini_, dir_ / "real.INI");
         std::filesystem::create_symlink(dir_ / "real.INI", ini_);
       },
       [&] {
         std::filesystem::remove(ini_);
         std::filesystem::rename(dir_ / "real.INI", ini_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (std::string(c.why).find("another user") != std::string::npos && ::geteuid() != 0) continue;
    c.spoil();
    auto run = RunHook();
    c.mend();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("nothing undone"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(log_)) << "no recorded program ran";
    EXPECT_TRUE(api.IsDataSource("Merrowtide"));
    EXPECT_EQ(api.GetNTServiceStatus("MerrowtideRoundTrip"), 4);
    EXPECT_TRUE(VirtualRootPresent());
  }
  // Mended, the same record is undone.
  auto run = RunHook();
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(api.IsDataSource("Merrowtide"));
}

TEST_F(UninstaidRoundTrip, RunnerNeedsAHookPath) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{UNINSTAID_RUN},
                                               std::vector<std::string>{UNINSTAID_RUN, "-crelative/lib.so"}}) {
    auto run = merrowtide::base::RunProgram(argv);
    EXPECT_EQ(run.exitCode, 2) << run.output;
  }
  auto run = merrowtide::base::RunProgram({UNINSTAID_RUN, "-c" + (dir_ / "missing.so")});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // Without a record nothing happens and nothing fails.
  run = RunHook();
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
