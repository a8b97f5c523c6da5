// Test support: the private PostgreSQL server that scripts/services.d/postgres.sh starts, reached
// with the server's own client (psql, run without a shell), apart from any ODBC driver.
//
// The script prints the server's socket folder, port, user and password as export lines
// (MERROWTIDE_TEST_PG_HOST, _PORT, _USER, _PASSWORD); FromEnvironment reads them. The password
// reaches psql in its environment (PGPASSWORD), never on a command line.
//
// Failures return false with psql's message (or the reason it could not run) in *error; nothing
// is logged.
#pragma once

#include <string>
#include <vector>

namespace merrowtide::testing {

// A program of the newest installed PostgreSQL ("psql", "initdb"); "" when none is installed.
std::string PostgresProgram(const std::string& name);

// Rows of a client's unaligned output (psql -A -t, sqlite3 -separator '|'): one per line, fields
// split on '|'; NULL reads as "".
using Rows = std::vector<std::vector<std::string>>;
Rows SplitRows(const std::string& text);

struct PostgresServer {
  std::string host;  // the socket folder
  std::string port;
  std::string user;
  std::string password;

  // The server of this test run; false (and what is missing in *error) when none was started.
  [[nodiscard]] static bool FromEnvironment(PostgresServer* server, std::string* error);

  // Runs sql on database with psql; rows may be null.
  [[nodiscard]] bool Query(const std::string& database, const std::string& sql, Rows* rows, std::string* error) const;
  // Runs sql on the maintenance database "postgres" (create or drop a database, add a role, end
  // another session).
  [[nodiscard]] bool AdminQuery(const std::string& sql, Rows* rows, std::string* error) const;

  // The command line and the extra environment entries that run sql on database with psql, for
  // callers that run the client themselves (benchmarks time it).
  void ClientCommand(const std::string& database, const std::string& sql, std::vector<std::string>* argv,
                     std::vector<std::string>* env) const;
};

}  // namespace merrowtide::testing
