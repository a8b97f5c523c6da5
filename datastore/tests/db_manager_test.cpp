// The database manager on a real engine: opening the data source, the process lock, statement
// errors and their log, the schema operations, and a server that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "datastore/schema.h"
#include "datastore/tests/support/dbfixture.h"
#include "platform/base/ascii.h"

using merrowtide::testenv::Instance;

TEST_F(DbTest, OpenFindsTheEngineAndNamesNoStrayDatabase) {
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseType(), IsPostgres() ? CDatabaseManager::dbPostgreSQL : CDatabaseManager::dbSQLite);
  EXPECT_NE(CDatabaseManager::DatabaseLock(), nullptr);
  // The data source names its database: DATABASE= would open another file (SQLite) or database.
  EXPECT_EQ(db.GetConnect().find("DATABASE="), std::string::npos) << "connect string carries DATABASE=";
  EXPECT_FALSE(std::filesystem::exists("Merrowtide")) << "a database file was created in the working folder";
  if (IsPostgres()) {
    CTextColumnRecord current(&db, "current_database");
    ASSERT_TRUE(current.Open("select current_database()", false, true));
    EXPECT_EQ(current.m_value, m_instance->DatabaseName());
  }
}

TEST(DbLock, SharedByManagersAndRemovedWithTheLast) {
  std::string error;
  ASSERT_NE(Instance::Get(&error), nullptr) << error;
  ASSERT_EQ(CDatabaseManager::DatabaseLock(), nullptr);
  {
    auto first = std::make_unique<CMerrowtideDatabaseManager>();
    auto second = std::make_unique<CMerrowtideDatabaseManager>();
    ASSERT_TRUE(first->Open());
    CLockManager* lock = CDatabaseManager::DatabaseLock();
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(second->Open());
    EXPECT_EQ(CDatabaseManager::DatabaseLock(), lock) << "the second open made a lock of its own";
    first.reset();
    EXPECT_EQ(CDatabaseManager::DatabaseLock(), lock);
  }
  EXPECT_EQ(CDatabaseManager::DatabaseLock(), nullptr);

  // Without the lock, records fail without touching the database.
  CMerrowtideDatabaseManager unopened;
  CAreaRecord area(&unopened);
  EXPECT_FALSE(area.Get(1));
  EXPECT_TRUE(area.IsEOF());
  EXPECT_TRUE(area.IsBOF());
  EXPECT_FALSE(unopened.ExecuteSQL("select 1"));
  std::vector<std::string> names;
  EXPECT_FALSE(unopened.GetListNames(names));
}

// Another thread takes the lock while managers come and go: a lock handed out is never freed
// under it, and every manager of the process shares the one lock.
TEST(DbLock, OutlivesTheManagers) {
  std::string error;
  ASSERT_NE(Instance::Get(&error), nullptr) << error;
  ASSERT_EQ(CDatabaseManager::DatabaseLock(), nullptr);
  CLockManager* first = nullptr;
  {
    CMerrowtideDatabaseManager db;
    ASSERT_TRUE(db.Open());
    first = CDatabaseManager::DatabaseLock();
  }
  ASSERT_NE(first, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread taker([&] {
    while (!done.load()) {
      CLockGuard guard(CDatabaseManager::DatabaseLock());
      if (guard.IsLocked()) taken.fetch_add(1);
    }
  });
  int opened = 0;
  for (int i = 0; i < 30 || (taken.load() == 0 && i < 3000); ++i) {
    CMerrowtideDatabaseManager db;
    if (!db.Open()) break;
    ++opened;
    EXPECT_EQ(CDatabaseManager::DatabaseLock(), first) << "a manager made a lock of its own";
  }
  done.store(true);
  taker.join();
  EXPECT_GE(opened, 30);
  EXPECT_GT(taken.load(), 0) << "the other thread never found the lock in force";
  EXPECT_EQ(CDatabaseManager::DatabaseLock(), nullptr);
  // The lock read before the last manager went still works.
  first->Lock();
  first->Unlock();
}

TEST(DbOpen, UnreachableDataSourceFails) {
  std::string error;
  ASSERT_NE(Instance::Get(&error), nullptr) << error;
  CDatabaseManager db;
  EXPECT_FALSE(db.Open("NoSuchDataSource", nullptr, nullptr, "Merrowtide", true));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetDatabaseType(), CDatabaseManager::dbUnknown);
  EXPECT_EQ(CDatabaseManager::DatabaseLock(), nullptr);
}

