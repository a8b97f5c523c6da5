/*
 * Copies tables row by row between two ODBC connections, with the target's column list steering
 * both sides. CopyTable builds its SELECT and INSERT from those column names, then takes one
 * source row at a time: ReadValue fills one Value per column, PresentInTarget looks for an equal
 * row, and BindValue hands the same Values to the insert. CopyTable never commits, so a
 * MigrationTransaction has to span the calls for all tables. SourceConnectString comes before all
 * this, choosing the driver by the file's first bytes.
 */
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
  // A closing brace inside the value is doubled so that it does not end the value: "/a;b}c"
  // becomes "{/a;b}}c}".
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

// How a value travels: the kind selects the C buffer type used both to read it and to bind it.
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
      // Dates share the timestamp path, so one struct in Value serves both.
      return Kind::Timestamp;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::Binary;
    default:
      // Every type not listed above, decimals and floating point included, is carried as
      // characters.
      return Kind::Text;
  }
}

// The target table's columns, as the target describes them.
bool TargetColumns(OdbcConnection& target, const char* table, std::vector<Column>* columns, std::string* error) {
  OdbcStatement stmt(target);
  // The condition matches no row, but the result set still describes every column of the table.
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
  // Serves as NULL flag and, for text and binary, as the byte length that the bound parameter
  // reads. When it says NULL, the other fields may still hold an earlier row's data.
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
      // A character piece ends in a NUL that takes one byte of the buffer, so 8192 bytes carry
      // 8191 of text but 8192 of binary data.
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
        // The driver reports the length that was left before this call, not what it put in the
        // buffer, so larger or unknown lengths are cut to the buffer's capacity. A text of 20000
        // bytes reports 20000, 11809 and 3618, and adds pieces of 8191, 8191 and 3618.
        size_t chunk = (got == SQL_NO_TOTAL || static_cast<size_t>(got) > sizeof piece - terminator)
                           ? sizeof piece - terminator
                           : static_cast<size_t>(got);
        v->bytes.append(piece, chunk);
        // Plain success marks the last piece; a truncated one comes back as SQL_SUCCESS_WITH_INFO
        // and the loop asks again.
        if (rc == SQL_SUCCESS) break;
      }
      if (rc == SQL_NO_DATA || Ok(rc)) {
        // Set on every read, because the Value is reused and may still say NULL from the row
        // before. An empty text gets 0 here and so stays distinct from NULL.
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

// Binds by address: *v must stay in place and unchanged until the statement has been executed.
bool BindValue(SQLHSTMT stmt, SQLUSMALLINT index, const Column& c, Value* v) {
  switch (c.kind) {
    case Kind::Integer:
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, c.sqlType, 0, 0, &v->number, 0,
                                 &v->indicator));
    case Kind::Timestamp:
      // 23 characters with 3 decimals is the width of "2024-01-02 03:04:05.678".
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                 &v->time, sizeof v->time, &v->indicator));
    default: {
      SQLSMALLINT ctype = c.kind == Kind::Binary ? SQL_C_BINARY : SQL_C_CHAR;
      // Keeps the declared column size above zero for an empty or NULL value; the true length
      // still goes through the indicator.
      SQLULEN size = std::max<SQLULEN>(v->bytes.size(), 1);
      SQLSMALLINT sqlType = c.sqlType;
      if (c.kind == Kind::Text && v->bytes.size() > 4000) sqlType = SQL_LONGVARCHAR;
      return Ok(SQLBindParameter(stmt, index, SQL_PARAM_INPUT, ctype, sqlType, size, 0, v->bytes.data(),
                                 static_cast<SQLLEN>(v->bytes.size()), &v->indicator));
    }
  }
}

