// The installer library's exports for services, data sources and SQL, and its IIS, DCOM and ADO
// probes, called through dlopen with their effects read back: unit files and running processes
// of the direct service backend, odbc.ini files and databases through the real unixODBC and
// SQLite driver, and the registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "datastore/tools/datasource_setup.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/tests/instaid_api.h"
#include "install/instaid/tests/odbc_folder.h"
#include "testing/postgres.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/service/service_manager.h"

namespace {

using merrowtide::install::ReadProfileString;
using merrowtide::testing::Eventually;
using merrowtide::testing::ReadFile;
using merrowtide::testing::ScopedEnv;
using merrowtide::testing::TempDir;
using merrowtide::testing::TempRoot;
using merrowtide::testing::WriteFile;
namespace registry = merrowtide::registry;
namespace service = merrowtide::service;

const InstaidApi& Api() { return InstaidApi::Get(); }

// Each test gets a new fixture object, so its folder and its uninstall record start fresh. What a
// call changed is then looked up in the registry, a unit file, an odbc.ini or `ini_`, because a
// true return value alone would not show that anything was written.
class InstaidSystem : public ::testing::Test {
 protected:
  // Only the path is handed over here; the file is not created. Calls that install something add
  // their entries to it, and the tests read the same path back with ReadProfileString.
  void SetUp() override {
    ini_ = dir_ / "setup.INI";
    Api().SetUninstallINI(ini_.c_str());
  }
  // The path is held by the library and not by the fixture, so it is reset before `dir_`, the
  // folder it points into, is destroyed.
  void TearDown() override { Api().SetUninstallINI(""); }
  // Members are built in this order and destroyed in reverse, so the root exists before `dir_` and
  // outlives it. Keep it first.
  TempRoot root_;
  TempDir dir_;
  std::string ini_;
};

// --- IIS, DCOM, ADO ---

TEST_F(InstaidSystem, ProbesAnswerForThisMachine) {
  EXPECT_TRUE(Api().IsDCOMInstalled()) << "the object layer stands in for DCOM";
  EXPECT_FALSE(Api().IsIIS40Installed()) << "no metabase class is registered";
  // Starts at a value no check expects, so the 0 below proves that a failed probe writes its
  // output instead of leaving it alone.
  int version = 7;
  EXPECT_FALSE(Api().IsIISInstalled(&version));
  EXPECT_EQ(version, 0);

  // An IIS 3 installation is recognised by its registry keys.
  registry::Key inetsrv, asp;
  // The two keys are created one at a time, with a probe between them, to show that the first is
  // not enough by itself.
  ASSERT_EQ(inetsrv.Create(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Inetsrv\\CurrentVersion"), ERROR_SUCCESS);
  std::string name = "Microsoft Peer Web Server 2.0";
  // The registry stores REG_SZ data with its terminator, so the NUL is appended to the string and
  // counted in its length.
  ASSERT_EQ(registry::SetValue(inetsrv.get(), "ServiceName", REG_SZ, name + '\0'), ERROR_SUCCESS);
  EXPECT_FALSE(Api().IsIISInstalled(&version)) << "the ASP parameters key is still missing";
  ASSERT_EQ(asp.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\ASP\\Parameters"),
            ERROR_SUCCESS);
  EXPECT_TRUE(Api().IsIISInstalled(&version));
  // The name ends in "2.0" but the answer is 3: the version does not come from the number in
  // ServiceName.
  EXPECT_EQ(version, 3);
  // Both keys stay in place and only the name changes, so the false answer below must come from
  // comparing the name.
  name = "Other Web Server";
  ASSERT_EQ(registry::SetValue(inetsrv.get(), "ServiceName", REG_SZ, name + '\0'), ERROR_SUCCESS);
  EXPECT_FALSE(Api().IsIISInstalled(&version));

  Api().FillIISWebServerList(nullptr, 1001, "W3SVC");  // no metabase: nothing to list, no harm
}

// The value is named after the root plus a comma, and its data is the folder, an empty middle
// field and the fourth argument: "/Merrowtide" with 5 gives "/Merrowtide," =
// "/var/www/merrowtide,,5". The second call names a site and passes 3 as its last argument, yet
// lands in the same key, and neither shows up in the data.
TEST_F(InstaidSystem, AddVirtualRootWritesTheIis3ValueAndRecordsIt) {
  ASSERT_TRUE(Api().AddVirtualRoot("", "/Merrowtide", "/var/www/merrowtide", 5, 0));
  ASSERT_TRUE(Api().AddVirtualRoot("Default Web Site", "/Scripts", "/var/www/scripts", 4, 3));
  registry::Key roots;
  ASSERT_EQ(roots.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots"),
            ERROR_SUCCESS);
  std::string data;
  ASSERT_EQ(registry::QueryString(roots.get(), "/Merrowtide,", &data), ERROR_SUCCESS);
  EXPECT_EQ(data, "/var/www/merrowtide,,5");
  ASSERT_EQ(registry::QueryString(roots.get(), "/Scripts,", &data), ERROR_SUCCESS);
  EXPECT_EQ(data, "/var/www/scripts,,4");
  // The record's key is the registry value's name, comma included, so an entry identifies exactly
  // the value that was added.
  EXPECT_EQ(ReadProfileString(ini_, "Virtual Roots Remove", "/Merrowtide,", ""), "IIS30ROOT");
  EXPECT_EQ(ReadProfileString(ini_, "Virtual Roots Remove", "/Scripts,", ""), "IIS30ROOT");
  EXPECT_FALSE(Api().AddVirtualRoot("", "/Bad\nRoot", "/x", 1, 0));
}

TEST_F(InstaidSystem, IsADOInstalledComparesTheLibraryVersion) {
  EXPECT_FALSE(Api().IsADOInstalled(nullptr)) << "nothing registers ADO here";
  // The lookup goes from the ProgID's CLSID subkey to that class's InprocServer32 key, whose
  // default value is the library path. Both links have to be registered before a version can be
  // compared.
  const char* clsid = "{00000514-0000-0010-8000-00AA006D2EA4}";
  registry::Key prog, server;
  ASSERT_EQ(prog.Create(HKEY_CLASSES_ROOT, "ADODB.Connection\\CLSID"), ERROR_SUCCESS);
  ASSERT_EQ(registry::SetValue(prog.get(), "", REG_SZ, std::string(clsid) + '\0'), ERROR_SUCCESS);
  ASSERT_EQ(server.Create(HKEY_CLASSES_ROOT, std::string("CLSID\\") + clsid + "\\InprocServer32"), ERROR_SUCCESS);
  const struct {
    const char* file;
    const char* minimum;
    bool installed;
  } cases[] = {
      {"libmsado.so.2.0.3002.0", "2.0", true},   {"libmsado.so.2.0.3002.0", "", true},
      {"libmsado.so.2.0.3002.0", nullptr, true}, {"libmsado.so.1.5.0.0", "2.0", false},
      {"libmsado.so.2.1", "2.0.9999", true},     {"libmsado.so.2.0", "2.0.0.1", false},
      {"libmsado.so", "1.0", false},             {"libmsado.so", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " >= " + (c.minimum ? c.minimum : "(null)"));
    std::string path = dir_ / c.file;
    // The file is empty, so the version can only be read from its name.
    WriteFile(path, "");
    ASSERT_EQ(registry::SetValue(server.get(), "", REG_SZ, path + '\0'), ERROR_SUCCESS);
    // The export returns an int, so it is turned into a bool before the comparison.
    EXPECT_EQ(Api().IsADOInstalled(c.minimum) != 0, c.installed);
    std::filesystem::remove(path);
  }
  // The registry still names the last case's path, which passed with this same empty minimum while
  // the file existed. Only the deleted file can change the answer.
  EXPECT_FALSE(Api().IsADOInstalled("")) << "the registered library is gone";
}

// --- services (the direct backend: no systemd runs here) ---

TEST_F(InstaidSystem, ServicesAreInstalledRunAndDeleted) {
  if (service::SystemdRuns()) GTEST_SKIP() << "systemd runs here; these tests drive the direct backend";
  std::string record = dir_ / "service.log";
  // The program path and the record path are both quoted, so that a blank in either does not split
  // it. The helper writes to the record file, which lets the test see what the process did and not
  // just what the status call reports.
  std::string binary = std::string("\"") + NOTIFY_HELPER + "\" ready \"" + record + "\"";
  // The status is -1 for a service that is not installed; otherwise it is the Windows state code,
  // 1 for stopped and 4 for running.
  EXPECT_EQ(Api().GetNTServiceStatus("MerrowtideTest"), -1);
  ASSERT_TRUE(Api().InstallNTService("MerrowtideTest", "Korvane Merrowtide Test", 16, 3, 1, binary.c_str(), "",
                                     "", "", "secret-password"));
  EXPECT_EQ(ReadProfileString(ini_, "Service Remove", "MerrowtideTest", ""), "NTSERVICE");
  std::string unit = ReadFile(service::UnitPath(service::UnitDirectory(), "MerrowtideTest"));
  EXPECT_EQ(unit.find("secret-password"), std::string::npos) << "the password is never stored";
  EXPECT_EQ(Api().GetNTServiceStatus("MerrowtideTest"), 1);

  ASSERT_TRUE(Api().StartNTService("MerrowtideTest"));
  // Checked once, without polling: StartNTService must not return before the service counts as
  // running.
  EXPECT_EQ(Api().GetNTServiceStatus("MerrowtideTest"), 4);
  EXPECT_NE(ReadFile(record).find("pid="), std::string::npos);
  // Re-installing stops and replaces the running service.
  ASSERT_TRUE(Api().InstallNTService("MerrowtideTest", "Korvane Merrowtide Test", 16, 2, 1, binary.c_str(), "",
                                     "", "", ""));
  // Polled, because the test does not require the replaced service to be down at the moment the
  // install call returns.
  EXPECT_TRUE(Eventually([] { return Api().GetNTServiceStatus("MerrowtideTest") == 1; }));
  ASSERT_TRUE(Api().StartNTService("MerrowtideTest"));
  EXPECT_TRUE(Api().StopNTService("MerrowtideTest"));  // does not wait
  EXPECT_TRUE(Eventually([] { return Api().GetNTServiceStatus("MerrowtideTest") == 1; }));
  EXPECT_TRUE(Eventually([&] { return ReadFile(record).find("stopped") != std::string::npos; }));

  // Deleted while it runs: it has ended by the time its unit is gone (nothing could stop it
  // afterwards).
  ASSERT_TRUE(Api().StartNTService("MerrowtideTest"));
  // Runs add to the same record, so a later position of the last "stopped" means one more stop.
  // The wait above matters here: if the word were absent, rfind would give npos, the largest
  // size_t, and no position could exceed it.
  const size_t stopsBefore = ReadFile(record).rfind("stopped");
  EXPECT_TRUE(Api().DeleteNTService("MerrowtideTest"));
  // Read without polling, unlike after StopNTService: deletion has to wait until the process has
  // ended and written its line.
  EXPECT_GT(ReadFile(record).rfind("stopped"), stopsBefore) << ReadFile(record);
  EXPECT_EQ(Api().GetNTServiceStatus("MerrowtideTest"), -1);
  EXPECT_FALSE(std::filesystem::exists(service::DirectServiceManager::PidFilePath("MerrowtideTest")));
  // Once deleted, the service is unknown to all three calls, and each reports failure instead of
  // quietly succeeding.
  EXPECT_FALSE(Api().DeleteNTService("MerrowtideTest"));
  EXPECT_FALSE(Api().StartNTService("MerrowtideTest"));
  EXPECT_FALSE(Api().StopNTService("MerrowtideTest"));
}

TEST_F(InstaidSystem, ServiceUnitsTakeDependenciesAndRefuseUnsafeText) {
  if (service::SystemdRuns()) GTEST_SKIP() << "systemd runs here; these tests drive the direct backend";
  const std::string binary = std::string(NOTIFY_HELPER) + " ready /dev/null";
  // "a|b" and "a|b|" give the same two dependencies.
  for (const char* deps : {"merrowtide-gateway|Merrowtide", "merrowtide-gateway|Merrowtide|"}) {
    SCOPED_TRACE(deps);
    // The second round installs over the unit left by the first, so this also covers replacing a
    // service that is not running.
    ASSERT_TRUE(Api().InstallNTService("MerrowtideSMTP", "Korvane SMTP", 16, 2, 1, binary.c_str(), "", deps, "", ""));
    service::UnitConfig config;
    std::string error;
    ASSERT_TRUE(service::ReadUnit(service::UnitDirectory(), "MerrowtideSMTP", &config, &error)) << error;
    // Each bare name gains ".service" and the order is kept. The bar at the end of the second list
    // must not produce an empty third entry.
    EXPECT_EQ(config.dependencies, (std::vector<std::string>{"merrowtide-gateway.service", "Merrowtide.service"}));
    // The 2 passed as the start type is Windows' automatic start.
    EXPECT_TRUE(config.autoStart);
    EXPECT_EQ(config.program, NOTIFY_HELPER);
    EXPECT_EQ(config.arguments, (std::vector<std::string>{"ready", "/dev/null"}));
  }
  // Each row breaks one rule and keeps the other arguments acceptable, so a refusal can be put
  // down to that rule. Unit files are read line by line, which is why a line end matters: the text
  // after it would become a directive of its own, such as ExecStartPre.
  const struct {
    const char* why;
    const char* name;
    std::string binary;
    const char* deps;
    const char* account;
  } refused[] = {
      {"name leaves the unit folder", "../../evil", binary, "", ""},
      {"name with a slash", "a/b", binary, "", ""},
      {"line end in the program", "MerrowtideX", binary + "\nExecStartPre=/bin/rm -rf /", "", ""},
      {"line end in a dependency", "MerrowtideX", binary, "a\nExecStartPre=/bin/false", ""},
      {"relative program", "MerrowtideX", "helper ready", "", ""},
      {"another account", "MerrowtideX", binary, "", "nobody"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(Api().InstallNTService(r.name, "x", 16, 3, 1, r.binary.c_str(), "", r.deps, r.account, ""));
  }
  size_t units = 0;
  // The cast only keeps the compiler from warning about the unused loop variable.
  for (const auto& e : std::filesystem::directory_iterator(service::UnitDirectory())) ++units, (void)e;
  EXPECT_EQ(units, 1u) << "only MerrowtideSMTP was written";
  // The count above covers the unit folder alone, so a file written outside it by the "../../evil"
  // name has to be looked for separately.
  EXPECT_FALSE(std::filesystem::exists(root_ / "evil.service"));
  // The default "absent" tells a missing entry from one that exists with an empty value.
  EXPECT_EQ(ReadProfileString(ini_, "Service Remove", "MerrowtideX", "absent"), "absent");
  EXPECT_TRUE(Api().DeleteNTService("MerrowtideSMTP"));
}

// --- ODBC ---

class InstaidOdbc : public InstaidSystem {
 protected:
  // The ODBC folder is shared by the whole process, so it is reset for each test, while the
  // database path lies in the test's own folder and names a file that does not exist yet.
  // `connect_` names the driver directly and therefore needs no data source entry.
  void SetUp() override {
    InstaidSystem::SetUp();
    OdbcFolder& odbc = OdbcFolder::Reset();
    systemIni_ = odbc.SystemIni();
    userIni_ = odbc.UserIni();
    db_ = dir_ / "install.db";
    connect_ = "DRIVER=" + std::string(merrowtide::dbsetup::kSqliteDriver) + ";Database=" + db_;
  }
  std::string systemIni_, userIni_, db_, connect_;
};

TEST_F(InstaidOdbc, DataSourcesAreAddedFoundAndRecorded) {
  // The driver is registered as "Merrowtide SQLite"; the lower-case spelling shows that the lookup
  // ignores case.
  EXPECT_TRUE(Api().IsDatabaseDriver("merrowtide sqlite"));
  EXPECT_FALSE(Api().IsDatabaseDriver("No Such Driver"));
  EXPECT_FALSE(Api().IsDataSource("Merrowtide"));

  // Bars separate the attributes, and each one becomes a line of its own in the data source's
  // section. The bar at the end is optional, as the user data source below shows.
  std::string attrs = "Database=" + db_ + "|JournalMode=WAL|";
  // The last argument picks the file: 1 for the system odbc.ini, 0 for the user's.
  ASSERT_TRUE(Api().InstallDataSource("Merrowtide", "Merrowtide SQLite", attrs.c_str(), 1)) << Api().LastError();
  std::string system = ReadFile(systemIni_);
  EXPECT_NE(system.find("[Merrowtide]"), std::string::npos) << system;
  EXPECT_NE(system.find("Database=" + db_), std::string::npos) << system;
  EXPECT_NE(system.find("JournalMode=WAL"), std::string::npos) << system;
  EXPECT_TRUE(Api().IsDataSource("MERROWTIDE"));

  // A user data source goes to the user's odbc.ini.
  ASSERT_TRUE(Api().InstallDataSource("MerrowtideUser", "Merrowtide SQLite", ("Database=" + db_).c_str(), 0))
      << Api().LastError();
  EXPECT_NE(ReadFile(userIni_).find("[MerrowtideUser]"), std::string::npos);
  EXPECT_EQ(ReadFile(systemIni_).find("[MerrowtideUser]"), std::string::npos);
  EXPECT_TRUE(Api().IsDataSource("merrowtideuser"));

  // System and user data sources share one numbering, in order of installation, and each value
  // holds the driver, a semicolon and the name.
  EXPECT_EQ(ReadProfileString(ini_, "ODBC Remove", "DataSource1", ""), "Merrowtide SQLite;Merrowtide");
  EXPECT_EQ(ReadProfileString(ini_, "ODBC Remove", "DataSource2", ""), "Merrowtide SQLite;MerrowtideUser");

  // The data source works: the driver opens the database it names.
  EXPECT_TRUE(Api().ExecuteSQLStatement("DSN=Merrowtide", "CREATE TABLE t (x INTEGER)")) << Api().LastError();
  EXPECT_TRUE(std::filesystem::exists(db_));

  // Refused, nothing recorded: an unknown driver (its reason kept), names and attributes that
  // would add entries of their own.
  EXPECT_FALSE(Api().InstallDataSource("Other", "No Such Driver", "", 1));
  EXPECT_EQ(Api().LastError(), "The ODBC driver \"No Such Driver\" is not installed.");
  EXPECT_FALSE(Api().LastError().empty());
  // A bar in the name would start a Driver attribute, a "]" would close the section header early,
  // and a line end in an attribute would open a new section.
  EXPECT_FALSE(Api().InstallDataSource("Bad|Driver=x", "Merrowtide SQLite", "", 1));
  EXPECT_FALSE(Api().InstallDataSource("Bad]", "Merrowtide SQLite", "", 1));
  EXPECT_FALSE(Api().InstallDataSource("Other", "Merrowtide SQLite", "Database=x\n[Injected]", 1));
  EXPECT_EQ(ReadFile(systemIni_).find("Injected"), std::string::npos);
  // DataSource3 is the next free number after the two successes, so its absence shows that none of
  // the four refused calls was recorded.
  EXPECT_EQ(ReadProfileString(ini_, "ODBC Remove", "DataSource3", ""), "");
}

TEST_F(InstaidOdbc, StatementsRunAndLeaveTheLastRowsValue) {
  const char* cs = connect_.c_str();
  ASSERT_TRUE(Api().ExecuteSQLStatement(cs, "CREATE TABLE lists (id INTEGER, name TEXT)")) << Api().LastError();
  for (const char* row : {"INSERT INTO lists VALUES (1, 'first')", "INSERT INTO lists VALUES (2, 'second')",
                          "INSERT INTO lists VALUES (3, 'third')"})
    ASSERT_TRUE(Api().ExecuteSQLStatement(cs, row)) << Api().LastError();
  // ODBC reports a DELETE that matches nothing with SQL_NO_DATA, which is not SQL_SUCCESS but must
  // still count as success here.
  EXPECT_TRUE(Api().ExecuteSQLStatement(cs, "DELETE FROM lists WHERE id = 99")) << "no row is not a failure";

  char text[64];
  // Columns count from 1, so 2 is the name. The last row fetched supplies the value, and ORDER BY
  // makes "third" certain to be that row.
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT id, name FROM lists ORDER BY id", 2, text, sizeof text));
  EXPECT_STREQ(text, "third");
  // The buffer still holds "third" from the query above, so the empty string proves that it is
  // cleared when no row arrives.
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT id FROM lists WHERE id > 10", 1, text, sizeof text));
  EXPECT_STREQ(text, "") << "no row fetched";
  char small[4];
  // Four bytes hold three characters and the terminator: "second" is cut to "sec", and the call
  // still succeeds.
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT name FROM lists WHERE id = 2", 1, small, sizeof small));
  EXPECT_STREQ(small, "sec");
  // With size 0 there is no room even for a terminator, so the call fails.
  EXPECT_FALSE(Api().ExecuteSQLStatementString(cs, "SELECT name FROM lists", 1, text, 0));

  // Failures keep the driver's message.
  EXPECT_FALSE(Api().ExecuteSQLStatement(cs, "SELEKT nothing"));
  std::string error = Api().LastError();
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  // The statement itself is valid, so the failure comes from the unknown data source.
  EXPECT_FALSE(Api().ExecuteSQLStatement("DSN=NoSuchSource", "SELECT 1"));
  EXPECT_FALSE(Api().LastError().empty());
  // The result has one column, so asking for the fifth is an error and not an empty value.
  EXPECT_FALSE(Api().ExecuteSQLStatementString(cs, "SELECT id FROM lists", 5, text, sizeof text));

  // A small buffer gets at most size - 1 characters and a terminator, nothing past it.
  char buffer[16];
  // The filler marks untouched bytes. With size 10 the message takes indexes 0 to 8 and the
  // terminator index 9, so index 10 must still be '#'.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Api().GetLastSQLError(buffer, 10), buffer);
  EXPECT_EQ(std::strlen(buffer), 9u);
  EXPECT_EQ(std::string(buffer, 9), Api().LastError().substr(0, 9));
  EXPECT_EQ(buffer[10], '#');
  std::memset(buffer, '#', sizeof buffer);
  (void)Api().GetLastSQLError(buffer, 0);
  // Size 0 writes nothing at all, not even a terminator.
  EXPECT_EQ(buffer[0], '#');

  ASSERT_TRUE(Api().GetDataSourceType(cs, text, sizeof text)) << Api().LastError();
  EXPECT_STREQ(text, "SQLite");
  char where[512] = "";
  ASSERT_TRUE(Api().GetDataSourcePath(cs, where, sizeof where));
  EXPECT_EQ(std::string(where), db_);
  EXPECT_FALSE(Api().GetDataSourcePath("DSN=NoSuchSource", where, sizeof where));
}

TEST_F(InstaidOdbc, ScriptsRunInBatchesSeparatedByGo) {
  const char* cs = connect_.c_str();
  std::string longValue(5000, 'v');
  // The separators vary on purpose: upper, lower and mixed case, with and without surrounding
  // blanks, after both kinds of line end. The second INSERT spans two lines, so a batch must be
  // gathered until GO and not run line by line. The last INSERT has no GO after it and is never
  // sent, which leaves two rows.
  std::string script =
      "CREATE TABLE s (n INTEGER, v TEXT)\r\nGO\r\n"
      "INSERT INTO s VALUES (1, 'one')\n  go  \n"
      "INSERT INTO s VALUES (2,\n'" + longValue + "')\nGo\n"
      "INSERT INTO s VALUES (3, 'never: no GO after it')\n";
  std::string path = dir_ / "setup.sql";
  WriteFile(path, script);
  ASSERT_TRUE(Api().ExecuteSQLScript(cs, path.c_str(), 0)) << Api().LastError();
  char text[8];
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT count(*) FROM s", 1, text, sizeof text));
  EXPECT_STREQ(text, "2");
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT length(v) FROM s WHERE n = 2", 1, text, sizeof text));
  EXPECT_STREQ(text, "5000") << "a long line reaches the database whole";

  // A failing batch stops the script, or is skipped with continueOnError.
  WriteFile(path, "INSERT INTO s VALUES (4, 'a')\nGO\nINSERT INTO nowhere VALUES (1)\nGO\nINSERT INTO s VALUES (5, 'b')\nGO\n");
  EXPECT_FALSE(Api().ExecuteSQLScript(cs, path.c_str(), 0));
  EXPECT_NE(Api().LastError().find("nowhere"), std::string::npos) << Api().LastError();
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT max(n) FROM s", 1, text, sizeof text));
  // The batch before the failing one keeps its effect, since the script is not rolled back as a
  // whole; row 5, after the failure, was never inserted.
  EXPECT_STREQ(text, "4");
  // The second run inserts row 4 again, which the table allows as it has no unique key, skips the
  // bad batch and reaches row 5. The call reports success although one batch failed.
  EXPECT_TRUE(Api().ExecuteSQLScript(cs, path.c_str(), 1));
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT max(n) FROM s", 1, text, sizeof text));
  EXPECT_STREQ(text, "5");

  std::string missing = dir_ / "missing.sql";
  // continueOnError covers failing batches only; a script that cannot be loaded fails even with it
  // set.
  EXPECT_FALSE(Api().ExecuteSQLScript(cs, missing.c_str(), 1));
  EXPECT_EQ(Api().LastError(), "Unable to load script: " + missing);
  // A folder is no script: it fails rather than "running" nothing.
  EXPECT_FALSE(Api().ExecuteSQLScript(cs, dir_.path().c_str(), 1));
  EXPECT_EQ(Api().LastError(), "Unable to load script: " + dir_.path());
}

TEST_F(InstaidOdbc, StatementStringsArriveWhole) {
  // Values at and past the size of a single read come back whole, in a buffer that holds them.
  const char* cs = connect_.c_str();
  ASSERT_TRUE(Api().ExecuteSQLStatement(cs, "CREATE TABLE big (n INTEGER, v TEXT)")) << Api().LastError();
  // 65535 and 65536 sit on either side of 2^16, where an off-by-one in joining the pieces would
  // show, and 200000 spans more than three blocks of that size.
  for (size_t length : {size_t(8191), size_t(65535), size_t(65536), size_t(200000)}) {
    SCOPED_TRACE(length);
    std::string value;
    // The alphabet's 26 letters do not divide evenly into such blocks, so a lost or repeated piece
    // shifts the pattern. The character at index 65536 is 'q' (65536 % 26 is 16), not a fresh 'a'.
    for (size_t i = 0; i < length; ++i) value += static_cast<char>('a' + i % 26);
    // The table is emptied each round so that the SELECT finds only the value of the current
    // length.
    ASSERT_TRUE(Api().ExecuteSQLStatement(cs, "DELETE FROM big"));
    ASSERT_TRUE(Api().ExecuteSQLStatement(cs, ("INSERT INTO big VALUES (1, '" + value + "')").c_str()));
    // One byte more than the value, for the terminator.
    std::vector<char> text(length + 1, '#');
    ASSERT_TRUE(Api().ExecuteSQLStatementString(cs, "SELECT v FROM big", 1, text.data(), static_cast<int>(text.size())))
        << Api().LastError();
    EXPECT_EQ(std::strlen(text.data()), length);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 200000
    // characters each, on a mismatch.
    EXPECT_TRUE(std::string(text.data()) == value);
  }
}

TEST_F(InstaidOdbc, NewOdbcIniFilesAreReadableByTheOwnerOnly) {
  // The entries may hold a password in clear text.
  std::filesystem::remove(systemIni_);
  // The fixture's reset leaves a system odbc.ini behind, so both files are removed to make the
  // installer create them itself.
  std::filesystem::remove(userIni_);
  std::string attrs = "Database=" + db_ + "|Password=secret|";
  ASSERT_TRUE(Api().InstallDataSource("Merrowtide", "Merrowtide SQLite", attrs.c_str(), 1)) << Api().LastError();
  ASSERT_TRUE(Api().InstallDataSource("MerrowtideUser", "Merrowtide SQLite", attrs.c_str(), 0)) << Api().LastError();
  for (const std::string& ini : {systemIni_, userIni_}) {
    SCOPED_TRACE(ini);
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(ini).find("secret"), std::string::npos);
  }
  // An existing file keeps its mode: the driver manager rewrites it in place.
  ASSERT_EQ(::chmod(systemIni_.c_str(), 0640), 0);
  ASSERT_TRUE(Api().InstallDataSource("Other", "Merrowtide SQLite", attrs.c_str(), 1)) << Api().LastError();
  struct stat st {};
  ASSERT_EQ(::stat(systemIni_.c_str(), &st), 0);
  // 0640 differs from the 0600 given to new files, so this tells a kept mode from one that was set
  // again.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(InstaidOdbc, PostgreSQLScriptsAndTypes) {
  merrowtide::testing::PostgresServer server;
  std::string error;
  // Without a server the test is skipped, not failed, so it can run on machines that have none.
  if (!merrowtide::testing::PostgresServer::FromEnvironment(&server, &error))
    GTEST_SKIP() << "no private PostgreSQL server: " << error;
  std::string cs = "DRIVER=" + std::string(merrowtide::dbsetup::kPostgresDriver) + ";Servername=" + server.host +
                   ";Port=" + server.port + ";Database=postgres;Username=" + server.user + ";Password=" +
                   server.password;
  char text[64];
  ASSERT_TRUE(Api().GetDataSourceType(cs.c_str(), text, sizeof text)) << Api().LastError();
  EXPECT_STREQ(text, "PostgreSQL");
  ASSERT_TRUE(Api().GetDataSourcePath(cs.c_str(), text, sizeof text)) << Api().LastError();
  // For PostgreSQL the "path" is the database name from the connection string, where SQLite gives
  // the file.
  EXPECT_STREQ(text, "postgres");

  // Several statements in one batch, as SQL Server scripts had them.
  std::string table = "mt_install_" + std::to_string(::getpid());
  // The process id in the table name keeps test runs that share the server from colliding.
  std::string path = dir_ / "pg.sql";
  WriteFile(path, "CREATE TABLE " + table + " (n integer);\nINSERT INTO " + table + " VALUES (1);\n" +
                      "INSERT INTO " + table + " VALUES (2)\ngo\n");
  ASSERT_TRUE(Api().ExecuteSQLScript(cs.c_str(), path.c_str(), 0)) << Api().LastError();
  // The last row in order is 2, which shows that the whole batch ran and not just its first
  // statement.
  ASSERT_TRUE(Api().ExecuteSQLStatementString(cs.c_str(), ("SELECT n FROM " + table + " ORDER BY n").c_str(), 1,
                                              text, sizeof text));
  EXPECT_STREQ(text, "2");
  // The table lives in the server's own database, not in the test's folder, so it has to be
  // dropped explicitly.
  EXPECT_TRUE(Api().ExecuteSQLStatement(cs.c_str(), ("DROP TABLE " + table).c_str())) << Api().LastError();
  // Dropping it a second time must fail, and the message has to name the table, which shows that
  // the server's own text gets through.
  EXPECT_FALSE(Api().ExecuteSQLStatement(cs.c_str(), ("DROP TABLE " + table).c_str()));
  EXPECT_NE(Api().LastError().find(table), std::string::npos) << Api().LastError();
}

}  // namespace
