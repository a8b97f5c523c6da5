#include "datastore/tools/datasource_setup.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace merrowtide::dbsetup {

namespace {

// Busy timeout of the SQLite data source: a writer waits this long for another process's write.
constexpr const char* kSqliteTimeoutMs = "30000";

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      *error = "cannot write " + temporary + ": " + strerror(errno);
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temporary + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string FindDriverLibrary(const char* fileName) {
  // Multiarch folders first (Debian), then the plain ones.
  const std::string patterns[] = {std::string("/usr/lib/*/odbc/") + fileName, std::string("/usr/lib/odbc/") + fileName,
                                  std::string("/usr/lib/*/") + fileName, std::string("/usr/local/lib/") + fileName};
  for (const std::string& pattern : patterns) {
    glob_t found = {};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      std::string path = found.gl_pathv[0];
      globfree(&found);
      return path;
    }
    globfree(&found);
  }
  return std::string();
}

std::string DriversIni() {
  std::string text;
  std::string sqlite = FindDriverLibrary("libsqlite3odbc.so");
  if (!sqlite.empty()) text += std::string("[") + kSqliteDriver + "]\nDriver=" + sqlite + "\n\n";
  std::string postgres = FindDriverLibrary("psqlodbca.so");
  if (!postgres.empty()) text += std::string("[") + kPostgresDriver + "]\nDriver=" + postgres + "\n\n";
  return text;
}

std::string SqliteDataSource(const std::string& dsn, const std::string& databaseFile) {
  return "[" + dsn + "]\nDriver=" + kSqliteDriver + "\nDatabase=" + databaseFile +
         "\nJournalMode=WAL\nTimeout=" + kSqliteTimeoutMs + "\n\n";
}

std::string PostgresDataSource(const std::string& dsn, const std::string& host, const std::string& port,
                               const std::string& database) {
  return "[" + dsn + "]\nDriver=" + kPostgresDriver + "\nServername=" + host + "\nPort=" + port +
         "\nDatabase=" + database + "\nConnSettings=SET client_encoding TO 'SQL_ASCII'\n\n";
}

bool WriteIniFiles(const std::string& folder, const std::string& dataSources, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder + ": " + ec.message();
    return false;
  }
  chmod(folder.c_str(), 0700);
  return WriteText(folder + "/odbcinst.ini", DriversIni(), error) &&
         WriteText(folder + "/odbc.ini", dataSources, error);
}

void UseIniFolder(const std::string& folder) {
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
}

}  // namespace merrowtide::dbsetup