// True when the target holds a row equal to values in every column (a NULL matches a NULL).
bool PresentInTarget(OdbcConnection& target, const char* table, const std::vector<Column>& columns,
                     std::vector<Value>& values, bool* present, std::string* error) {
  std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += " AND ";
    // "= NULL" is never true in SQL, so a NULL needs its own test, and the statement's text
    // depends on the row. The values 5, NULL, 'x' give "A = ? AND B IS NULL AND C = ?".
    sql += columns[i].name + (values[i].indicator == SQL_NULL_DATA ? " IS NULL" : " = ?");
  }
  OdbcStatement stmt(target);
  SQLUSMALLINT index = 0;
  // Parameter numbers count only the non-NULL values: in that example the third column binds as
  // parameter 2. An invalid statement skips the loop and is reported below.
  for (size_t i = 0; stmt.valid() && i < columns.size(); ++i) {
    if (values[i].indicator == SQL_NULL_DATA) continue;
    if (!BindValue(stmt.get(), ++index, columns[i], &values[i])) {
      *error = stmt.Error("cannot bind a value of " + columns[i].name);
      return false;
    }
  }
  SQLBIGINT count = 0;
  SQLLEN indicator = 0;
  if (!stmt.valid() || !Ok(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS)) ||
      !Ok(SQLFetch(stmt.get())) ||
      !Ok(SQLGetData(stmt.get(), 1, SQL_C_SBIGINT, &count, sizeof count, &indicator))) {
    *error = stmt.Error("cannot look for a row in " + std::string(table));
    return false;
  }
  *present = count > 0;
  return true;
}

// The row's first two values ("AREA_ID 5, NAME merrowtide-users"): the keys of every table, for
// a message that lets the administrator find the row.
std::string RowText(const std::vector<Column>& columns, const std::vector<Value>& values) {
  std::string text;
  for (size_t i = 0; i < columns.size() && i < 2; ++i) {
    if (!text.empty()) text += ", ";
    // The schema's spelling, whatever case the driver reports the names in.
    for (char c : columns[i].name) text += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    text += ' ';
    const Value& v = values[i];
    if (v.indicator == SQL_NULL_DATA) {
      text += "NULL";
    } else if (columns[i].kind == Kind::Integer) {
      text += std::to_string(v.number);
    } else if (columns[i].kind == Kind::Text) {
      constexpr size_t kShown = 40;
      std::string shown = v.bytes.substr(0, kShown);
      // Control characters become '?' so that a value cannot break the message into several lines.
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      text += "'" + shown + (v.bytes.size() > kShown ? "...'" : "'");
    } else {
      text += "(value)";
    }
  }
  return text;
}

// The SQLite driver reads a "file:" URI with its characters percent-encoded, and takes no braces:
// so a path holding ';', braces or edge blanks reaches it whole. mode=ro: the source is only read.
std::string SqliteUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Unsigned, because the byte indexes kHex below: a negative char would reach outside the table.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: a blank (0x20) becomes "%20", and "/a b;c" gives
      // "file:/a%20b%3Bc?mode=ro". A '?' in the path is encoded too and cannot start the URI's
      // options early.
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?mode=ro";
}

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
  // The literal has 15 characters, and its closing NUL is the 16th byte compared. A file that is
  // shorter or cannot be opened counts as not SQLite.
  bool sqlite = in.gcount() == 16 && std::memcmp(header, "SQLite format 3", 16) == 0;
  const char* library = sqlite ? "libsqlite3odbc.so" : "libmdbodbc.so";
  std::string driver = dbsetup::FindDriverLibrary(library);
  if (driver.empty()) {
    *error = std::string("The ODBC driver ") + library + " that reads " + path + " is not installed.";
    return false;
  }
  *out = "DRIVER=" + Braced(driver) + (sqlite ? ";Database=" + SqliteUri(path) : ";DBQ=" + Braced(path));
  return true;
}

