// The definition of an instance's data source "Merrowtide": an odbc.ini naming the database and
// an odbcinst.ini naming the drivers, found where the driver packages installed them.
//
// The driver manager reads them when ODBCSYSINI names their folder and ODBCINI the odbc.ini.
// Failures return false with the reason in *error; nothing here logs.
#pragma once

#include <string>

namespace merrowtide::dbsetup {

// Sections of odbcinst.ini.
constexpr const char* kSqliteDriver = "Merrowtide SQLite";
constexpr const char* kPostgresDriver = "Merrowtide PostgreSQL";

// Full path of an installed ODBC driver library ("libsqlite3odbc.so"); "" when none is found.
std::string FindDriverLibrary(const char* fileName);

// The odbcinst.ini text for both drivers (a driver not installed is left out).
std::string DriversIni();

// odbc.ini sections of the data source dsn.
std::string SqliteDataSource(const std::string& dsn, const std::string& databaseFile);
// host may be a Unix socket folder. The data source speaks SQL_ASCII so 8-bit mail passes as is.
std::string PostgresDataSource(const std::string& dsn, const std::string& host, const std::string& port,
                               const std::string& database);

// Writes odbc.ini (dataSources) and odbcinst.ini into folder, creating it (mode 0700). Each file is
// replaced whole and durably (a reader sees the old file or the new one).
[[nodiscard]] bool WriteIniFiles(const std::string& folder, const std::string& dataSources, std::string* error);

// Points the driver manager at the ini files of folder (ODBCSYSINI and ODBCINI).
void UseIniFolder(const std::string& folder);

}  // namespace merrowtide::dbsetup
