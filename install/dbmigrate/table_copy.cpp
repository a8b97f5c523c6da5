#include "install/dbmigrate/table_copy.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "datastore/tools/datasource_setup.h"
#include "install/dbmigrate/odbc_connection.h"

namespace merrowtide::dbmigrate {

namespace {

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A value of a connection string: as it is when it holds nothing the syntax would read (the SQLite
// driver takes braces literally), else in braces so that ";" in a path stays part of it.
std::string Braced(const std::string& value) {
  if (value.find_first_of(";{}") == std::string::npos && !value.empty() && value.front() != ' ' &&
      value.back() != ' ')
    return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

enum class Kind { Integer, Timestamp, Binary, Text };

struct Column {
  std::string name;
  SQLSMALLINT sqlType = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  Kind kind = Kind::Text;
};

Kind KindOf(SQLSMALLINT type) {
  switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      return Kind::Integer;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return Kind::Timestamp;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::Binary;
    default:
      return Kind::Text;
  }
}

// The target table's columns, as the target describes them.
bool TargetColumns(OdbcConnection& target, const char* table, std::vector<Column>* columns, std::string* error) {
  OdbcStatement stmt(target);
  std::string sql = std::string("SELECT * FROM ") + table + " WHERE 1 = 0";
  if (!stmt.valid() || !Ok(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS))) {
    *error = stmt.Error("cannot read the columns of " + std::string(table));
    return false;
  }
  SQLSMALLINT count = 0;
  if (!Ok(SQLNumResultCols(stmt.get(), &count)) || count <= 0) {
    *error = stmt.Error("cannot read the columns of " + std::string(table));
    return false;
  }
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    SQLCHAR name[256] = "";
    SQLSMALLINT nameLength = 0, nullable = 0;
    Column c;
    if (!Ok(SQLDescribeCol(stmt.get(), i, name, sizeof name, &nameLength, &c.sqlType, &c.size, &c.digits, &nullable))) {
      *error = stmt.Error("cannot read the columns of " + std::string(table));
      return false;
    }
    c.name = reinterpret_cast<char*>(name);
    // The name goes into statements: only the plain names of the system's schema are taken.
    if (!IsPlainName(c.name)) {
      *error = "unexpected column name in " + std::string(table);
      return false;
    }
    c.kind = KindOf(c.sqlType);
    columns->push_back(c);
  }
  return true;
}

// One value of the current source row, kept for binding.
struct Value {
  SQLLEN indicator = SQL_NULL_DATA;
  int64_t number = 0;
  SQL_TIMESTAMP_STRUCT time{};
  std::string bytes;
};

bool ReadValue(SQLHSTMT stmt, SQLUSMALLINT index, const Column& c, Value* v, std::string* error) {
  SQLRETURN rc;
  switch (c.kind) {
    case Kind::Integer:
      rc = SQLGetData(stmt, index, SQL_C_SBIGINT, &v->number, sizeof v->number, &v->indicator);
      break;
    case Kind::Timestamp:
      rc = SQLGetData(stmt, index, SQL_C_TYPE_TIMESTAMP, &v->time, sizeof v->time, &v->indicator);
      break;
    default: {
      // Read in pieces until the driver has no more: long texts (whole messages) arrive whole.
      SQLSMALLINT type = c.kind == Kind::Binary ? SQL_C_BINARY : SQL_C_CHAR;
      size_t terminator = c.kind == Kind::Binary ? 0 : 1;
      v->bytes.clear();
      char piece[8192];
      for (;;) {
        SQLLEN got = 0;
        rc = SQLGetData(stmt, index, type, piece, sizeof piece, &got);
        if (rc == SQL_NO_DATA) break;
        if (!Ok(rc)) break;
        if (got == SQL_NULL_DATA) {
          v->indicator = SQL_NULL_DATA;
          return true;
        }
        size_t chunk = (got == SQL_NO_TOTAL || static_cast<size_t>(got) > sizeof piece - terminator)
                           ? sizeof piece - terminator
                           : static_cast<size_t>(got);
        v->bytes.append(piece, chunk);
        if (rc == SQL_SUCCESS) break;
      }
      if (rc == SQL_NO_DATA || Ok(rc)) {
        v->indicator = static_cast<SQLLEN>(v->bytes.size());
        return true;
      }
      break;
    }
  }
  if (!Ok(rc)) {
    *error = DiagnosticMessage(SQL_HANDLE_STMT, stmt, "cannot read a value of " + c.name);
    return false;
  }
  return true;
}

bool BindValue(SQLHSTMT stmt, SQLUSMALLINT index, const Column& c, Value* v) {
  switch (c.kind) {
    case Kind::Integer:
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, c.sqlType, 0, 0, &v->number, 0,
                                 &v->indicator));
    case Kind::Timestamp:
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                 &v->time, sizeof v->time, &v->indicator));
    default: {
      SQLSMALLINT ctype = c.kind == Kind::Binary ? SQL_C_BINARY : SQL_C_CHAR;
      SQLULEN size = std::max<SQLULEN>(v->bytes.size(), 1);
      SQLSMALLINT sqlType = c.sqlType;
      if (c.kind == Kind::Text && v->bytes.size() > 4000) sqlType = SQL_LONGVARCHAR;
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, ctype, sqlType, size, 0, v->bytes.data(),
                                 static_cast<SQLLEN>(v->bytes.size()), &v->indicator));
    }
  }
}

