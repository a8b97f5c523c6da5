// Adding and removing ODBC data sources through unixODBC's installer library, as the installer
// and the uninstaller do.
//
// SQLConfigDataSource hands the request to the driver's setup routine (ConfigDSN). The drivers
// installed here (SQLite, psqlODBC, MDBTools) ship none, so when that call fails for a driver the
// driver manager knows, the entry is written with the installer's own calls (SQLWriteDSNToIni
// and SQLWritePrivateProfileString in the system or user odbc.ini, which is what a setup routine
// does). ODBCSYSINI and ODBCINI choose the files, as for every ODBC program.
//
// Failures return false with the installer's first message in *error; nothing is logged.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace merrowtide::install {

// attributes: "key=value" entries (the "DSN=name" entry is added in front by the caller).
[[nodiscard]] bool AddDataSource(const std::string& name, const std::string& driver,
                                 const std::vector<std::string>& attributes, bool systemDsn,
                                 std::string* error);

// Removes the system data source name (a user data source of that name stays).
[[nodiscard]] bool RemoveSystemDataSource(const std::string& name, const std::string& driver,
                                          std::string* error);

// A driver of that name is listed in odbcinst.ini (ignoring case).
bool DriverInstalled(const std::string& driver);

// A name that can stand as an ini section and an attribute: no control characters and none of
// "[]{}(),;?*=!@\\|".
bool IsValidDataSourceName(const std::string& name);

// The installer's first error message after a failed installer call.
std::string InstallerErrorText();

}  // namespace merrowtide::install