MigrationTransaction::MigrationTransaction(OdbcConnection& target) : target_(target) {
  // There is no explicit begin: with autocommit off, ODBC opens the transaction at the first
  // statement that needs one.
  started_ = Ok(SQLSetConnectAttr(target_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
}

MigrationTransaction::~MigrationTransaction() {
  // Must come before autocommit is switched back on, since that switch commits whatever is still
  // open. The target connection has to outlive this object.
  if (!committed_) (void)SQLEndTran(SQL_HANDLE_DBC, target_.get(), SQL_ROLLBACK);
  (void)SQLSetConnectAttr(target_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

bool MigrationTransaction::Commit() {
  // A failed commit leaves the flag false, so the destructor still rolls back.
  committed_ = Ok(SQLEndTran(SQL_HANDLE_DBC, target_.get(), SQL_COMMIT));
  return committed_;
}

CopyOutcome CopyTable(OdbcConnection& source, OdbcConnection& target, const char* table, std::string* error) {
  std::vector<Column> columns;
  // The target's own columns cannot be read: nothing can be written there.
  if (!TargetColumns(target, table, &columns, error)) return CopyOutcome::Conflict;
  // Both lists follow the order of columns, so columns[i] is result column and parameter i + 1
  // throughout. AREA_ID and DESCR give "AREA_ID, DESCR" and "?, ?".
  std::string names, marks;
  for (const Column& c : columns) {
    names += (names.empty() ? "" : ", ") + c.name;
    marks += marks.empty() ? "?" : ", ?";
  }

  OdbcStatement read(source);
  std::string select = "SELECT " + names + " FROM " + table;
  if (!read.valid() || !Ok(SQLExecDirect(read.get(), reinterpret_cast<SQLCHAR*>(select.data()), SQL_NTS))) {
    *error = read.Error("cannot read the table " + std::string(table));
    return CopyOutcome::Unreadable;
  }

  OdbcStatement write(target);
  std::string insert = std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
  if (!write.valid() || !Ok(SQLPrepare(write.get(), reinterpret_cast<SQLCHAR*>(insert.data()), SQL_NTS))) {
    *error = write.Error("cannot prepare the insert into " + std::string(table));
    // No row has clashed here, but a target that cannot take the insert has to stop the whole
    // migration just the same.
    return CopyOutcome::Conflict;
  }
  // Sized once and reused for every row; it must not grow later, because the insert is bound to
  // addresses inside it.
  std::vector<Value> values(columns.size());
  for (;;) {
    SQLRETURN rc = SQLFetch(read.get());
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) {
      *error = read.Error("cannot read the table " + std::string(table));
      // Rows of this table inserted so far stay in the open transaction until the caller rolls it
      // back.
      return CopyOutcome::Unreadable;
    }
    // Read from left to right, as many drivers allow SQLGetData only in ascending column order.
    for (size_t i = 0; i < columns.size(); ++i)
      if (!ReadValue(read.get(), static_cast<SQLUSMALLINT>(i + 1), columns[i], &values[i], error))
        return CopyOutcome::Unreadable;
    bool present = false;
    if (!PresentInTarget(target, table, columns, values, &present, error)) return CopyOutcome::Conflict;
    // The lookup runs on the connection that does the inserting, so it also sees rows written
    // earlier in this run: a source row that occurs twice, without NULL or with it, goes in once.
    if (present) continue;
    // Bound afresh for each row, because a text's buffer may have moved and its declared size and
    // type depend on its length.
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!BindValue(write.get(), static_cast<SQLUSMALLINT>(i + 1), columns[i], &values[i])) {
        *error = write.Error("cannot bind a value of " + columns[i].name);
        return CopyOutcome::Conflict;
      }
    }
    rc = SQLExecute(write.get());
    if (!Ok(rc) && rc != SQL_NO_DATA) {
      *error = "The row " + RowText(columns, values) + " of " + table +
               " conflicts with a row of the database: " + write.Error("the database refused it");
      return CopyOutcome::Conflict;
    }
  }
  // Reached only when the source reports no more rows; an empty table counts as copied.
  return CopyOutcome::Copied;
}

}  // namespace merrowtide::dbmigrate