TEST_F(DbTest, PasswordWithSeparatorsCannotRedirectTheConnection) {
  if (!IsPostgres()) {
    // The SQLite driver gets no login at all: a password naming another file changes nothing.
    CDatabaseManager other;
    ASSERT_TRUE(other.Open("Merrowtide", "u", "x;Database=/tmp/merrowtide-stray.db", "Merrowtide", true));
    EXPECT_FALSE(std::filesystem::exists("/tmp/merrowtide-stray.db"));
    CLongColumnRecord areas(&other, "n");
    ASSERT_TRUE(areas.Open("select count(*) from areas", false, true));
    EXPECT_EQ(areas.m_value, 1) << "not the instance's database";
    return;
  }
  // A role whose password holds ';', '}' and an attribute of its own.
  const std::string role = "semi_" + m_instance->DatabaseName();
  const std::string password = "p;w}d=x{y;DATABASE=postgres";
  std::string error;
  ASSERT_TRUE(m_instance->AdminQuery("CREATE ROLE " + role + " LOGIN PASSWORD 'p;w}d=x{y;DATABASE=postgres'",
                                     nullptr, &error))
      << error;
  CDatabaseManager other;
  EXPECT_TRUE(other.Open("Merrowtide", role.c_str(), password.c_str(), "Merrowtide", true));
  CTextColumnRecord who(&other, "who");
  ASSERT_TRUE(who.Open("select current_user || ' ' || current_database() as who", false, true));
  EXPECT_EQ(who.m_value, role + " " + m_instance->DatabaseName());
  other.Close();
  EXPECT_FALSE(other.Open("Merrowtide", role.c_str(), "p", "Merrowtide", true)) << "wrong password accepted";
  (void)m_instance->AdminQuery("DROP ROLE " + role, nullptr, nullptr);
}

TEST_F(DbTest, StatementErrorsAreLoggedAndReturnFalse) {
  EXPECT_FALSE(db.ExecuteSQL("select * from no_such_table"));
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  // "<date> at <time> - [SQLSTATE] text"
  size_t at = lines[0].find(" at "), dash = lines[0].find(" - [");
  EXPECT_TRUE(at != std::string::npos && dash != std::string::npos && at < dash && lines[0].size() > dash + 11 &&
              lines[0][dash + 9] == ']')
      << lines[0];

  // A cursor that cannot open logs the error, then the statement.
  ClearLog();
  CTextColumnRecord record(&db, "x");
  EXPECT_FALSE(record.Open("selec x from", true, false));
  EXPECT_FALSE(record.IsRecordset());
  lines = LogLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_NE(lines[1].find("- selec x from"), std::string::npos) << lines[1];
}

