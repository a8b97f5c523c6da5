// The migration tool run as a program against a real data source: a source database with the
// system's eight tables (an SQLite file, read through the same code as an Access file: no Access
// file can be written on this system), copied into the instance's database; a second run that
// finds every row there already; a database made the documented way (with area 1); a conflicting
// row; a source path the connection string syntax would break; a missing source, an unreadable
// Access file (read by the MDB Tools driver), and a missing data source. Built twice: against
// SQLite and the private PostgreSQL.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "datastore/listrecords.h"
#include "datastore/merrowtidedb.h"
#include "datastore/schema.h"
#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using merrowtide::testing::ReadFile;
using merrowtide::testing::TempDir;
using merrowtide::testing::WriteFile;
namespace schema = merrowtide::schema;
namespace testenv = merrowtide::testenv;

const schema::Table kTables[] = {schema::Table::Alias,    schema::Table::Areas,    schema::Table::ListFile,
                                 schema::Table::ListName, schema::Table::Messages, schema::Table::Subscrib,
                                 schema::Table::UserProp, schema::Table::Users};

const char kAllLines[] =
    "Updating Merrowtide data files. Please stand by...\n"
    "Updating alias...\nUpdating areas...\nUpdating listfile...\nUpdating listname...\n"
    "Updating messages...\nUpdating subscrib...\nUpdating userprop...\nUpdating users...\n"
    "Update complete\n";

const char kFailedEnd[] = "Update failed: nothing was written. The reasons are in MerrowtideError.log.\n";

std::string CreateAll() {
  std::string sql;
  for (schema::Table t : kTables)
    for (const std::string& s : schema::CreateStatements(CDatabaseManager::dbSQLite, t)) sql += s + ";\n";
  return sql;
}

// Rows with every column type: 8-bit text, NULLs, flags, times, a long message.
std::string SampleRows() {
  std::string message = "From: a@example.org\nSubject: caf\xe9\n\n";
  while (message.size() < 20000) message += "line of a long message body with \xff and quotes ''\n";
  return "INSERT INTO alias VALUES ('postmaster', 2), ('r\xe9sum\xe9', 3);\n"
         "INSERT INTO areas (AREA_ID, DESCR) VALUES (1, 'Request Files'), (5, 'Lists area'), (9, 'Digest');\n"
         "INSERT INTO listfile (FILE_ID, AREA_ID, MESSAGE_ID, DESCR) VALUES (3, 1, 40, 'help.txt'), (7, 1, 41, 'rules');\n"
         "INSERT INTO listname (AREA_ID, NAME, POPNAME, PASSWORD, LIST_TYPE, DIGEST_OK, SUBS_OK, D_THRESH, WEL_ID, "
         "HEAD_ID, FOOT_ID, UPPERLIMIT, DIGESTSENT, PROBING, PROBE_SENT) VALUES "
         "(5, 'merrowtide-users', 'mtusers', 'secret', 'O', 1, 0, 20, 40, 41, 0, 65536, '2024-02-29 23:59:58', 1, "
         "NULL), (9, 'digest', NULL, NULL, 'C', 0, 1, NULL, 0, 0, 0, NULL, NULL, 0, '1999-12-31 00:00:00');\n"
         "INSERT INTO messages (AREA_ID, MESSAGE_ID, MSG_DATA, MSG_FROM, MSG_TO, SUBJECT, TIME) VALUES "
         "(5, 40, '" + message + "', 'a@example.org', 'merrowtide-users@example.org', 'caf\xe9', '2024-01-02 03:04:05'),"
         " (5, 41, '', NULL, NULL, NULL, NULL), (1, 12345, 'x', 'b@example.org', 'c@example.org', 'x', '2001-07-04 12:00:00');\n"
         "INSERT INTO subscrib VALUES (5, 2, 0, '2023-05-06 07:08:09', 17, 0, 1, 0, 0, 1, 0), "
         "(5, 3, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);\n"
         "INSERT INTO userprop VALUES (2, 'password', 'p\xe4ss'), (2, 'Name', NULL), (3, 'password', '');\n"
         "INSERT INTO users (USER_ID, EMAIL_ADDR) VALUES (2, 'a@example.org'), (3, 'Zo\xeb@example.org');\n";
}

