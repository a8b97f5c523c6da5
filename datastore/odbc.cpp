#include "datastore/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include "platform/paths/paths.h"

namespace merrowtide::odbc {

namespace {

// Texts are read in pieces of this size (the whole value in one more call once its size is known).
constexpr size_t kChunk = 4096;
// Prepared statements kept per connection: the data store uses a few dozen statement texts.
constexpr size_t kCachedStatements = 128;

// What went wrong with a statement: its own diagnostics, else the connection's (some drivers
// record a failed run there), else a plain word. Read before the handle is reset or freed, which
// clears them.
std::string StatementError(SQLHSTMT stmt, SQLHDBC dbc) {
  std::string text = DiagnosticText(SQL_HANDLE_STMT, stmt);
  if (text.empty()) text = DiagnosticText(SQL_HANDLE_DBC, dbc);
  if (text.empty()) text = "the statement failed";
  return text;
}

}  // namespace

std::string DiagnosticText(short handleType, void* handle) {
  std::string text;
  if (handle == nullptr) return text;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof message,
                                 &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    if (!text.empty()) text += "; ";
    text += "[";
    text += reinterpret_cast<const char*>(state);
    text += "] ";
    text += reinterpret_cast<const char*>(message);
  }
  // One log line per error: drivers put line ends inside their messages.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
  return text;
}

Connection::~Connection() { Disconnect(); }

bool Connection::Connect(const std::string& connectString, std::string* error) {
  Disconnect();
  UseInstanceOdbcFiles();
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    *error = "cannot allocate an ODBC environment";
    return false;
  }
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    *error = DiagnosticText(SQL_HANDLE_ENV, env);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return false;
  }
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr,
                                  reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectString.c_str())),
                                  SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    *error = DiagnosticText(SQL_HANDLE_DBC, dbc);
    if (error->empty()) *error = "the data source cannot be reached";
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return false;
  }
  m_env = env;
  m_dbc = dbc;
  return true;
}

