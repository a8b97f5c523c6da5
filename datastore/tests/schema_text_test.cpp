// What the manager and the dialects send without a database: the type of a DBMS name, the
// connect string, and the statement texts of the Access, FoxPro and SQL Server dialects (no such
// driver exists here, so their texts are checked as text).
#include <gtest/gtest.h>

#include "datastore/dbmanager.h"
#include "datastore/schema.h"

using merrowtide::schema::Table;
using Type = CDatabaseManager::CDatabaseType;

// The DBMS name is matched as a whole, in the capitalised and the all-capitals spelling alike.
// "SQL Server" without "Microsoft" in front gives dbUnknown, just like an empty name or "Oracle".
// Both Visual FoxPro spellings give dbFoxPro, not dbVisualFoxPro, and that matters because
// CreateStatements returns nothing for dbVisualFoxPro.
TEST(Dialect, TypeFromDbmsName) {
  const std::vector<std::pair<const char*, Type>> cases = {
      {"ACCESS", CDatabaseManager::dbAccess},
      {"access", CDatabaseManager::dbAccess},
      {"FOXPRO", CDatabaseManager::dbFoxPro},
      {"Visual FoxPro", CDatabaseManager::dbFoxPro},
      {"VISUAL FOXPRO", CDatabaseManager::dbFoxPro},
      {"Microsoft SQL Server", CDatabaseManager::dbSQLServer},
      {"MICROSOFT SQL SERVER", CDatabaseManager::dbSQLServer},
      {"SQLite", CDatabaseManager::dbSQLite},
      {"PostgreSQL", CDatabaseManager::dbPostgreSQL},
      {"Oracle", CDatabaseManager::dbUnknown},
      {"SQL Server", CDatabaseManager::dbUnknown},
      {"", CDatabaseManager::dbUnknown},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(CDatabaseManager::TypeFromDbmsName(name), type) << name;
}

// A semicolon ends an attribute in a connect string, so a value that contains one must be put in
// braces or its tail would be read as a further attribute. Inside braces a closing brace is
// doubled: the password x}y;z becomes {x}}y;z}, where the first }} stands for one character and
// the last } ends the value. A leading space also calls for braces.
TEST(Dialect, ConnectStringCannotGainAttributes) {
  struct Case {
    const char *uid, *pwd;
    // With login false, UID and PWD are left out even when values are given. With database true,
    // the DATABASE attribute is added at the end.
    bool login, database;
    const char* expected;
  };
  // UID and PWD are written as a pair: both are omitted when both are empty or null, but a
  // password alone still produces an empty UID= before it.
  const std::vector<Case> cases = {
      {"", "", true, false, "DSN=Merrowtide"},
      {nullptr, nullptr, true, true, "DSN=Merrowtide;DATABASE=Merrowtide"},
      {"sa", "secret", true, true, "DSN=Merrowtide;UID=sa;PWD=secret;DATABASE=Merrowtide"},
      {"", "pw", true, false, "DSN=Merrowtide;UID=;PWD=pw"},
      {"sa", "a;DATABASE=master", true, false, "DSN=Merrowtide;UID=sa;PWD={a;DATABASE=master}"},
      {"sa", "x}y;z", true, false, "DSN=Merrowtide;UID=sa;PWD={x}}y;z}"},
      {"o;DSN=Other", "pw", true, false, "DSN=Merrowtide;UID={o;DSN=Other};PWD=pw"},
      {"sa", " lead", true, false, "DSN=Merrowtide;UID=sa;PWD={ lead}"},
      {"sa", "a;Database=/tmp/x.db", false, false, "DSN=Merrowtide"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CDatabaseManager::BuildConnectString("Merrowtide", c.uid, c.pwd, "Merrowtide", c.login, c.database),
              c.expected);
}

// Expected texts are compared character for character, so spacing, column order and constraint
// names count. The names don't always follow the table: messages has the key msgs, and subscrib
// has subscribers.
TEST(Dialect, HistoricalCreateStatements) {
  struct Case {
    Type type;
    Table table;
    const char* sql;
  };
  const std::vector<Case> cases = {
      {CDatabaseManager::dbAccess, Table::Users,
       "CREATE TABLE users (USER_ID AUTOINCREMENT, EMAIL_ADDR Text(80), CONSTRAINT user1 PRIMARY KEY (USER_ID), "
       "CONSTRAINT user2 UNIQUE (EMAIL_ADDR))"},
      {CDatabaseManager::dbAccess, Table::UserProp,
       "CREATE TABLE userprop (USER_ID Number, PROP_NAME Text(80), VALUE Text(80))"},
      {CDatabaseManager::dbFoxPro, Table::Areas,
       "CREATE TABLE areas ([AREA_ID] Numeric, [DESCR] Char(80), CONSTRAINT areas PRIMARY KEY ([AREA_ID]))"},
      {CDatabaseManager::dbFoxPro, Table::Subscrib,
       "CREATE TABLE subscrib ([AREA_ID] Numeric, [USER_ID] Numeric, [BANNED] Logical, [SUB_DATE] Date, "
       "[TOT_POST] Numeric, [NO_POST] Logical, [CONCEAL] Logical, [REPRO] Logical, [NO_MAIL] Logical, "
       "[DIGEST] Logical, [ACK] Logical, CONSTRAINT subscribers PRIMARY KEY ([AREA_ID], [USER_ID]))"},
      {CDatabaseManager::dbSQLServer, Table::Messages,
       "CREATE TABLE messages (AREA_ID Int NOT NULL, MESSAGE_ID Int NOT NULL, MSG_DATA text, MSG_FROM Varchar(80), "
       "MSG_TO Varchar(80), SUBJECT Varchar(80), TIME DateTime, CONSTRAINT msgs PRIMARY KEY (AREA_ID, MESSAGE_ID))"},
      {CDatabaseManager::dbSQLServer, Table::ListFile,
       "CREATE TABLE listfile (FILE_ID Int IDENTITY(1,1) PRIMARY KEY CLUSTERED, AREA_ID Int NOT NULL, "
       "MESSAGE_ID Int NOT NULL, DESCR Varchar(80) NOT NULL)"},
      {CDatabaseManager::dbSQLServer, Table::Alias,
       "CREATE TABLE alias (ALIAS_NAME Varchar(80) NOT NULL PRIMARY KEY, USER_ID Int NOT NULL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The expected vector has one element, so a dialect that moved a key or index into a second
    // statement would fail here even if the first text stayed the same.
    EXPECT_EQ(merrowtide::schema::CreateStatements(c.type, c.table), std::vector<std::string>{c.sql});
  }

  // listname: 29 columns in table order in every dialect.
  const char* listColumns[] = {"AREA_ID",  "NAME",     "POPNAME",    "PASSWORD",  "ADMIN_ID",   "MODERATOR",
                               "LIST_TYPE", "DIGEST_OK", "SUBS_OK",   "D_THRESH",  "ERRORS_TO",  "SUB_POST",
                               "NON_POST", "WEL_ID",   "HEAD_ID",    "FOOT_ID",   "LHMP",       "DHMP",
                               "P_THRESH", "LISTSUB_OK", "SIZELIMIT", "UPPERLIMIT", "DIGESTTYPE", "DIGEST_VOL",
                               "DIGESTSENT", "CONFIRMSUB", "PROBING", "PROBE_FREQ", "PROBE_SENT"};
  // Only the presence and order of the names are checked here, because types and constraints
  // differ between dialects. An extra column would pass unnoticed.
  for (Type type : {CDatabaseManager::dbAccess, CDatabaseManager::dbFoxPro, CDatabaseManager::dbSQLServer,
                    CDatabaseManager::dbSQLite, CDatabaseManager::dbPostgreSQL}) {
    // at(0) throws for a type without statements, so such a type fails the test instead of reading
    // past an empty vector.
    std::string sql = merrowtide::schema::CreateStatements(type, Table::ListName).at(0);
    size_t at = 0;
    for (const char* column : listColumns) {
      // Each search starts where the previous match ended, which turns a plain substring search
      // into an order check. If NAME were missing, it would match inside POPNAME, and the
      // following search for POPNAME would then start behind it and fail.
      size_t found = sql.find(column, at);
      ASSERT_NE(found, std::string::npos) << column << " in " << sql;
      at = found + strlen(column);
    }
  }

  // A type without a dialect of its own yields an empty list, not the text of a similar dialect.
  for (Type type : {CDatabaseManager::dbUnknown, CDatabaseManager::dbVisualFoxPro})
    EXPECT_TRUE(merrowtide::schema::CreateStatements(type, Table::Users).empty());
}

TEST(Dialect, ReIndexAndFolding) {
  // The Jet statements whatever the historical type; the engines' own re-index on SQLite and
  // PostgreSQL.
  for (Type type : {CDatabaseManager::dbAccess, CDatabaseManager::dbSQLServer, CDatabaseManager::dbUnknown}) {
    // The run of spaces before WITH in the first statement is part of the expected text. Users
    // needs two statements, one for each unique column, and their order in the vector is checked
    // as well.
    EXPECT_EQ(merrowtide::schema::ReIndexStatements(type, Table::Users),
              (std::vector<std::string>{"CREATE UNIQUE INDEX user1 ON users (USER_ID)    WITH DISALLOW NULL",
                                        "CREATE UNIQUE INDEX user2 ON users (EMAIL_ADDR) WITH DISALLOW NULL"}));
    EXPECT_EQ(merrowtide::schema::ReIndexStatements(type, Table::Messages),
              std::vector<std::string>{"CREATE INDEX msg1 ON messages (AREA_ID,MESSAGE_ID) WITH PRIMARY"});
  }
  EXPECT_EQ(merrowtide::schema::ReIndexStatements(CDatabaseManager::dbSQLite, Table::Alias),
            std::vector<std::string>{"REINDEX alias"});
  EXPECT_EQ(merrowtide::schema::ReIndexStatements(CDatabaseManager::dbPostgreSQL, Table::Alias),
            std::vector<std::string>{"REINDEX TABLE alias"});

  // The last argument picks the direction: true folds to upper case, false to lower. The column
  // name goes into the expression in the case it was given.
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbAccess, "EMAIL_ADDR", false), "LCASE(EMAIL_ADDR)");
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbAccess, "NAME", true), "UCASE(NAME)");
  // SQL Server and an unknown type get the ODBC escape form {fn ...}, which the driver translates
  // into its own function. This lets Fold return a usable expression even when the DBMS was not
  // recognised, unlike CreateStatements, which returns nothing then.
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbSQLServer, "email_addr", false), "{fn LCASE(email_addr)}");
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbUnknown, "descr", true), "{fn UCASE(descr)}");
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbSQLite, "NAME", true), "upper(NAME)");
  EXPECT_EQ(merrowtide::schema::Fold(CDatabaseManager::dbPostgreSQL, "EMAIL_ADDR", false), "lower(EMAIL_ADDR)");
}