std::string SourceDump(const std::string& file, const std::string& sql) {
  auto run = merrowtide::base::RunProgram({"/usr/bin/sqlite3", "-batch", "-noheader", "-separator", "|", file, sql}, {},
                                          false);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return run.output;
}

class DbMigrate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    instance_ = testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    bool pg = instance_->GetEngine() == testenv::Engine::PostgreSQL;
    std::string create;
    for (schema::Table t : kTables)
      for (const std::string& s : schema::CreateStatements(pg ? CDatabaseManager::dbPostgreSQL : CDatabaseManager::dbSQLite, t))
        create += s + ";\n";
    ASSERT_TRUE(instance_->Query(create, nullptr, &error)) << error;
    if (pg) {
      // The login is only in the settings (the instance's registry), as the README keeps it: the
      // data source names none, so the tool gets in only with the settings' login.
      std::string ini = ReadFile(std::string(std::getenv("ODBCSYSINI")) + "/odbc.ini");
      ASSERT_EQ(ini.find("Username"), std::string::npos) << ini;
      ASSERT_EQ(ini.find("Password"), std::string::npos) << ini;
      CListSettings settings;
      ASSERT_FALSE(settings.GetDBUserName().empty());
      ASSERT_FALSE(settings.GetDBPassword().empty());
    }
  }
  void SetUp() override {
    ASSERT_NE(instance_, nullptr);
    // Every case starts from empty tables, whatever ran before it.
    std::string clear, error;
    for (schema::Table t : kTables) clear += std::string("DELETE FROM ") + schema::TableName(t) + ";\n";
    ASSERT_TRUE(instance_->Query(clear, nullptr, &error)) << error;
  }
  std::string Counts() {
    std::string sql;
    for (schema::Table t : kTables) sql += std::string("SELECT count(*) FROM ") + schema::TableName(t) + ";\n";
    return TargetDump(sql);
  }

  // Runs the tool in the test's folder; its standard output (and its standard error after it).
  merrowtide::base::RunResult Migrate(const std::string& source, std::vector<std::string> env = {},
                                      bool withStderr = false) {
    merrowtide::base::SpawnOptions options;
    options.workingDir = dir_.path();
    options.env = std::move(env);
    options.env.push_back("MERROWTIDE_MIGRATE_SOURCE=" + source);
    // In the sanitizer build the tool's leak check must not count the bytes the PostgreSQL
    // driver loses in each connect (they would change its exit status).
    std::string suppressions = dir_ / "lsan.supp";
    WriteFile(suppressions, "leak:psqlodbca.so\n");
    options.env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    return merrowtide::base::RunProgram({DBMIGRATE}, options, withStderr);
  }
  std::vector<std::string> LogLines() {
    std::string log = dir_ / "MerrowtideError.log";
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log)) return lines;
    std::string text = ReadFile(log);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
      if (end == std::string::npos) break;
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // The rows as the engine's own client shows them, fields joined by "|", lines by LF.
  std::string TargetDump(const std::string& sql) {
    std::string error;
    testenv::Rows rows;
    EXPECT_TRUE(instance_->Query(sql, &rows, &error)) << error;
    std::string text;
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) text += (i ? "|" : "") + row[i];
      text += "\n";
    }
    // The SQLite driver writes times with their milliseconds, as it does for the data store.
    for (size_t at; (at = text.find(".000")) != std::string::npos;) text.erase(at, 4);
    return text;
  }

  static testenv::Instance* instance_;
  TempDir dir_;
};
testenv::Instance* DbMigrate::instance_ = nullptr;

