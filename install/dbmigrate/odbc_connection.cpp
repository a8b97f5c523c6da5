/*
 * Holds the ODBC handles of the migration and turns driver diagnostics into one-line messages. A
 * connection is set up in two steps, Allocate and then ConnectString, and statements are made on
 * it once it is open. Failures show in a return value or an invalid handle, and the destructors
 * release whatever was obtained, even when a later step failed.
 */
#include "install/dbmigrate/odbc_connection.h"

#include "platform/paths/paths.h"

namespace merrowtide::dbmigrate {

namespace {
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
}  // namespace

std::string DiagnosticMessage(SQLSMALLINT type, SQLHANDLE handle, const std::string& fallback) {
  if (handle == SQL_NULL_HANDLE) return fallback;
  SQLCHAR state[6] = "", message[SQL_MAX_MESSAGE_LENGTH + 1] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!Ok(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length)) || message[0] == '\0')
    return fallback;
  std::string text = reinterpret_cast<char*>(message);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

OdbcConnection::~OdbcConnection() {
  // ODBC wants this order: disconnect, free the connection handle, then free the environment it
  // belongs to.
  if (dbc_ != SQL_NULL_HANDLE) {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  if (env_ != SQL_NULL_HANDLE) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

bool OdbcConnection::Allocate() {
  UseInstanceOdbcFiles();
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
    env_ = SQL_NULL_HANDLE;
    return false;
  }
  // The version must be set before a connection handle can be allocated. On failure env_ stays
  // set, and the destructor frees it.
  if (!Ok(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) return false;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
    dbc_ = SQL_NULL_HANDLE;
    return false;
  }
  return true;
}

bool OdbcConnection::ConnectString(const std::string& text, const std::string& fallback, std::string* error) {
  // SQLDriverConnect takes a non-const buffer, hence the copy.
  std::string in = text;
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  if (!Ok(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out, sizeof out,
                           &outLength, SQL_DRIVER_NOPROMPT))) {
    if (error) *error = DiagnosticMessage(SQL_HANDLE_DBC, dbc_, fallback);
    return false;
  }
  connected_ = true;
  return true;
}

OdbcStatement::OdbcStatement(OdbcConnection& connection) {
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, connection.get(), &stmt_))) stmt_ = SQL_NULL_HANDLE;
}

OdbcStatement::~OdbcStatement() {
  if (stmt_ != SQL_NULL_HANDLE) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

}  // namespace merrowtide::dbmigrate
