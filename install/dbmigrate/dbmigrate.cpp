// dbmigrate: copies the rows of the system's eight tables from an Access database file into the
// database of the data source "Merrowtide". Run by hand or by an installer; the command line is
// not used.
//
// The source file is $MERROWTIDE_ROOT/var/lib/merrowtide/Merrowtide.mdb, or the file that
// MERROWTIDE_MIGRATE_SOURCE names. It is read through a real ODBC driver: MDB Tools for an Access
// file (read-only), the SQLite driver for an SQLite file of the same tables. The database gets
// every table or nothing: rows it holds already, equal in every column, are skipped; a table that
// cannot be read is logged in "MerrowtideError.log" of the current folder (one line each) and the
// others are still read, but nothing is written; a row that conflicts with one of the database
// stops the migration at once, with the row named, and nothing is written.
//
// The data source is opened with the database login of the settings (DBUserName, DBPassword), as
// the servers open it; when it does not open, the driver's reason follows on standard error.
//
// Exit status: 0 when every row is in the database, 3 when the ODBC driver manager cannot be
// used, 4 when the data source does not open, 5 when nothing was written because of a failure.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "datastore/merrowtidedb.h"
#include "install/dbmigrate/odbc_connection.h"
#include "install/dbmigrate/table_copy.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"

namespace {

using merrowtide::dbmigrate::CopyOutcome;
using merrowtide::dbmigrate::CopyTable;
using merrowtide::dbmigrate::MigrationTransaction;
using merrowtide::dbmigrate::OdbcConnection;
using merrowtide::dbmigrate::SourceConnectString;

const char* const kTables[] = {"alias", "areas", "listfile", "listname", "messages", "subscrib", "userprop", "users"};

// One line, with the date in the user's short form and a 24-hour time; a log that cannot be
// opened is skipped.
void Log(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64] = "", time[16] = "";
  std::strftime(date, sizeof date, "%x", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  char head[128];
  std::snprintf(head, sizeof head, "%-10s %-8s UpdateAccess: ", date, time);
  std::string line = head + text + "\r\n";
  merrowtide::base::UniqueFd fd(::open("MerrowtideError.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

std::string SourcePath() {
  const char* configured = std::getenv("MERROWTIDE_MIGRATE_SOURCE");
  if (configured != nullptr && *configured != '\0') return configured;
  return merrowtide::RootedPath("/var/lib/merrowtide/Merrowtide.mdb");
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");

  OdbcConnection target;
  if (!target.Allocate()) {
    Print("ADO 2.0 is not installed or registered on this system.\n");
    Log("ADO 2.0 is not installed or registered on the system.");
    return 3;
  }
  std::string error;
  // With the database login of the settings, as every other program of the system opens the data
  // source: a server that wants one (PostgreSQL) refuses a connection without it.
  if (!target.ConnectString(CMerrowtideDatabaseManager::SettingsConnectString(),
                            "the driver gave no reason", &error)) {
    Print("Unable to open DSN.\n");
    std::fprintf(stderr, "dbmigrate: %s\n", error.c_str());
    return 4;
  }
  Print("Updating Merrowtide data files. Please stand by...\n");

  const std::string path = SourcePath();
  OdbcConnection source;
  bool allocated = false;
  bool failed = false;
  MigrationTransaction transaction(target);
  if (!transaction.started()) {
    Log("cannot start a transaction on the data source");
    failed = true;
  }
  for (const char* table : kTables) {
    if (failed && !transaction.started()) break;
    std::string progress = std::string("Updating ") + table + "...\n";
    Print(progress.c_str());
    if (!source.IsOpen()) {
      std::string connect;
      if (!allocated) allocated = source.Allocate();
      if (!allocated) {
        Log("cannot use the ODBC driver manager for " + path);
        failed = true;
        continue;
      }
      if (!SourceConnectString(path, &connect, &error) ||
          !source.ConnectString(connect, "Unable to open the database " + path + ".", &error)) {
        Log(error);
        failed = true;
        continue;
      }
    }
    CopyOutcome outcome = CopyTable(source, target, table, &error);
    if (outcome == CopyOutcome::Copied) continue;
    Log(error);
    failed = true;
    if (outcome == CopyOutcome::Conflict) {
      // Every row written so far goes back with the transaction.
      Print((error + "\n").c_str());
      break;
    }
  }
  if (!failed && !transaction.Commit()) {
    Log("cannot commit the migration");
    failed = true;
  }
  if (failed) {
    Print("Update failed: nothing was written. The reasons are in MerrowtideError.log.\n");
    return 5;
  }
  Print("Update complete\n");
  return 0;
}
