// Thin RAII layer over the ODBC call interface (unixODBC), used only inside the data store.
//
// Every value reaches a statement as a bound parameter; statement texts hold only identifiers
// and placeholders. Nothing here throws: each call returns false (or -1) and leaves the driver's
// diagnostic text, "[SQLSTATE] message", in the caller's error string, read before anything
// resets the handle. Nothing here logs: the database manager decides where errors go.
//
// A text parameter holding a NUL byte is refused before the statement runs: psqlODBC cuts the
// value at it (a lookup of "a\0b" would find "a") and the SQLite driver, which stores it, reads
// the value back cut there.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "datastore/dbtime.h"

namespace merrowtide::odbc {

// A parameter value, or a value read from a column.
struct Value {
  enum class Kind { Null, Long, Text, LongText, Time };
  Kind kind = Kind::Null;
  int32_t number = 0;
  std::string text;
  CTime time;

  static Value Long(int32_t v) {
    Value x;
    x.kind = Kind::Long;
    x.number = v;
    return x;
  }
  static Value Text(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.text = std::move(v);
    return x;
  }
  // A text that may exceed the drivers' short-text limit (the stored message text).
  static Value LongText(std::string v) {
    Value x;
    x.kind = Kind::LongText;
    x.text = std::move(v);
    return x;
  }
  static Value Time(CTime v) {
    Value x;
    x.kind = Kind::Time;
    x.time = v;
    return x;
  }
};
using Params = std::vector<Value>;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool Connect(const std::string& connectString, std::string* error);
  void Disconnect();
  bool IsOpen() const { return m_dbc != nullptr; }
  void* Handle() const { return m_dbc; }

  // SQLGetInfo for a text item; true only on plain SQL_SUCCESS.
  bool GetInfoText(unsigned short item, std::string* out);
  bool SetAutoCommit(bool on, std::string* error);
  bool EndTransaction(bool commit, std::string* error);

  // Query timeout applied to every statement of this connection (seconds, 0 = none).
  void SetQueryTimeout(unsigned seconds) { m_queryTimeout = seconds; }
  unsigned QueryTimeout() const { return m_queryTimeout; }

  // Keeps prepared statements for reuse by their text. Only for drivers that prepare again by
  // themselves when the schema changes under a prepared statement (SQLite).
  void EnableStatementCache(bool on) { m_cacheOn = on; }
  bool StatementCacheEnabled() const { return m_cacheOn; }
  // A prepared handle for sql, or null; the caller owns it until it gives it back.
  void* TakeCached(const std::string& sql);
  // Gives a handle back (its cursor closed); freed when the cache has no room.
  void GiveBack(const std::string& sql, void* stmt);

 private:
  void DropCache();

  void* m_env = nullptr;
  void* m_dbc = nullptr;
  unsigned m_queryTimeout = 0;
  bool m_cacheOn = false;
  std::unordered_map<std::string, void*> m_cache;
};

class Statement {
 public:
  explicit Statement(Connection& connection);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Prepares, binds and runs sql. A searched UPDATE or DELETE that touches no row is a success.
  // params must outlive the call only; a text holding a NUL byte is refused (false, nothing run).
  bool Execute(const std::string& sql, const Params& params, std::string* error);

  int ColumnCount();
  // 1-based; the bare column name (a "table." prefix is removed).
  std::string ColumnName(int column);

  // 1 when a row was fetched, 0 at the end, -1 on an error.
  int Fetch(std::string* error);

  // Readers of the current row (1-based column). isNull is set for SQL NULL.
  bool GetLong(int column, int32_t* value, bool* isNull, std::string* error);
  // Reads at most max bytes; a longer value is cut at max.
  bool GetText(int column, size_t max, std::string* value, bool* isNull, std::string* error);
  bool GetTime(int column, CTime* value, bool* isNull, std::string* error);

  // Rows touched by the last UPDATE, INSERT or DELETE (0 when none or unknown).
  long RowCount();

 private:
  void Release();

  Connection& m_connection;
  void* m_stmt = nullptr;
  std::string m_sql;        // text of m_stmt when it may go back to the cache
  bool m_reusable = false;  // prepared, executed without error, cache on
};

// "[SQLSTATE] message" of every diagnostic record of a handle, joined by "; ", line ends as blanks.
std::string DiagnosticText(short handleType, void* handle);

}  // namespace merrowtide::odbc
