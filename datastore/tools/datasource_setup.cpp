#include "datastore/tools/datasource_setup.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/atomic_file.h"

namespace merrowtide::dbsetup {

namespace {

// Busy timeout of the SQLite data source: a writer waits this long for another process's write.
constexpr const char* kSqliteTimeoutMs = "30000";

// The mode a file created by open(2) with 0666 gets under the process's umask (the ini files were
// always made that way; dbinit narrows its umask so that they are private).
mode_t CreationMode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 0600;  // umask unknown: the narrower choice
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  return base::WriteFileAtomically(path, text, CreationMode(), error);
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
