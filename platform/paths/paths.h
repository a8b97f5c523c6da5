// Where an instance keeps its files. MERROWTIDE_ROOT (default "/") rebases every absolute path of
// the system, so tests and private instances run without touching the machine's own folders.
#pragma once

#include <string>

namespace merrowtide {

// The instance root: $MERROWTIDE_ROOT made absolute, or "/" when unset or empty.
std::string RootDir();

// An absolute path of the system ("/etc/merrowtide") rebased under the root.
std::string RootedPath(const std::string& absolutePath);

// The folder of the instance's ODBC files: odbc.ini (the data source "Merrowtide") and
// odbcinst.ini (its drivers), as merrowtide-dbinit writes them.
std::string InstanceOdbcFolder();

// Points the ODBC driver manager at the instance's files (ODBCSYSINI = that folder, ODBCINI = its
// odbc.ini) when the caller chose none - neither variable set - and the instance has an odbc.ini.
// Every program of an instance calls it before its first ODBC call (the driver manager reads the
// variables once), so the root alone finds the instance's data source. Safe to call often and
// from any thread; it changes the environment at most once.
void UseInstanceOdbcFiles();

}  // namespace merrowtide
