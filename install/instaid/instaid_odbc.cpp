// Installer exports for ODBC: statements and scripts run on a data source, the data source's path
// and type, and data sources and drivers looked up and added, through unixODBC.
//
// Every failure leaves its reason for GetLastSQLError: the driver's message when it gave one,
// else the fixed text of the step that failed. Connections are made without prompting (there is
// no window to prompt in) and closed at the end of each export.
#include <sql.h>
#include <sys/stat.h>
#include <sqlext.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "install/instaid/command_line.h"
#include "install/instaid/instaid.h"
#include "install/instaid/instaid_state.h"
#include "install/instaid/odbc_setup.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/uninstall_record.h"
#include "platform/base/ascii.h"
#include "platform/paths/paths.h"

using namespace merrowtide;
using namespace merrowtide::install;

namespace {

// SQLULEN is as wide as a pointer, so the number can travel in the pointer argument of
// SQLSetConnectAttr.
constexpr SQLULEN kLoginTimeoutSeconds = 15;

// SQL_NO_DATA counts as success because an UPDATE or DELETE that touches no row returns it from
// SQLExecDirect. Loops that look for the end of the data must therefore test for it themselves.
bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA; }

// The first diagnostic message of a handle, or fallback.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle, const char* fallback) {
  // A handle that was never allocated has no diagnostics to ask for.
  if (handle == SQL_NULL_HANDLE) return fallback;
  SQLCHAR state[6] = "", message[SQL_MAX_MESSAGE_LENGTH + 1] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && message[0] != '\0')
    return reinterpret_cast<char*>(message);
  return fallback;
}

// Stores the reason and returns false in one step; in an export that returns int, the false
// becomes 0.
bool Fail(const std::string& text) {
  SetLastSQLError(text);
  return false;
}

// Owns one environment handle. Allocate is called once per object, and the object must not be
// copied, since both copies would free the same handle.
class Environment {
 public:
  ~Environment() {
    if (env_ != SQL_NULL_HANDLE) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool Allocate() {
    UseInstanceOdbcFiles();
    // The ODBC version has to be declared after this allocation and before any connection handle
    // is made from it; the driver manager refuses connection handles otherwise.
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
      return Fail("Unable to allocate SQL environment");
    (void)SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return true;
  }
  SQLHENV get() const { return env_; }

 private:
  SQLHENV env_ = SQL_NULL_HANDLE;
};

// Owns a connection and the environment under it. The destructor body frees the connection handle
// first and the member env_ goes afterwards, the order ODBC demands: an environment with live
// connections cannot be freed.
class Connection {
 public:
  ~Connection() {
    if (dbc_ != SQL_NULL_HANDLE) {
      // A connected handle must be disconnected before it can be freed; connected_ is set only
      // after a successful connect, so a failed attempt goes straight to the free.
      if (connected_) SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
  }
  bool Connect(const char* connectString) {
    if (!env_.Allocate()) return false;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env_.get(), &dbc_))) {
      // Leaves the destructor nothing to free.
      dbc_ = SQL_NULL_HANDLE;
      return Fail("Unable to allocate SQL connection");
    }
    (void)SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    // SQLDriverConnect takes a non-const pointer, so it gets a writable copy; a null string
    // becomes an empty one.
    std::string text = connectString != nullptr ? connectString : "";
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    // With SQL_DRIVER_NOPROMPT a connect string that lacks needed details fails here instead of
    // opening a dialog. The completed string in out is not used.
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, out,
                                    sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
    if (!Succeeded(rc)) return Fail(Diagnostic(SQL_HANDLE_DBC, dbc_, "Unable to connect to driver"));
    connected_ = true;
    return true;
  }
  SQLHDBC get() const { return dbc_; }

 private:
  Environment env_;
  SQLHDBC dbc_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

// The whole value of column in the current row, read in pieces (a long text arrives whole); ""
// for NULL.
bool ReadColumn(SQLHSTMT stmt, SQLUSMALLINT column, std::string* value) {
  value->clear();
  char piece[8192];
  for (;;) {
    SQLLEN got = 0;
    SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, piece, sizeof piece, &got);
    // Reached when an earlier call already delivered the last of the data but reported
    // SQL_SUCCESS_WITH_INFO.
    if (rc == SQL_NO_DATA) return true;
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
      return Fail(Diagnostic(SQL_HANDLE_STMT, stmt, "Error binding to result set"));
    // Tested before the length is cast below: SQL_NULL_DATA is negative and would turn into a huge
    // size_t.
    if (got == SQL_NULL_DATA) {
      value->clear();
      return true;
    }
    // A piece that did not fit fills the buffer but for its terminator.
    size_t chunk = (got == SQL_NO_TOTAL || static_cast<size_t>(got) >= sizeof piece) ? sizeof piece - 1
                                                                                    : static_cast<size_t>(got);
    // SQLGetData reports the length left before each call. For 20000 characters, got is 20000,
    // then 11809, then 3618, so 8191, 8191 and 3618 characters are appended.
    value->append(piece, chunk);
    if (rc == SQL_SUCCESS) return true;
  }
}