// Ends the transaction and gives the connection back its autocommit, whatever happened.
class Transaction {
 public:
  explicit Transaction(OdbcConnection& c) : c_(c) {
    ok_ = Ok(SQLSetConnectAttr(c_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
  }
  ~Transaction() {
    if (!committed_) (void)SQLEndTran(SQL_HANDLE_DBC, c_.get(), SQL_ROLLBACK);
    (void)SQLSetConnectAttr(c_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  }
  bool started() const { return ok_; }
  bool Commit() {
    committed_ = Ok(SQLEndTran(SQL_HANDLE_DBC, c_.get(), SQL_COMMIT));
    return committed_;
  }

 private:
  OdbcConnection& c_;
  bool ok_ = false;
  bool committed_ = false;
};

}  // namespace

bool SourceConnectString(const std::string& path, std::string* out, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "Could not find file '" + path + "'.";
    return false;
  }
  char header[16] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(header, sizeof header);
  bool sqlite = in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
  const char* library = sqlite ? "libsqlite3odbc.so" : "libmdbodbc.so";
  std::string driver = dbsetup::FindDriverLibrary(library);
  if (driver.empty()) {
    *error = std::string("The ODBC driver ") + library + " that reads " + path + " is not installed.";
    return false;
  }
  *out = "DRIVER=" + Braced(driver) + (sqlite ? ";Database=" : ";DBQ=") + Braced(path);
  return true;
}

bool CopyTable(OdbcConnection& source, OdbcConnection& target, const char* table, std::string* error) {
  std::vector<Column> columns;
  if (!TargetColumns(target, table, &columns, error)) return false;
  std::string names, marks;
  for (const Column& c : columns) {
    names += (names.empty() ? "" : ", ") + c.name;
    marks += marks.empty() ? "?" : ", ?";
  }

  OdbcStatement read(source);
  std::string select = "SELECT " + names + " FROM " + table;
  if (!read.valid() || !Ok(SQLExecDirect(read.get(), reinterpret_cast<SQLCHAR*>(select.data()), SQL_NTS))) {
    *error = read.Error("cannot read the table " + std::string(table));
    return false;
  }

  Transaction transaction(target);
  if (!transaction.started()) {
    *error = DiagnosticMessage(SQL_HANDLE_DBC, target.get(), "cannot start a transaction");
    return false;
  }
  OdbcStatement write(target);
  std::string insert = std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
  if (!write.valid() || !Ok(SQLPrepare(write.get(), reinterpret_cast<SQLCHAR*>(insert.data()), SQL_NTS))) {
    *error = write.Error("cannot prepare the insert into " + std::string(table));
    return false;
  }
  std::vector<Value> values(columns.size());
  for (;;) {
    SQLRETURN rc = SQLFetch(read.get());
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) {
      *error = read.Error("cannot read the table " + std::string(table));
      return false;
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      SQLUSMALLINT index = static_cast<SQLUSMALLINT>(i + 1);
      if (!ReadValue(read.get(), index, columns[i], &values[i], error)) return false;
      if (!BindValue(write.get(), index, columns[i], &values[i])) {
        *error = write.Error("cannot bind a value of " + columns[i].name);
        return false;
      }
    }
    rc = SQLExecute(write.get());
    if (!Ok(rc) && rc != SQL_NO_DATA) {
      *error = write.Error("cannot insert into " + std::string(table));
      return false;
    }
  }
  if (!transaction.Commit()) {
    *error = DiagnosticMessage(SQL_HANDLE_DBC, target.get(), "cannot commit " + std::string(table));
    return false;
  }
  return true;
}

}  // namespace merrowtide::dbmigrate
