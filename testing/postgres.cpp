/*
 * Finds the installed psql, runs SQL with it as a child process and turns its text output into
 * rows. FromEnvironment fills in the connection settings that the other methods read, so it comes
 * first. AdminQuery goes through Query, which takes its command line from ClientCommand, runs it
 * and hands the output to SplitRows.
 */
#include "testing/postgres.h"

#include <glob.h>

#include <cstdlib>

#include "platform/base/process.h"

namespace merrowtide::testing {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string PostgresProgram(const std::string& name) {
  const std::string folder = "/usr/lib/postgresql/";
  glob_t found = {};
  std::string newest;
  long newestMajor = -1;
  if (glob((folder + "*/bin/" + name).c_str(), GLOB_NOESCAPE, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      // Versions compare as numbers: 16 is newer than 9.6, though it sorts before it.
      std::string path = found.gl_pathv[i];
      // atol stops at the first character that is no digit: "16/bin/psql" gives 16 and
      // "9.6/bin/psql" gives 9. Of two folders with the same major number, the first one found
      // stays.
      long major = std::atol(path.c_str() + folder.size());
      if (major > newestMajor) {
        newest = path;
        newestMajor = major;
      }
    }
  }
  // Also reached when glob found nothing, which works because found starts zeroed.
  globfree(&found);
  return newest;
}

// "a|b\n|c" gives {"a", "b"} and {"", "c"}. Empty fields are kept, so a line with n bars always
// has n + 1 fields; a final line without a newline counts as well, and empty text gives no rows.
Rows SplitRows(const std::string& text) {
  Rows rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::vector<std::string> fields;
    size_t s = 0;
    for (;;) {
      size_t bar = line.find('|', s);
      fields.push_back(line.substr(s, bar == std::string::npos ? std::string::npos : bar - s));
      if (bar == std::string::npos) break;
      s = bar + 1;
    }
    rows.push_back(fields);
    start = end + 1;
  }
  return rows;
}

bool PostgresServer::FromEnvironment(PostgresServer* server, std::string* error) {
  server->host = Env("MERROWTIDE_TEST_PG_HOST");
  server->port = Env("MERROWTIDE_TEST_PG_PORT");
  server->user = Env("MERROWTIDE_TEST_PG_USER");
  server->password = Env("MERROWTIDE_TEST_PG_PASSWORD");
  // The password may be empty; only host, port and user are required.
  if (!server->host.empty() && !server->port.empty() && !server->user.empty()) return true;
  if (error != nullptr)
    *error =
        "no PostgreSQL test server: run the tests through scripts/run-tests, or export the lines that "
        "scripts/services.d/postgres.sh prints";
  return false;
}

void PostgresServer::ClientCommand(const std::string& database, const std::string& sql,
                                   std::vector<std::string>* argv, std::vector<std::string>* env) const {
  // -X: no ~/.psqlrc; -A -t: bare rows; ON_ERROR_STOP: a failed statement fails the run.
  *argv = {PostgresProgram("psql"), "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-h", host, "-p", port,
           "-U", user, "-d", database, "-c", sql};
  // Notices (DROP ... IF EXISTS on nothing) would land among the rows of the merged output.
  *env = {"PGPASSWORD=" + password, "PGOPTIONS=-c client_min_messages=warning"};
}

bool PostgresServer::Query(const std::string& database, const std::string& sql, Rows* rows,
                           std::string* error) const {
  base::SpawnOptions options;
  std::vector<std::string> argv;
  ClientCommand(database, sql, &argv, &options.env);
  // PostgresProgram returned "" for psql, so there is nothing to run.
  if (argv[0].empty()) {
    if (error != nullptr) *error = "psql: no PostgreSQL client installed";
    return false;
  }
  base::RunResult run = base::RunProgram(argv, options, /*mergeStderr=*/true);
  if (!run.started || run.exitCode != 0) {
    // With stderr merged, the output of a failed run holds psql's own message; run.error serves
    // when psql never started.
    if (error != nullptr) *error = "psql: " + (run.started ? run.output : run.error);
    return false;
  }
  if (rows != nullptr) {
    std::string out = run.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *rows = out.empty() ? Rows() : SplitRows(out);
  }
  return true;
}

bool PostgresServer::AdminQuery(const std::string& sql, Rows* rows, std::string* error) const {
  return Query("postgres", sql, rows, error);
}

}  // namespace merrowtide::testing