void Connection::Disconnect() {
  DropCache();
  if (m_dbc != nullptr) {
    SQLDisconnect(m_dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    m_dbc = nullptr;
  }
  if (m_env != nullptr) {
    SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    m_env = nullptr;
  }
}

bool Connection::GetInfoText(unsigned short item, std::string* out) {
  if (m_dbc == nullptr) return false;
  char buffer[256] = {};
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetInfo(m_dbc, item, buffer, sizeof buffer, &length);
  if (rc != SQL_SUCCESS) return false;
  out->assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

bool Connection::SetAutoCommit(bool on, std::string* error) {
  if (m_dbc == nullptr) {
    *error = "not connected";
    return false;
  }
  SQLRETURN rc = SQLSetConnectAttr(
      m_dbc, SQL_ATTR_AUTOCOMMIT,
      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
  if (!SQL_SUCCEEDED(rc)) {
    *error = DiagnosticText(SQL_HANDLE_DBC, m_dbc);
    return false;
  }
  return true;
}

bool Connection::EndTransaction(bool commit, std::string* error) {
  if (m_dbc == nullptr) {
    *error = "not connected";
    return false;
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (!SQL_SUCCEEDED(rc)) {
    *error = DiagnosticText(SQL_HANDLE_DBC, m_dbc);
    return false;
  }
  return true;
}

void* Connection::TakeCached(const std::string& sql) {
  auto it = m_cache.find(sql);
  if (it == m_cache.end()) return nullptr;
  void* stmt = it->second;
  m_cache.erase(it);
  return stmt;
}

void Connection::GiveBack(const std::string& sql, void* stmt) {
  SQLFreeStmt(stmt, SQL_CLOSE);
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  if (m_cacheOn && m_dbc != nullptr && m_cache.size() < kCachedStatements && m_cache.count(sql) == 0) {
    m_cache.emplace(sql, stmt);
    return;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

void Connection::DropCache() {
  for (auto& [sql, stmt] : m_cache) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  m_cache.clear();
}

Statement::Statement(Connection& connection) : m_connection(connection) {}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (m_stmt == nullptr) return;
  if (m_reusable)
    m_connection.GiveBack(m_sql, m_stmt);
  else
    SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
  m_stmt = nullptr;
  m_reusable = false;
}

bool Statement::Execute(const std::string& sql, const Params& params, std::string* error) {
  if (!m_connection.IsOpen()) {
    *error = "not connected";
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if ((v.kind == Value::Kind::Text || v.kind == Value::Kind::LongText) &&
        v.text.find('\0') != std::string::npos) {
      *error = "refused: parameter " + std::to_string(i + 1) +
               " holds a NUL byte, which the database driver cannot pass whole";
      return false;
    }
  }
  Release();
  bool cache = m_connection.StatementCacheEnabled();
  SQLHSTMT stmt = cache ? m_connection.TakeCached(sql) : SQL_NULL_HSTMT;
  bool prepared = stmt != SQL_NULL_HSTMT;
  if (!prepared) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, m_connection.Handle(), &stmt))) {
      *error = DiagnosticText(SQL_HANDLE_DBC, m_connection.Handle());
      if (error->empty()) *error = "cannot allocate a statement";
      return false;
    }
    if (m_connection.QueryTimeout() > 0)
      SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(m_connection.QueryTimeout())), 0);
  }
  m_stmt = stmt;
  m_sql = sql;

  SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str()));
  SQLRETURN rc = SQL_SUCCESS;
  if (params.empty() && !cache) {
    rc = SQLExecDirect(stmt, text, SQL_NTS);
  } else {
    if (!prepared) {
      rc = SQLPrepare(stmt, text, SQL_NTS);
      if (!SQL_SUCCEEDED(rc)) {
        *error = StatementError(stmt, m_connection.Handle());
        return false;
      }
    }
    // Indicators and converted values must stay put until SQLExecute returns.
    std::vector<SQLLEN> indicators(params.size());
    std::vector<SQL_TIMESTAMP_STRUCT> stamps(params.size());
    std::vector<SQLINTEGER> numbers(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
      switch (v.kind) {
        case Value::Kind::Null:
          indicators[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                &indicators[i]);
          break;
        case Value::Kind::Long:
          numbers[i] = v.number;
          indicators[i] = 0;
          rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &numbers[i],
                                0, &indicators[i]);
          break;
        case Value::Kind::Text:
        case Value::Kind::LongText:
          indicators[i] = static_cast<SQLLEN>(v.text.size());
          rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR,
                                v.kind == Value::Kind::Text ? SQL_VARCHAR : SQL_LONGVARCHAR,
                                v.text.empty() ? 1 : v.text.size(), 0,
                                const_cast<char*>(v.text.data()),
                                static_cast<SQLLEN>(v.text.size()), &indicators[i]);
          break;
        case Value::Kind::Time: {
          struct tm t = v.time.GetLocalTm();
          stamps[i].year = static_cast<SQLSMALLINT>(t.tm_year + 1900);
          stamps[i].month = static_cast<SQLUSMALLINT>(t.tm_mon + 1);
          stamps[i].day = static_cast<SQLUSMALLINT>(t.tm_mday);
          stamps[i].hour = static_cast<SQLUSMALLINT>(t.tm_hour);
          stamps[i].minute = static_cast<SQLUSMALLINT>(t.tm_min);
          stamps[i].second = static_cast<SQLUSMALLINT>(t.tm_sec);
          stamps[i].fraction = 0;
          indicators[i] = sizeof(SQL_TIMESTAMP_STRUCT);
          rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19,
                                0, &stamps[i], sizeof(SQL_TIMESTAMP_STRUCT), &indicators[i]);
          break;
        }
      }
      if (!SQL_SUCCEEDED(rc)) {
        *error = StatementError(stmt, m_connection.Handle());
        return false;
      }
    }
    rc = SQLExecute(stmt);
  }
  const bool ok = rc == SQL_NO_DATA || SQL_SUCCEEDED(rc);
  // Read before the reset, which clears them.
  if (!ok) *error = StatementError(stmt, m_connection.Handle());
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  // A statement that failed is never reused: the schema under it may have changed.
  m_reusable = ok && cache;
  return ok;
}