// Runs sql; with column > 0 the value of that column in the last row fetched goes to *value.
bool RunStatement(Connection& connection, const std::string& sql, int column, std::string* value) {
  // Executes with no query timeout, then walks through every row of each result set it reaches,
  // even when no column is wanted. *value is written only on success, so a failed call leaves it
  // alone.
  SQLHSTMT stmt = SQL_NULL_HANDLE;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.get(), &stmt)))
    return Fail(Diagnostic(SQL_HANDLE_DBC, connection.get(), "Unable to allocate statement handle"));
  // Frees the statement on each return below, and before the caller's Connection disconnects.
  struct Free {
    SQLHSTMT s;
    ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, s); }
  } freeStmt{stmt};
  (void)SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
  std::string text = sql;
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  if (!Succeeded(rc)) {
    // The message is read before SQLCancel, because another call on the same handle discards its
    // diagnostics.
    std::string reason = Diagnostic(SQL_HANDLE_STMT, stmt, "Error executing SQL statement");
    (void)SQLCancel(stmt);
    return Fail(reason);
  }
  // Checks the first result only, after the statement has run. A statement without a result set
  // has 0 columns, so asking for column 1 of an UPDATE fails here although the update was
  // executed.
  if (column > 0) {
    SQLSMALLINT columns = 0;
    if (SQLNumResultCols(stmt, &columns) == SQL_SUCCESS && column > columns)
      return Fail("Error binding to result set");
  }
  // Overwritten by each row read, across all result sets; stays empty when no row arrives.
  std::string last;
  do {
    SQLSMALLINT columns = 0;
    if (SQLNumResultCols(stmt, &columns) == SQL_SUCCESS && columns > 0) {
      while (true) {
        rc = SQLFetch(stmt);
        // Must come before the Succeeded test, which accepts SQL_NO_DATA and would keep the loop
        // going.
        if (rc == SQL_NO_DATA) break;
        if (!Succeeded(rc)) return Fail(Diagnostic(SQL_HANDLE_STMT, stmt, "Error executing SQL statement"));
        if (column > 0 && value != nullptr && column <= columns &&
            !ReadColumn(stmt, static_cast<SQLUSMALLINT>(column), &last))
          return false;
      }
    }
    // A batch can hold several statements; this moves to the next result, which may have no
    // columns and is then skipped.
    rc = SQLMoreResults(stmt);
  } while (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO);
  if (column > 0 && value != nullptr) *value = last;
  return true;
}

}  // namespace

extern "C" {

// Returns the caller's own pointer. The exports here set the text on failure and do not clear it
// on success, so it is meaningful only after a call that failed.
char* GetLastSQLError(char* text, int size) {
  CopyOut(LastSQLError(), text, size);
  return text;
}

// Column 0 tells RunStatement to fetch the rows and drop them.
int ExecuteSQLStatement(const char* connectString, const char* sql) {
  if (sql == nullptr) return Fail("Error executing SQL statement");
  Connection connection;
  if (!connection.Connect(connectString)) return 0;
  return RunStatement(connection, sql, 0, nullptr);
}

// Columns count from 1. Arguments are checked before connecting, so a bad call never runs the
// statement; a value longer than size - 1 characters is cut by CopyOut.
int ExecuteSQLStatementString(const char* connectString, const char* sql, int column, char* text, int size) {
  if (sql == nullptr || text == nullptr || size <= 0 || column < 1)
    return Fail("Error binding to result set");
  Connection connection;
  if (!connection.Connect(connectString)) return 0;
  std::string value;
  if (!RunStatement(connection, sql, column, &value)) return 0;
  CopyOut(value, text, size);
  return 1;
}

// Reads the whole script before connecting, then gathers lines into a batch and runs it on
// reaching a line that holds just GO, in either case. All batches share one connection, so session
// state carries over.
int ExecuteSQLScript(const char* connectString, const char* scriptFile, int continueOnError) {
  std::string file = scriptFile != nullptr ? scriptFile : "";
  // A folder opens as a stream too, and reads as nothing: only a regular file is a script.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("Unable to load script: " + file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("Unable to load script: " + file);
  std::ostringstream whole;
  whole << in.rdbuf();
  // An empty file sets the fail bit of whole, not the bad bit of in, so it passes as a script
  // without batches.
  if (in.bad()) return Fail("Unable to load script: " + file);
  Connection connection;
  if (!connection.Connect(connectString)) return 0;
  const std::string text = whole.str();
  std::string batch;
  size_t start = 0;
  // Lines of any length are read whole; a statement is never cut inside.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // Line ends are normalised: the CR goes here so that GO matches in CRLF files, and CRLF is put
    // back when the line joins the batch. "SELECT 1" followed by GO runs as CRLF plus "SELECT 1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (base::EqualsNoCase(base::TrimBlanks(line), "GO")) {
      // Two GO lines in a row leave an empty batch, which counts as done without reaching the
      // driver.
      bool ok = base::TrimBlanks(batch).empty() || RunStatement(connection, batch, 0, nullptr);
      // With continueOnError set, a failed batch is dropped, the next ones still run and the
      // result is 1; the error text is then the only trace of it.
      if (!ok && continueOnError == 0) return 0;
      batch.clear();
    } else {
      batch += "\r\n";
      batch += line;
    }
  }
  return 1;
}