// Each log line: the date (10 wide), the time (8 wide, 24-hour), the tool's prefix, the reason.
bool IsLogLine(const std::string& line) {
  auto digits = [&](size_t at) { return std::isdigit(static_cast<unsigned char>(line[at])) != 0; };
  const std::string prefix = " UpdateAccess: ";
  return line.size() > 19 + prefix.size() && line[10] == ' ' && digits(11) && digits(12) && line[13] == ':' &&
         digits(14) && digits(15) && line[16] == ':' && digits(17) && digits(18) &&
         line.compare(19, prefix.size(), prefix) == 0;
}

TEST_F(DbMigrate, CopiesEveryTableOnceAndSkipsRowsAlreadyThere) {
  std::string source = dir_ / "Merrowtide.db";
  ASSERT_EQ(SourceDump(source, CreateAll() + SampleRows()), "");

  auto run = Migrate(source);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kAllLines);
  EXPECT_TRUE(LogLines().empty()) << ReadFile(dir_ / "MerrowtideError.log");

  // Every value arrives as it was, compared by the engines' own shells.
  for (schema::Table t : kTables) {
    std::string name = schema::TableName(t);
    SCOPED_TRACE(name);
    std::string sql = "SELECT * FROM " + name + " ORDER BY 1, 2";
    std::string expected = SourceDump(source, sql);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(TargetDump(sql), expected);
  }
  EXPECT_EQ(TargetDump("SELECT length(MSG_DATA) FROM messages WHERE MESSAGE_ID = 40"),
            SourceDump(source, "SELECT length(MSG_DATA) FROM messages WHERE MESSAGE_ID = 40"));

  // A second run finds every row there already, equal in every column: nothing is added, nothing
  // is logged, and the run ends normally.
  std::string before = Counts();
  run = Migrate(source);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, kAllLines);
  EXPECT_TRUE(LogLines().empty()) << ReadFile(dir_ / "MerrowtideError.log");
  EXPECT_EQ(Counts(), before);
}

TEST_F(DbMigrate, IntoADatabaseMadeByDbinitKeepsEveryTable) {
  // merrowtide-dbinit makes area 1 "Request Files", which the old database holds too.
  std::string error;
  ASSERT_TRUE(instance_->Query("INSERT INTO areas (AREA_ID, DESCR) VALUES (1, 'Request Files');", nullptr, &error))
      << error;
  std::string source = dir_ / "Merrowtide.db";
  ASSERT_EQ(SourceDump(source, CreateAll() + SampleRows()), "");
  auto run = Migrate(source);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, kAllLines);
  EXPECT_EQ(TargetDump("SELECT * FROM areas ORDER BY 1"), SourceDump(source, "SELECT * FROM areas ORDER BY 1"));
  EXPECT_EQ(TargetDump("SELECT count(*) FROM listname"), "2\n");

  // The store goes on working: a new list gets an area of its own.
  CMerrowtideDatabaseManager db;
  ASSERT_TRUE(db.Open());
  CListRecord list(&db);
  list.m_Name = "after-migration";
  EXPECT_TRUE(list.Add());
  EXPECT_EQ(TargetDump("SELECT count(*) FROM areas a, listname l WHERE a.AREA_ID = l.AREA_ID"), "3\n");
}

TEST_F(DbMigrate, ConflictingRowStopsBeforeAnythingIsWritten) {
  // Area 5 exists with another description: the source's area 5 cannot go in.
  std::string error;
  ASSERT_TRUE(instance_->Query("INSERT INTO areas (AREA_ID, DESCR) VALUES (5, 'Another area');", nullptr, &error))
      << error;
  std::string source = dir_ / "Merrowtide.db";
  ASSERT_EQ(SourceDump(source, CreateAll() + SampleRows()), "");
  std::string before = Counts();
  auto run = Migrate(source);
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.output.rfind("Updating Merrowtide data files. Please stand by...\nUpdating alias...\nUpdating areas...\n", 0), 0u)
      << run.output;
  EXPECT_NE(run.output.find("The row AREA_ID 5, DESCR 'Lists area' of areas conflicts"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Updating listfile"), std::string::npos) << "the migration stops at the conflict";
  EXPECT_NE(run.output.find(kFailedEnd), std::string::npos) << run.output;
  // Not even the alias rows, copied before the conflict, stay.
  EXPECT_EQ(Counts(), before);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("AREA_ID 5"), std::string::npos) << lines[0];
}

