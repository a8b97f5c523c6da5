// CDatabaseManager: the data store's ODBC connection.
//
// It opens a data source by name, finds out which database system answers (the type selects the
// SQL dialect, the case-folding syntax and how ids are made), owns the process-wide lock that
// serialises every record operation, runs statements, rebuilds tables and writes the error log.
//
// Failures: every operation returns false; nothing throws. Database errors go to LogError, which
// appends to the log file when one is set and always writes the line to syslog. The connect
// string holds the password and is never logged.
//
// Locking: DatabaseLock() (re-entrant) is in force from the first successful Open in the process
// until the last manager is destroyed; every record operation fails without touching the database
// while it is absent (null). The locks it hands out are made once and never destroyed, so a thread
// that read it just before the last manager went still holds a valid lock. Transactions
// (CDbTransaction) hold it for their whole extent, so statements of other threads never land
// inside another thread's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datastore/odbc.h"

class CLockManager {
 public:
  virtual ~CLockManager() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Serialises the threads of one process; a thread that holds it may take it again.
class CCriticalSectionLockManager : public CLockManager {
 public:
  void Lock() override { m_section.lock(); }
  void Unlock() override { m_section.unlock(); }

 private:
  std::recursive_mutex m_section;
};

// For data sources that serialise concurrent work themselves (SQL Server).
class CNullLockManager : public CLockManager {
 public:
  void Lock() override {}
  void Unlock() override {}
};

// Holds a CLockManager for its scope. A null lock (no manager has opened its database) leaves
// IsLocked() false: the operation must then fail without touching the database.
class CLockGuard {
 public:
  explicit CLockGuard(CLockManager* lock) : m_lock(lock) {
    if (m_lock != nullptr) m_lock->Lock();
  }
  ~CLockGuard() {
    if (m_lock != nullptr) m_lock->Unlock();
  }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;
  bool IsLocked() const { return m_lock != nullptr; }

 private:
  CLockManager* m_lock;
};

class CDatabaseManager {
 public:
  enum CDatabaseType {
    dbUnknown = 0,
    dbAccess = 1,
    dbFoxPro = 2,
    dbVisualFoxPro = 3,  // never produced: Visual FoxPro reports as dbFoxPro
    dbSQLServer = 4,
    dbSQLite = 5,
    dbPostgreSQL = 6,
  };

  CDatabaseManager();
  CDatabaseManager(const CDatabaseManager&) = delete;
  CDatabaseManager& operator=(const CDatabaseManager&) = delete;
  virtual ~CDatabaseManager();

  // Connects to the data source dsn. uid and pwd are passed when either is non-empty, except to
  // the SQLite driver, which has no login; database is passed as DATABASE= only when the data
  // source names no database of its own and its driver does not take that attribute as a file
  // name (SQLite). Values holding ';', '{' or '}' are brace-quoted.
  [[nodiscard]] bool Open(const char* dsn, const char* uid, const char* pwd, const char* database,
                          bool noDialog);
  virtual void Close();
  bool IsOpen() const;
  CDatabaseType GetDatabaseType() const { return m_type; }

  // Runs one statement under DatabaseLock. A statement that touches no row is a success.
  [[nodiscard]] bool ExecuteSQL(const char* sql);
  [[nodiscard]] bool ExecuteSQL(const char* sql, const merrowtide::odbc::Params& params);

  // Rebuilds one of the eight tables (any other name is refused). On SQLite and PostgreSQL the
  // table keeps its definition (keys, indexes, id generation) and the rebuild is one transaction.
  [[nodiscard]] bool PackTable(const char* table);

  void LogError(const char* text);
  void SetLogFilename(const char* path);
  void* GetConnectionHandle() const;
  std::string GetConnect() const { return m_connect; }

  // The type a data source reporting this DBMS name has (names compared ignoring case).
  static CDatabaseType TypeFromDbmsName(const std::string& name);
  // The connect string Open uses; the flags say whether UID/PWD and DATABASE= may be added.
  static std::string BuildConnectString(const char* dsn, const char* uid, const char* pwd,
                                        const char* database, bool loginAllowed, bool databaseAllowed);
  // The connect string Open builds for a data source of the instance's odbc.ini: the login and
  // database go only where its driver takes them (see Open).
  static std::string DataSourceConnectString(const char* dsn, const char* uid, const char* pwd,
                                             const char* database);

  // The process's lock in force: null until a manager has opened its database and again once the
  // last manager is gone. The first Open chooses it: no locking for SQL Server, which serialises
  // concurrent work itself; a critical section for every other type.
  static CLockManager* DatabaseLock();
  // Guards the manager count and the choice of the lock.
  static std::mutex InternalLock;
  static int RefCount;

  // Internal to the data store: the connection, for statements and cursors.
  merrowtide::odbc::Connection& Connection() { return m_connection; }
  // Internal: runs one statement under DatabaseLock; log says whether a failure goes to LogError.
  // rows, when given, receives the number of rows the statement touched.
  bool Execute(const std::string& sql, const merrowtide::odbc::Params& params, bool log,
               long* rows = nullptr);

 private:
  friend class CDbTransaction;

  merrowtide::odbc::Connection m_connection;
  CDatabaseType m_type = dbUnknown;
  std::string m_logFile;
  std::string m_connect;
  // Transaction nesting of this connection (guarded by DatabaseLock).
  int m_txDepth = 0;
  bool m_txDoomed = false;
};

// One transaction on a manager's connection, holding DatabaseLock for its extent.
//
// Nested transactions join the outermost one. An inner transaction that ends without Commit
// dooms the outer one, whose Commit then rolls back and returns false. lockTable names a table to
// lock against other processes' writers for the rest of the transaction (PostgreSQL); on SQLite
// the outermost transaction takes the database's write lock when it begins.
class CDbTransaction {
 public:
  explicit CDbTransaction(CDatabaseManager* db, const char* lockTable = nullptr);
  ~CDbTransaction();
  CDbTransaction(const CDbTransaction&) = delete;
  CDbTransaction& operator=(const CDbTransaction&) = delete;

  // False when the lock is absent or the transaction could not begin.
  bool IsActive() const { return m_active; }
  [[nodiscard]] bool Commit();

 private:
  bool End(bool commit);

  CDatabaseManager* m_db;
  CLockGuard m_guard;
  bool m_joined = false;  // counted in the connection's nesting depth
  bool m_active = false;  // usable: begun (or joined) and its table lock taken
  bool m_done = false;
  bool m_real = false;    // a database transaction (SQLite, PostgreSQL), not just the lock
};
