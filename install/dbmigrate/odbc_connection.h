// An ODBC environment and connection owned together, for the migration tool.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace merrowtide::dbmigrate {

class OdbcConnection {
 public:
  OdbcConnection() = default;
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;
  ~OdbcConnection();

  // The environment (ODBC 3); false when the driver manager cannot give one.
  [[nodiscard]] bool Allocate();
  // Connects with a full connection string, without prompting; *error gets the driver's message,
  // or fallback when the driver gives none.
  [[nodiscard]] bool ConnectString(const std::string& text, const std::string& fallback, std::string* error);
  bool IsOpen() const { return connected_; }
  SQLHDBC get() const { return dbc_; }

 private:
  SQLHENV env_ = SQL_NULL_HANDLE;
  SQLHDBC dbc_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

// The first diagnostic message of a handle (line ends as blanks), or fallback.
std::string DiagnosticMessage(SQLSMALLINT type, SQLHANDLE handle, const std::string& fallback);

// A statement handle, freed when it goes.
class OdbcStatement {
 public:
  explicit OdbcStatement(OdbcConnection& connection);
  ~OdbcStatement();
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;
  bool valid() const { return stmt_ != SQL_NULL_HANDLE; }
  SQLHSTMT get() const { return stmt_; }
  std::string Error(const std::string& fallback) const { return DiagnosticMessage(SQL_HANDLE_STMT, stmt_, fallback); }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HANDLE;
};

}  // namespace merrowtide::dbmigrate
