// Copying one table of the system from a source database into the data source's database, as the
// migration tool does for each of the eight tables.
//
// The columns are those of the target table (the system's own schema), read from the target; the
// source is asked for the same columns by name, so no name read from the source file reaches a
// statement. Every row goes in through bound parameters, and the whole table in one transaction:
// a table is copied completely or not at all (a duplicate key rolls the table back).
//
// Failures return false with the driver's message in *error; nothing is logged here.
#pragma once

#include <string>

namespace merrowtide::dbmigrate {

class OdbcConnection;

// The connection string that opens the database file at path read-only through the driver that
// reads it: an SQLite file (recognised by its header) through the SQLite driver, anything else as
// an Access file through the MDB Tools driver. False with *error when the file or the driver
// is missing.
[[nodiscard]] bool SourceConnectString(const std::string& path, std::string* out, std::string* error);

// Copies every row of table (one of the system's names) from source to target.
[[nodiscard]] bool CopyTable(OdbcConnection& source, OdbcConnection& target, const char* table,
                             std::string* error);

}  // namespace merrowtide::dbmigrate
