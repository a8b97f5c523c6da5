// Copying the system's tables from a source database into the data source's database, as the
// migration tool does for each of the eight tables.
//
// The columns are those of the target table (the system's own schema), read from the target; the
// source is asked for the same columns by name, so no name read from the source file reaches a
// statement. Every row goes in through bound parameters. The whole migration is one transaction
// (MigrationTransaction): the database gets every table or nothing, so a failure never leaves
// lists without their areas.
//
// A row the target holds already, equal in every column (area 1 "Request Files", made by
// merrowtide-dbinit, or a row of an earlier run), is skipped. Any other row the target refuses -
// one that differs from a row of the same key - is a conflict: the caller rolls everything back.
//
// Failures return their outcome with the reason in *error; nothing is logged here.
#pragma once

#include <string>

#include "install/dbmigrate/odbc_connection.h"

namespace merrowtide::dbmigrate {

// The connection string that opens the database file at path read-only through the driver that
// reads it: an SQLite file (recognised by its header) through the SQLite driver, anything else as
// an Access file through the MDB Tools driver. False with *error when the file or the driver
// is missing.
[[nodiscard]] bool SourceConnectString(const std::string& path, std::string* out, std::string* error);

// The target's transaction for the whole migration: rolled back unless Commit() succeeded, and
// the connection's autocommit given back either way.
class MigrationTransaction {
 public:
  explicit MigrationTransaction(OdbcConnection& target);
  ~MigrationTransaction();
  MigrationTransaction(const MigrationTransaction&) = delete;
  MigrationTransaction& operator=(const MigrationTransaction&) = delete;
  bool started() const { return started_; }
  [[nodiscard]] bool Commit();

 private:
  OdbcConnection& target_;
  bool started_ = false;
  bool committed_ = false;
};

enum class CopyOutcome {
  Copied,      // every row of the table is in the target (written now, or there already)
  Unreadable,  // the source table could not be read whole: the migration must not be committed
  Conflict,    // a row could not be written: the migration stops and rolls back
};

// Copies every row of table (one of the system's names) from source to target, inside the
// caller's transaction.
CopyOutcome CopyTable(OdbcConnection& source, OdbcConnection& target, const char* table, std::string* error);

}  // namespace merrowtide::dbmigrate
