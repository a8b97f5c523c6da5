// merrowtide-dbinit: prepares the database of this instance.
//
// When the instance has no data source definition yet, it writes one: the data source
// "Merrowtide" on an SQLite database under the instance root. Then it opens the data source and,
// when the database has no tables yet, creates all eight (with the area "Request Files").
// An existing database is left as it is. A PostgreSQL database, or connection, whose encoding is
// not SQL_ASCII is refused: it could not keep 8-bit mail.
//
// The definition lives in $ODBCSYSINI (odbc.ini, odbcinst.ini); when ODBCSYSINI is not set, in
// $MERROWTIDE_ROOT/etc/merrowtide, where every program of the instance finds it from the root
// alone (UseInstanceOdbcFiles). The variables that name the files are printed on success.
//
// Exit status: 0 when the database is ready, 1 otherwise (the reason is printed on stderr).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "datastore/merrowtidedb.h"
#include "datastore/record.h"
#include "datastore/tools/datasource_setup.h"
#include "platform/paths/paths.h"

int main() {
  // The database holds list and user passwords: nobody else may read what is created here.
  umask(077);

  const char* configured = getenv("ODBCSYSINI");
  std::string folder = configured != nullptr && *configured != '\0'
                           ? configured
                           : merrowtide::InstanceOdbcFolder();
  merrowtide::dbsetup::UseIniFolder(folder);

  std::string ini = folder + "/odbc.ini";
  if (!std::filesystem::exists(ini)) {
    std::string dataDir = merrowtide::RootedPath("/var/lib/merrowtide");
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) {
      fprintf(stderr, "merrowtide-dbinit: cannot create %s: %s\n", dataDir.c_str(), ec.message().c_str());
      return 1;
    }
    std::string error;
    if (!merrowtide::dbsetup::WriteIniFiles(
            folder, merrowtide::dbsetup::SqliteDataSource(MERROWTIDE_DSN, dataDir + "/merrowtide.db"), &error)) {
      fprintf(stderr, "merrowtide-dbinit: %s\n", error.c_str());
      return 1;
    }
    printf("Wrote the data source %s (SQLite, %s/merrowtide.db) to %s\n", MERROWTIDE_DSN, dataDir.c_str(),
           ini.c_str());
  }

  CMerrowtideDatabaseManager db;
  if (!db.Open()) {
    fprintf(stderr, "merrowtide-dbinit: cannot open the data source %s defined in %s\n", MERROWTIDE_DSN,
            ini.c_str());
    return 1;
  }
  // PostgreSQL keeps 8-bit mail only as SQL_ASCII, on the server and on the connection: in any
  // other encoding every text with a byte that is not valid there is refused, so every 8-bit
  // message or name would fail to save, later and with no reason given.
  if (db.GetDatabaseType() == CDatabaseManager::dbPostgreSQL) {
    const char* const kHowTo[] = {
        "create the database with createdb -E SQL_ASCII -T template0 --locale=C",
        "set ConnSettings=SET client_encoding TO 'SQL_ASCII' in the data source"};
    const char* const kSettings[] = {"server_encoding", "client_encoding"};
    for (int i = 0; i < 2; ++i) {
      CTextColumnRecord record(&db, "encoding");
      if (!record.Open(std::string("select current_setting('") + kSettings[i] + "') as encoding", {}, false,
                       true)) {
        fprintf(stderr, "merrowtide-dbinit: cannot read the %s of %s\n", kSettings[i], MERROWTIDE_DSN);
        return 1;
      }
      if (record.m_value != "SQL_ASCII") {
        fprintf(stderr,
                "merrowtide-dbinit: the database of %s has the %s %s, which cannot keep 8-bit mail: "
                "it must be SQL_ASCII (%s)\n",
                MERROWTIDE_DSN, kSettings[i], record.m_value.c_str(), kHowTo[i]);
        return 1;
      }
    }
  }
  // A database that answers this has its tables; any failure means it has none yet.
  if (db.Execute("select area_id from areas where area_id = 0", {}, false)) {
    printf("The database of %s has its tables\n", MERROWTIDE_DSN);
  } else if (db.CreateAllTables()) {
    printf("Created the eight tables of %s\n", MERROWTIDE_DSN);
  } else {
    fprintf(stderr, "merrowtide-dbinit: cannot create the tables of %s\n", MERROWTIDE_DSN);
    return 1;
  }
  printf("export ODBCSYSINI=%s\nexport ODBCINI=%s\n", folder.c_str(), ini.c_str());
  return 0;
}
