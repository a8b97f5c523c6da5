// merrowtide-dbinit run as a program against the private PostgreSQL server: a database, or a
// connection, whose encoding cannot keep 8-bit mail is refused with the encoding named, before a
// single table is made in it; a database made the documented way gets its tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "datastore/tests/support/testenv.h"
#include "datastore/tools/datasource_setup.h"
#include "testing/postgres.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

namespace testenv = merrowtide::testenv;
using merrowtide::testing::TempDir;

class DbInit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    if (instance_->GetEngine() != testenv::Engine::PostgreSQL) GTEST_SKIP() << "PostgreSQL only";
    ASSERT_TRUE(merrowtide::testing::PostgresServer::FromEnvironment(&server_, &error)) << error;
  }
  void TearDown() override {
    for (const std::string& name : made_)
      (void)instance_->AdminQuery("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", nullptr, nullptr);
  }

  // A database of its own in the encoding given.
  std::string MakeDatabase(const std::string& encoding) {
    std::string name = "dbinit_" + std::to_string(getpid()) + "_" + std::to_string(std::random_device()() % 100000);
    std::string error;
    EXPECT_TRUE(instance_->AdminQuery("CREATE DATABASE " + name + " ENCODING '" + encoding +
                                          "' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'",
                                      nullptr, &error))
        << error;
    made_.push_back(name);
    return name;
  }

  // Runs dbinit on a data source of its own for database (the login from the instance's
  // settings); its status, its output in *out.
  int RunDbInit(const std::string& database, bool clientAscii, std::string* out) {
    std::string sources = merrowtide::dbsetup::PostgresDataSource("Merrowtide", server_.host, server_.port, database);
    if (!clientAscii) {
      const size_t line = sources.find("ConnSettings=");
      sources.erase(line, sources.find('\n', line) + 1 - line);
    }
    std::string error;
    EXPECT_TRUE(merrowtide::dbsetup::WriteIniFiles(ini_.path(), sources, &error)) << error;
    // In the sanitizer build the program's leak check must not count the bytes the PostgreSQL
    // driver loses in each connect (they would change its exit status).
    const std::string suppressions = ini_.path() + "/lsan.supp";
    merrowtide::testing::WriteFile(suppressions, "leak:psqlodbca.so\n");
    return testenv::Run({merrowtide::testing::BinaryPath("datastore/tools/merrowtide-dbinit")}, out,
                        {"ODBCSYSINI=" + ini_.path(), "ODBCINI=" + ini_.path() + "/odbc.ini",
                         "LSAN_OPTIONS=suppressions=" + suppressions});
  }

  long Tables(const std::string& database) {
    merrowtide::testing::Rows rows;
    std::string error;
    EXPECT_TRUE(server_.Query(database, "select count(*) from pg_tables where schemaname = 'public'", &rows, &error))
        << error;
    return rows.empty() ? -1 : std::stol(rows[0][0]);
  }

  testenv::Instance* instance_ = nullptr;
  merrowtide::testing::PostgresServer server_;
  TempDir ini_;
  std::vector<std::string> made_;
};

TEST_F(DbInit, RefusesAnEncodingThatCannotKeep8BitMail) {
  std::string out;
  const std::string utf8 = MakeDatabase("UTF8");
  EXPECT_EQ(RunDbInit(utf8, true, &out), 1) << out;
  EXPECT_NE(out.find("has the server_encoding UTF8, which cannot keep 8-bit mail: it must be SQL_ASCII"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("createdb -E SQL_ASCII"), std::string::npos) << out;
  EXPECT_EQ(Tables(utf8), 0);

  // The right database, reached without the data source's client encoding.
  const std::string ascii = MakeDatabase("SQL_ASCII");
  EXPECT_EQ(RunDbInit(ascii, false, &out), 1) << out;
  EXPECT_NE(out.find("has the client_encoding UTF8"), std::string::npos) << out;
  EXPECT_NE(out.find("ConnSettings=SET client_encoding TO 'SQL_ASCII'"), std::string::npos) << out;
  EXPECT_EQ(Tables(ascii), 0);

  // Both as documented: the eight tables.
  EXPECT_EQ(RunDbInit(ascii, true, &out), 0) << out;
  EXPECT_NE(out.find("Created the eight tables"), std::string::npos) << out;
  EXPECT_EQ(Tables(ascii), 8);
}

}  // namespace