// Asks for the current catalog first and falls back to the database name when the catalog is
// empty.
int GetDataSourcePath(const char* connectString, char* text, int size) {
  Connection connection;
  if (!connection.Connect(connectString)) return 0;
  char qualifier[4096] = "";
  SQLINTEGER length = 0;
  SQLRETURN rc = SQLGetConnectAttr(connection.get(), SQL_ATTR_CURRENT_CATALOG, qualifier, sizeof qualifier - 1, &length);
  // Only plain SQL_SUCCESS will do: a truncated catalog comes back as SQL_SUCCESS_WITH_INFO and is
  // refused rather than returned as a partial path.
  if (rc != SQL_SUCCESS) return 0;
  if (qualifier[0] == '\0') {
    // The SQLite driver keeps no catalog; its database name is the file's path.
    SQLSMALLINT nameLength = 0;
    if (SQLGetInfo(connection.get(), SQL_DATABASE_NAME, qualifier, sizeof qualifier - 1, &nameLength) != SQL_SUCCESS)
      return 0;
  }
  CopyOut(qualifier, text, size);
  return 1;
}

// Gives the product name that the driver reports, so it has to connect first.
int GetDataSourceType(const char* connectString, char* text, int size) {
  Connection connection;
  if (!connection.Connect(connectString)) return 0;
  char name[256] = "";
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetInfo(connection.get(), SQL_DBMS_NAME, name, sizeof name, &length);
  if (!Succeeded(rc)) return Fail(Diagnostic(SQL_HANDLE_DBC, connection.get(), "Unable to connect to driver"));
  CopyOut(name, text, size);
  return 1;
}

// Needs an environment but no connection: it walks the driver manager's list of data sources and
// compares names without regard to case.
int IsDataSource(const char* name) {
  if (name == nullptr) return 0;
  Environment env;
  if (!env.Allocate()) return 0;
  SQLCHAR dsn[SQL_MAX_DSN_LENGTH + 1], description[1024];
  SQLSMALLINT dsnLength = 0, descriptionLength = 0;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
    SQLRETURN rc = SQLDataSources(env.get(), direction, dsn, sizeof dsn, &dsnLength, description,
                                  sizeof description, &descriptionLength);
    // Succeeded would be wrong here: it accepts SQL_NO_DATA, which marks the end of the list, and
    // the loop would not stop.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return 0;
    if (base::EqualsNoCase(reinterpret_cast<char*>(dsn), name)) return 1;
  }
}

// Walks the installed drivers as IsDataSource walks the data sources, with the same end test. The
// attributes are fetched but not looked at.
int IsDatabaseDriver(const char* description) {
  if (description == nullptr) return 0;
  Environment env;
  if (!env.Allocate()) return 0;
  SQLCHAR driver[1024], attributes[4096];
  SQLSMALLINT driverLength = 0, attributesLength = 0;
  for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
    SQLRETURN rc = SQLDrivers(env.get(), direction, driver, sizeof driver, &driverLength, attributes,
                              sizeof attributes, &attributesLength);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return 0;
    if (base::EqualsNoCase(reinterpret_cast<char*>(driver), description)) return 1;
  }
}

// Adds the data source first and records it for removal only once that worked; nothing that goes
// wrong with the record changes the result.
int InstallDataSource(const char* name, const char* driver, const char* attributes, int systemDsn) {
  if (name == nullptr || driver == nullptr) return Fail("Unable to connect to driver");
  std::string error;
  if (!AddDataSource(name, driver, SplitBars(attributes != nullptr ? attributes : ""), systemDsn != 0, &error))
    return Fail(error);
  const std::string& ini = UninstallIniPath();
  ProfileIni record;
  // Read and written once; a record that cannot be read is not reported, as Record never was.
  if (!ini.empty() && record.Load(ini, nullptr)) {
    // Takes the first free slot: with DataSource1 and DataSource2 filled, the entry goes to
    // DataSource3. When all 19 are taken, the data source stays installed but unrecorded.
    for (int n = 1; n <= 19; ++n) {
      std::string key = "DataSource" + std::to_string(n);
      // A missing key and an empty one both read as "", so both count as free.
      if (record.Get(kSectionOdbcRemove, key, "").empty()) {
        std::string value = std::string(driver) + ";" + name;
        if (IsStorableEntry(kSectionOdbcRemove, key, value)) {
          record.Set(kSectionOdbcRemove, key, value);
          (void)record.Save(ini, nullptr);
        }
        break;
      }
    }
  }
  return 1;
}

}  // extern "C"
