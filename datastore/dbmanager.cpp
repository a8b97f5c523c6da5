#include "datastore/dbmanager.h"

#include <fcntl.h>
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "datastore/record.h"
#include "datastore/schema.h"
#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"

using merrowtide::odbc::Params;
using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;

std::mutex CDatabaseManager::InternalLock;
int CDatabaseManager::RefCount = 0;

namespace {

// The lock in force (one of the two below, or null). Written under InternalLock, read without it
// by every record operation.
std::atomic<CLockManager*> g_databaseLock{nullptr};

// Made on first use and never destroyed: a record operation may still hold or be about to take
// the lock when the last manager goes, or when static objects are destroyed at exit.
CLockManager* SectionLock() {
  static CLockManager* const lock = new CCriticalSectionLockManager;
  return lock;
}

CLockManager* NullLock() {
  static CLockManager* const lock = new CNullLockManager;
  return lock;
}

// Seconds a statement may run before the driver gives up.
constexpr unsigned kQueryTimeoutSeconds = 120;

bool ContainsNoCase(const std::string& text, const char* word) {
  return AsciiLower(text).find(word) != std::string::npos;
}

// An attribute value of a connect string: braces around it when it holds a character that would
// end the value or start another attribute, with '}' doubled inside.
std::string QuoteAttribute(const std::string& value) {
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
               value.find_first_of(";{}") == std::string::npos;
  if (plain || value.empty()) return value;
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  quoted += '}';
  return quoted;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ProfileValue(const char* section, const char* key, const char* file) {
  char buffer[1024] = {};
  int n = SQLGetPrivateProfileString(section, key, "", buffer, sizeof buffer, file);
  if (n <= 0) return std::string();
  return std::string(buffer);
}

bool DriverIsSqlite(const char* dsn) {
  std::string driver = ProfileValue(dsn, "Driver", "odbc.ini");
  if (ContainsNoCase(driver, "sqlite")) return true;
  return !driver.empty() && ContainsNoCase(ProfileValue(driver.c_str(), "Driver", "odbcinst.ini"), "sqlite");
}

}  // namespace

CDatabaseManager::CDatabaseManager() {
  std::lock_guard<std::mutex> guard(InternalLock);
  ++RefCount;
}

CDatabaseManager::~CDatabaseManager() {
  m_connection.Disconnect();
  std::lock_guard<std::mutex> guard(InternalLock);
  if (--RefCount == 0) g_databaseLock.store(nullptr);
}

CLockManager* CDatabaseManager::DatabaseLock() { return g_databaseLock.load(); }

CDatabaseManager::CDatabaseType CDatabaseManager::TypeFromDbmsName(const std::string& name) {
  if (EqualsNoCase(name, "ACCESS")) return dbAccess;
  if (EqualsNoCase(name, "FOXPRO") || EqualsNoCase(name, "VISUAL FOXPRO")) return dbFoxPro;
  if (EqualsNoCase(name, "Microsoft SQL Server")) return dbSQLServer;
  if (EqualsNoCase(name, "SQLite")) return dbSQLite;
  if (EqualsNoCase(name, "PostgreSQL")) return dbPostgreSQL;
  return dbUnknown;
}

std::string CDatabaseManager::BuildConnectString(const char* dsn, const char* uid, const char* pwd,
                                                 const char* database, bool loginAllowed, bool databaseAllowed) {
  std::string connect = "DSN=" + QuoteAttribute(dsn != nullptr ? dsn : "");
  bool hasUid = uid != nullptr && *uid != '\0';
  bool hasPwd = pwd != nullptr && *pwd != '\0';
  if (loginAllowed && (hasUid || hasPwd)) {
    connect += ";UID=" + QuoteAttribute(uid != nullptr ? uid : "");
    connect += ";PWD=" + QuoteAttribute(pwd != nullptr ? pwd : "");
  }
  if (databaseAllowed && database != nullptr && *database != '\0')
    connect += ";DATABASE=" + QuoteAttribute(database);
  return connect;
}

std::string CDatabaseManager::DataSourceConnectString(const char* dsn, const char* uid, const char* pwd,
                                                      const char* database) {
  if (dsn == nullptr) dsn = "";
  // Before the first look at the ini files below: the driver manager reads their place once.
  merrowtide::UseInstanceOdbcFiles();
  // The SQLite driver has no login and reads no braces: a password holding ";Database=..." would
  // choose its file. It gets neither the login nor DATABASE= (its data source names the file).
  // A data source that names its own database is not redirected either.
  bool sqlite = DriverIsSqlite(dsn);
  bool namesDatabase = !ProfileValue(dsn, "Database", "odbc.ini").empty();
  return BuildConnectString(dsn, uid, pwd, database, !sqlite, !sqlite && !namesDatabase);
}

bool CDatabaseManager::Open(const char* dsn, const char* uid, const char* pwd, const char* database,
                            bool noDialog) {
  (void)noDialog;  // there is no connect dialog here: the driver is never asked to prompt
  if (m_connection.IsOpen()) Close();
  m_type = dbUnknown;
  if (dsn == nullptr) dsn = "";
  m_connect = DataSourceConnectString(dsn, uid, pwd, database);
  std::string error;
  if (!m_connection.Connect(m_connect, &error)) {
    LogError(("cannot open data source " + std::string(dsn) + ": " + error).c_str());
    return false;
  }
  std::string dbms;
  if (m_connection.GetInfoText(SQL_DBMS_NAME, &dbms)) m_type = TypeFromDbmsName(dbms);
  {
    std::lock_guard<std::mutex> guard(InternalLock);
    if (g_databaseLock.load() == nullptr) g_databaseLock.store(m_type == dbSQLServer ? NullLock() : SectionLock());
  }
  m_connection.SetQueryTimeout(kQueryTimeoutSeconds);
  // The SQLite driver prepares a statement again by itself when the schema under it changed;
  // reusing prepared statements spares parsing each one for every row stored.
  m_connection.EnableStatementCache(m_type == dbSQLite);
  m_txDepth = 0;
  m_txDoomed = false;
  return true;
}

void CDatabaseManager::Close() {
  m_connection.Disconnect();
  m_txDepth = 0;
  m_txDoomed = false;
}

bool CDatabaseManager::IsOpen() const { return m_connection.IsOpen(); }

void* CDatabaseManager::GetConnectionHandle() const { return m_connection.Handle(); }

void CDatabaseManager::SetLogFilename(const char* path) { m_logFile = path != nullptr ? path : ""; }

void CDatabaseManager::LogError(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n'))
    line.pop_back();
  syslog(LOG_ERR, "database: %s", line.c_str());
  if (m_logFile.empty()) return;
  merrowtide::base::UniqueFd file(open(m_logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return;
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char date[64] = {}, clock[64] = {};
  strftime(date, sizeof date, "%x", &local);
  strftime(clock, sizeof clock, "%X", &local);
  std::string entry = std::string(date) + " at " + clock + " - " + line;
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
  entry += '\n';
  // One appending write per line, so the lines of several processes sharing the log stay whole.
  // A log that cannot be written has nowhere to report to; syslog above has the line.
  (void)WriteAll(file.get(), entry);
}

bool CDatabaseManager::Execute(const std::string& sql, const Params& params, bool log, long* rows) {
  CLockGuard guard(DatabaseLock());
  if (!guard.IsLocked()) return false;
  merrowtide::odbc::Statement statement(m_connection);
  std::string error;
  if (statement.Execute(sql, params, &error)) {
    if (rows != nullptr) *rows = statement.RowCount();
    return true;
  }
  if (log) LogError(error.c_str());
  return false;
}

bool CDatabaseManager::ExecuteSQL(const char* sql) { return Execute(sql != nullptr ? sql : "", {}, true); }

bool CDatabaseManager::ExecuteSQL(const char* sql, const Params& params) {
  return Execute(sql != nullptr ? sql : "", params, true);
}

bool CDatabaseManager::PackTable(const char* table) {
  merrowtide::schema::Table which;
  if (table == nullptr || !merrowtide::schema::TableFromName(table, &which)) {
    LogError(("pack refused: not a table of the data store: " + std::string(table ? table : "")).c_str());
    return false;
  }
  std::string name = merrowtide::schema::TableName(which);

  if (!merrowtide::schema::IsTransactional(m_type)) {
    // Copy out, drop, copy back: the rebuilt table has no indexes until re-indexed.
    if (!ExecuteSQL(("select * into tmp from " + name).c_str())) return false;
    if (!ExecuteSQL(("drop table " + name).c_str())) {
      (void)ExecuteSQL("drop table tmp");  // the table is still whole
      return false;
    }
    if (!ExecuteSQL(("select * into " + name + " from tmp").c_str()))
      return false;  // tmp holds the only copy of the rows and stays
    return ExecuteSQL("drop table tmp");
  }

  // The rows go through a temporary copy and back into the same table, so its keys, indexes and
  // id generation stay; one transaction, so a failure leaves the table as it was and no writer of
  // another process can slip rows in between.
  CDbTransaction transaction(this);
  if (!transaction.IsActive()) return false;
  std::vector<std::string> steps;
  if (m_type == dbPostgreSQL) {
    steps = {"LOCK TABLE " + name + " IN ACCESS EXCLUSIVE MODE",
             "CREATE TEMPORARY TABLE tmp AS SELECT * FROM " + name, "TRUNCATE " + name,
             "INSERT INTO " + name + " SELECT * FROM tmp", "DROP TABLE tmp"};
  } else {
    steps = {"CREATE TEMPORARY TABLE tmp AS SELECT * FROM " + name, "DELETE FROM " + name,
             "INSERT INTO " + name + " SELECT * FROM tmp", "DROP TABLE tmp"};
  }
  for (const std::string& step : steps)
    if (!ExecuteSQL(step.c_str())) return false;
  return transaction.Commit();
}

CDbTransaction::CDbTransaction(CDatabaseManager* db, const char* lockTable)
    : m_db(db), m_guard(CDatabaseManager::DatabaseLock()) {
  if (!m_guard.IsLocked() || m_db == nullptr || !m_db->IsOpen()) return;
  // The historical dialects run their steps one after another, as they always did.
  m_real = merrowtide::schema::IsTransactional(m_db->m_type);
  if (m_db->m_txDepth == 0 && m_real) {
    bool begun;
    std::string error;
    if (m_db->m_type == CDatabaseManager::dbSQLite) {
      // Take the write lock now: a deferred transaction that reads first could not upgrade
      // while another process writes, and would fail instead of waiting.
      merrowtide::odbc::Statement statement(m_db->m_connection);
      begun = statement.Execute("BEGIN IMMEDIATE", {}, &error);
    } else {
      begun = m_db->m_connection.SetAutoCommit(false, &error);
    }
    if (!begun) {
      m_db->LogError(("cannot begin a transaction: " + error).c_str());
      return;
    }
    m_db->m_txDoomed = false;
  }
  ++m_db->m_txDepth;
  m_joined = true;
  m_active = true;
  if (lockTable != nullptr && m_db->m_type == CDatabaseManager::dbPostgreSQL) {
    // Readers go on; writers of other processes wait until this transaction ends.
    if (!m_db->Execute(std::string("LOCK TABLE ") + lockTable + " IN EXCLUSIVE MODE", {}, true))
      m_active = false;
  }
}

CDbTransaction::~CDbTransaction() {
  if (m_joined && !m_done) (void)End(false);  // not committed: roll back (or doom the outer one)
}

bool CDbTransaction::Commit() {
  if (!m_joined || m_done) return false;
  if (!m_active) {
    (void)End(false);
    return false;
  }
  return End(true);
}

bool CDbTransaction::End(bool commit) {
  m_done = true;
  if (!commit) m_db->m_txDoomed = true;
  if (--m_db->m_txDepth > 0) return !m_db->m_txDoomed;

  bool doomed = m_db->m_txDoomed;
  m_db->m_txDoomed = false;
  if (!m_real) return !doomed;
  bool ok = false;
  std::string error;
  if (m_db->m_type == CDatabaseManager::dbSQLite) {
    merrowtide::odbc::Statement statement(m_db->m_connection);
    if (!doomed) ok = statement.Execute("COMMIT", {}, &error);
    if (!ok) {
      if (!error.empty()) m_db->LogError(("cannot commit: " + error).c_str());
      std::string rollbackError;
      merrowtide::odbc::Statement rollback(m_db->m_connection);
      if (!rollback.Execute("ROLLBACK", {}, &rollbackError))
        m_db->LogError(("cannot roll back: " + rollbackError).c_str());
    }
  } else {
    if (!doomed) {
      ok = m_db->m_connection.EndTransaction(true, &error);
      if (!ok) m_db->LogError(("cannot commit: " + error).c_str());
    }
    if (!ok) {
      std::string rollbackError;
      if (!m_db->m_connection.EndTransaction(false, &rollbackError))
        m_db->LogError(("cannot roll back: " + rollbackError).c_str());
    }
    std::string autoError;
    if (!m_db->m_connection.SetAutoCommit(true, &autoError))
      m_db->LogError(("cannot restore autocommit: " + autoError).c_str());
  }
  return ok;
}
