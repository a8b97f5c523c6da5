// The ODBC configuration of a test process: odbc.ini and odbcinst.ini (with the drivers installed
// here) in a folder of its own, named by ODBCSYSINI, and a user odbc.ini named by ODBCINI.
//
// One folder for the whole process: unixODBC reads ODBCSYSINI once and keeps the path, so a later
// change of the variable would not be seen. Reset() empties both odbc.ini files between tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "datastore/tools/datasource_setup.h"
#include "testing/support.h"
#include "testing/temp_root.h"

class OdbcFolder {
 public:
  static OdbcFolder& Reset() {
    static OdbcFolder folder;
    std::string error;
    if (!merrowtide::dbsetup::WriteIniFiles(folder.dir_.path(), "", &error)) throw std::runtime_error(error);
    merrowtide::dbsetup::UseIniFolder(folder.dir_.path());
    ::setenv("ODBCINI", folder.UserIni().c_str(), 1);
    std::filesystem::remove(folder.UserIni());
    return folder;
  }
  std::string SystemIni() const { return dir_ / "odbc.ini"; }
  std::string UserIni() const { return dir_ / "user-odbc.ini"; }

 private:
  merrowtide::testing::TempDir dir_{"merrowtide-odbc"};
};