// Errors raised while a prepared statement runs (not while it is parsed) reach the log with the
// driver's SQLSTATE and words, on every path that runs one.
TEST_F(DbTest, ExecutionErrorsAreLoggedWithTheDriversDiagnostics) {
  using merrowtide::odbc::Value;
  ASSERT_TRUE(db.ExecuteSQL("insert into alias (ALIAS_NAME, USER_ID) values (?, ?)",
                            {Value::Text("taken"), Value::Long(1)}))
      << LogText();
  // The SQLSTATE a driver reports (the SQLite driver says HY000 for every error of the engine)
  // and a word of its text.
  struct Expected {
    const char* state;
    const char* word;
  };
  struct Case {
    const char* what;
    std::function<bool()> run;
    Expected sqlite;
    Expected postgres;
  };
  const std::vector<Case> cases = {
      {"duplicate key",
       [&] {
         return db.ExecuteSQL("insert into alias (ALIAS_NAME, USER_ID) values (?, ?)",
                              {Value::Text("taken"), Value::Long(2)});
       },
       {"HY000", "unique"},
       {"23505", "unique"}},
      {"NULL in a NOT NULL column",
       [&] { return db.ExecuteSQL("insert into areas (DESCR) values (?)", {Value()}); },
       {"HY000", "not null"},
       {"23502", "null value"}},
      {"a cursor whose rows cannot be computed",
       [&] {
         // SQLite divides by zero into NULL, but its integers overflow.
         CLongColumnRecord record(&db, "n");
         const char* sql = IsPostgres() ? "select cast(? as integer) / 0 as n from areas"
                                        : "select abs(-9223372036854775807 - ?) as n from areas";
         return record.Open(sql, {Value::Long(1)}, false, false);
       },
       {"HY000", "overflow"},
       {"22012", "division"}},
      {"a record's insert",
       [&] {
         CAliasRecord alias(&db);
         if (!alias.OpenForAdd() || !alias.BeginAdd()) {
           ADD_FAILURE() << "no cursor to add through";
           return false;
         }
         alias.m_AliasName = "taken";
         return alias.EndAdd();
       },
       {"HY000", "unique"},
       {"23505", "unique"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Expected& expected = IsPostgres() ? c.postgres : c.sqlite;
    ClearLog();
    EXPECT_FALSE(c.run());
    const std::string log = LogText();
    EXPECT_NE(log.find(std::string("[") + expected.state + "]"), std::string::npos) << log;
    EXPECT_NE(merrowtide::base::AsciiLower(log).find(expected.word), std::string::npos) << log;
    EXPECT_EQ(log.find("the statement failed"), std::string::npos) << log;
  }
}

TEST_F(DbTest, CreateAllTablesMakesTheSchema) {
  std::string tables = IsPostgres()
                           ? "select count(*) from information_schema.tables where table_schema = 'public'"
                           : "select count(*) from sqlite_master where type = 'table' and name not like 'sqlite%'";
  EXPECT_EQ(Value(tables), "8");
  EXPECT_EQ(Value("select area_id || ' ' || descr from areas"), "1 REQUEST FILES");
  // Every create runs once more and fails: the tables exist.
  EXPECT_FALSE(db.CreateUsersTable());

  // Dropping with one table already gone drops the other seven and reports the failure.
  ASSERT_TRUE(db.ExecuteSQL("drop table alias"));
  EXPECT_FALSE(db.DropAllTables());
  EXPECT_EQ(Value(tables), "0");
  ClearLog();
}

TEST_F(DbTest, PackKeepsRowsKeysAndIdGeneration) {
  ASSERT_TRUE(db.AddUser("a@example.org"));
  ASSERT_TRUE(db.AddUser("b@example.org"));
  ASSERT_TRUE(db.AddUser("c@example.org"));
  CUserRecord b(&db);
  ASSERT_TRUE(b.Get("b@example.org"));
  ASSERT_TRUE(b.Delete());
  ASSERT_TRUE(db.AddList("Chat"));
  ASSERT_TRUE(db.AddSubscriber("a@example.org", "Chat"));

  // What the administration program does: pack six tables, then re-index eight.
  for (const char* table : {"users", "messages", "listname", "subscrib", "userprop", "areas"})
    EXPECT_TRUE(db.PackTable(table)) << table << "\n" << LogText();
  EXPECT_TRUE(db.ReIndexUsersTable() && db.ReIndexAreasTable() && db.ReIndexListNamesTable() &&
              db.ReIndexUserPropertiesTable() && db.ReIndexSubscribersTable() && db.ReIndexMessagesTable() &&
              db.ReIndexListFileTable() && db.ReIndexAliasTable())
      << LogText();

  EXPECT_EQ(Value("select count(*) from users"), "2");
  EXPECT_EQ(Value("select count(*) from messages"), "3");
  std::vector<std::string> members;
  ASSERT_TRUE(db.GetListMembers(members, 2));
  EXPECT_EQ(members, std::vector<std::string>{"a@example.org"});
  // Keys and the address index survive, and ids go on from where they were.
  EXPECT_FALSE(db.AddUser("A@EXAMPLE.ORG"));
  EXPECT_FALSE(db.AddSubscriber("a@example.org", "Chat"));
  CUserRecord d(&db);
  d.m_EmailAddr = "d@example.org";
  ASSERT_TRUE(d.Add());
  EXPECT_EQ(d.m_UserId, 4) << "an id of a deleted user was given out again";
  EXPECT_EQ(Value(IsPostgres() ? "select count(*) from pg_class where relname = 'tmp'"
                               : "select count(*) from sqlite_master where name = 'tmp'"),
            "0");
}

TEST_F(DbTest, PackRefusesOtherNamesAndLeavesNoCopy) {
  EXPECT_FALSE(db.PackTable("users; drop table users"));
  EXPECT_FALSE(db.PackTable("tmp"));
  ASSERT_TRUE(db.ExecuteSQL("drop table alias"));
  EXPECT_FALSE(db.PackTable("alias"));
  EXPECT_EQ(Value(IsPostgres() ? "select count(*) from pg_class where relname = 'tmp'"
                               : "select count(*) from sqlite_master where name = 'tmp'"),
            "0");
  EXPECT_EQ(Value("select count(*) from users"), "0") << "users was touched";
}

TEST_F(DbTest, ServerGoneMidRunGivesFalseNotACrash) {
  if (!IsPostgres()) GTEST_SKIP() << "a stopped server is a PostgreSQL case";
  ASSERT_TRUE(db.AddList("Chat"));
  CLongColumnRecord pid(&db, "pid");
  ASSERT_TRUE(pid.Open("select pg_backend_pid() as pid", false, true));
  std::string error;
  ASSERT_TRUE(m_instance->AdminQuery("select pg_terminate_backend(" + std::to_string(pid.m_value) + ")", nullptr,
                                     &error))
      << error;
  ClearLog();

  EXPECT_FALSE(db.AddList("Other"));
  EXPECT_FALSE(db.AddUser("x@example.org"));
  std::vector<std::string> names;
  EXPECT_FALSE(db.GetListNames(names));
  CMessageRecord message(&db, "Subject: s\n\nbody\n");
  message.m_AreaId = 2;
  EXPECT_FALSE(message.Add());
  EXPECT_EQ(message.m_MessageId, 0);
  EXPECT_FALSE(LogLines().empty());
  EXPECT_EQ(Value("select count(*) from listname"), "1");
  EXPECT_EQ(Value("select count(*) from areas"), "2");
  EXPECT_EQ(Value("select count(*) from users"), "0");
}