TEST_F(DbMigrate, SourcePathsWithConnectionStringCharacters) {
  // ";", braces and blanks at the edges would end or change a connection string's value.
  for (const std::string& name : {std::string(" odd;{name}} .db"), std::string("plain {x}.db ")}) {
    SCOPED_TRACE(name);
    SetUp();
    std::filesystem::create_directories(dir_ / "a; {b}");
    std::string source = (dir_ / "a; {b}") + "/" + name;
    ASSERT_EQ(SourceDump(source, CreateAll() + SampleRows()), "");
    auto run = Migrate(source);
    EXPECT_EQ(run.exitCode, 0) << ReadFile(dir_ / "MerrowtideError.log");
    EXPECT_EQ(run.output, kAllLines);
    EXPECT_EQ(TargetDump("SELECT count(*) FROM users"), "2\n");
  }
}

TEST_F(DbMigrate, MissingOrUnreadableSourceFailsEveryTable) {
  // No file: eight lines naming it.
  std::string missing = dir_ / "Merrowtide.mdb";
  const std::string failedLines = std::string(kAllLines).substr(0, std::string(kAllLines).rfind("Update complete")) + kFailedEnd;
  auto run = Migrate(missing);
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.output, failedLines);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(IsLogLine(line)) << line;
    EXPECT_NE(line.find(missing), std::string::npos) << line;
  }

  // A file that is no Access database goes to the MDB Tools driver, which refuses it.
  std::filesystem::remove(dir_ / "MerrowtideError.log");
  WriteFile(missing, std::string(4096, 'x'));
  run = Migrate(missing);
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.output, failedLines);
  lines = LogLines();
  ASSERT_EQ(lines.size(), 8u);
  for (const std::string& line : lines) EXPECT_NE(line.find("Unable to open the database " + missing), std::string::npos) << line;
}

TEST_F(DbMigrate, WithoutTheDataSourceEndsWithFour) {
  TempDir empty;
  WriteFile(empty / "odbc.ini", "");
  WriteFile(empty / "odbcinst.ini", "");
  auto run = Migrate(dir_ / "Merrowtide.mdb",
                     {"ODBCSYSINI=" + empty.path(), "ODBCINI=" + (empty / "odbc.ini"), "HOME=" + empty.path()},
                     true);
  EXPECT_EQ(run.exitCode, 4);
  // The banner's line, then the driver manager's reason on standard error.
  EXPECT_EQ(run.output.rfind("Unable to open DSN.\ndbmigrate: ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("Data source name not found"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MerrowtideError.log"));
}

// A login the server refuses: the tool ends with 4 and says why, in the driver's words.
TEST_F(DbMigrate, ARefusedLoginNamesTheDriversReason) {
  if (instance_->GetEngine() != testenv::Engine::PostgreSQL) GTEST_SKIP() << "SQLite has no login";
  CListSettings settings;
  const std::string password = settings.GetDBPassword();
  ASSERT_TRUE(settings.SetDBPassword("not-the-password"));
  auto run = Migrate(dir_ / "Merrowtide.mdb", {}, true);
  ASSERT_TRUE(settings.SetDBPassword(password));
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_EQ(run.output.rfind("Unable to open DSN.\ndbmigrate: ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find("password authentication failed"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("not-the-password"), std::string::npos) << run.output;
}

}  // namespace
