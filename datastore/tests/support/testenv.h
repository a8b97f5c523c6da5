// A private instance for the data store's tests and benchmark: its own root folder
// (MERROWTIDE_ROOT, registry included), its own data source "Merrowtide" (ODBCSYSINI, ODBCINI)
// and its own database, on the engine that MERROWTIDE_TEST_ENGINE names ("sqlite", the default,
// or "postgresql").
//
// PostgreSQL: the server that scripts/services.d/postgres.sh starts (testing::PostgresServer).
// Each process gets a database of its own (so tests run in parallel), created with the cluster's
// encoding SQL_ASCII, and the user and password go into the instance's registry, where the data
// store reads them.
//
// One instance per process, made at first use and removed (database dropped, folder deleted) when
// the process ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/postgres.h"
#include "testing/temp_root.h"

namespace merrowtide::testenv {

enum class Engine { SQLite, PostgreSQL };

Engine CurrentEngine();
const char* EngineName(Engine engine);

using Rows = testing::Rows;

class Instance {
 public:
  // The process's instance; null (and the reason in *error) when it cannot be made.
  static Instance* Get(std::string* error);

  Engine GetEngine() const { return m_engine; }
  const std::string& Root() const { return m_root->path(); }
  const std::string& DatabaseName() const { return m_database; }

  // Runs sql with the engine's own command-line client, apart from the data store. Each row is
  // split on '|'; NULL reads as "".
  [[nodiscard]] bool Query(const std::string& sql, Rows* rows, std::string* error) const;

  // The command line (and extra environment) that runs sql in the engine's own shell.
  void ShellCommand(const std::string& sql, std::vector<std::string>* argv, std::vector<std::string>* env) const;

  // PostgreSQL: runs sql on the maintenance database (to stop another session, add a role).
  [[nodiscard]] bool AdminQuery(const std::string& sql, Rows* rows, std::string* error) const;

  ~Instance();

 private:
  Instance() = default;
  bool Create(std::string* error);

  Engine m_engine = Engine::SQLite;
  std::unique_ptr<testing::TempRoot> m_root;
  std::string m_database;  // PostgreSQL database name, or the SQLite file
  testing::PostgresServer m_server;
};

// Runs a program (no shell) to its end; the exit status (-1 when it could not run) and, in *out,
// its standard output, followed by its standard error when it failed.
int Run(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& extraEnv = {});

// Bytes as lower-case hex digits (to compare 8-bit texts in messages).
std::string Hex(const std::string& bytes);

}  // namespace merrowtide::testenv