int Statement::ColumnCount() {
  SQLSMALLINT count = 0;
  if (m_stmt == nullptr || !SQL_SUCCEEDED(SQLNumResultCols(m_stmt, &count))) return 0;
  return count;
}

std::string Statement::ColumnName(int column) {
  SQLCHAR name[256] = {};
  SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  if (m_stmt == nullptr ||
      !SQL_SUCCEEDED(SQLDescribeCol(m_stmt, static_cast<SQLUSMALLINT>(column), name, sizeof name,
                                    &length, &type, &size, &digits, &nullable)))
    return std::string();
  std::string result(reinterpret_cast<const char*>(name));
  size_t dot = result.rfind('.');
  if (dot != std::string::npos) result.erase(0, dot + 1);
  return result;
}

int Statement::Fetch(std::string* error) {
  if (m_stmt == nullptr) return 0;
  SQLRETURN rc = SQLFetch(m_stmt);
  if (rc == SQL_NO_DATA) return 0;
  if (SQL_SUCCEEDED(rc)) return 1;
  *error = StatementError(m_stmt, m_connection.Handle());
  return -1;
}

bool Statement::GetLong(int column, int32_t* value, bool* isNull, std::string* error) {
  SQLINTEGER v = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &v, 0, &indicator);
  if (!SQL_SUCCEEDED(rc)) {
    *error = StatementError(m_stmt, m_connection.Handle());
    return false;
  }
  *isNull = indicator == SQL_NULL_DATA;
  *value = *isNull ? 0 : static_cast<int32_t>(v);
  return true;
}

bool Statement::GetText(int column, size_t max, std::string* value, bool* isNull,
                        std::string* error) {
  value->clear();
  *isNull = false;
  char buffer[kChunk];
  SQLUSMALLINT col = static_cast<SQLUSMALLINT>(column);
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(m_stmt, col, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) return true;  // the whole value has been read
    if (!SQL_SUCCEEDED(rc)) {
      *error = StatementError(m_stmt, m_connection.Handle());
      return false;
    }
    if (indicator == SQL_NULL_DATA) {
      *isNull = true;
      return true;
    }
    size_t got = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer))
                     ? sizeof buffer - 1
                     : static_cast<size_t>(indicator);
    if (value->size() < max) value->append(buffer, std::min(got, max - value->size()));
    if (rc == SQL_SUCCESS) return true;
    // SQL_SUCCESS_WITH_INFO: more data follows. Stop reading once the limit is reached.
    if (value->size() >= max) return true;
    if (indicator != SQL_NO_TOTAL && indicator > static_cast<SQLLEN>(sizeof buffer)) {
      // Read the rest in one call into the string itself.
      size_t rest = static_cast<size_t>(indicator) - got;
      size_t want = std::min(rest, max - value->size());
      size_t old = value->size();
      value->resize(old + want + 1);
      SQLLEN ind2 = 0;
      rc = SQLGetData(m_stmt, col, SQL_C_CHAR, value->data() + old, static_cast<SQLLEN>(want + 1), &ind2);
      if (!SQL_SUCCEEDED(rc)) {
        *error = StatementError(m_stmt, m_connection.Handle());
        return false;
      }
      value->resize(old + want);
      return true;
    }
  }
}

bool Statement::GetTime(int column, CTime* value, bool* isNull, std::string* error) {
  SQL_TIMESTAMP_STRUCT ts = {};
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(m_stmt, static_cast<SQLUSMALLINT>(column), SQL_C_TYPE_TIMESTAMP, &ts,
                            sizeof ts, &indicator);
  if (!SQL_SUCCEEDED(rc)) {
    *error = StatementError(m_stmt, m_connection.Handle());
    return false;
  }
  *isNull = indicator == SQL_NULL_DATA;
  *value = *isNull ? CTime() : CTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second);
  return true;
}

long Statement::RowCount() {
  SQLLEN count = 0;
  if (m_stmt == nullptr || !SQL_SUCCEEDED(SQLRowCount(m_stmt, &count)) || count < 0) return 0;
  return static_cast<long>(count);
}

}  // namespace merrowtide::odbc
