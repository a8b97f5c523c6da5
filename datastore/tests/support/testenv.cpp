#include "datastore/tests/support/testenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "datastore/settings.h"
#include "datastore/tools/datasource_setup.h"
#include "platform/base/process.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::testenv {

namespace {

std::unique_ptr<Instance> g_instance;

}  // namespace

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Engine CurrentEngine() {
  const char* engine = getenv("MERROWTIDE_TEST_ENGINE");
  return engine != nullptr && std::string(engine) == "postgresql" ? Engine::PostgreSQL : Engine::SQLite;
}

const char* EngineName(Engine engine) { return engine == Engine::PostgreSQL ? "PostgreSQL" : "SQLite"; }

int Run(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& extraEnv) {
  base::SpawnOptions options;
  options.env = extraEnv;
  // Standard error goes to a file of its own: a sanitizer's report at exit must not land among
  // the output the caller parses.
  base::UniqueFd errors(open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (errors) options.stderrFd = errors.get();
  base::RunResult run = base::RunProgram(argv, options, /*mergeStderr=*/false);
  if (out != nullptr) *out = run.started ? run.output : run.error;
  if (!run.started) return -1;
  if (run.exitCode != 0 && out != nullptr && errors && lseek(errors.get(), 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(errors.get(), buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
  }
  return run.exitCode;
}

Instance* Instance::Get(std::string* error) {
  if (g_instance) return g_instance.get();
  std::unique_ptr<Instance> instance(new Instance);
  if (!instance->Create(error)) return nullptr;
  g_instance = std::move(instance);
  return g_instance.get();
}

bool Instance::Create(std::string* error) {
  m_engine = CurrentEngine();
  m_root = std::make_unique<testing::TempRoot>();
  std::string folder = m_root->path() + "/etc/merrowtide";
  std::string sources;
  if (m_engine == Engine::SQLite) {
    std::filesystem::create_directories(m_root->path() + "/var/lib/merrowtide");
    m_database = m_root->path() + "/var/lib/merrowtide/merrowtide.db";
    sources = dbsetup::SqliteDataSource("Merrowtide", m_database);
  } else {
    if (!testing::PostgresServer::FromEnvironment(&m_server, error)) return false;
    std::random_device random;
    m_database = "merrowtide_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    if (!AdminQuery("CREATE DATABASE " + m_database, nullptr, error)) {
      m_database.clear();
      return false;
    }
    sources = dbsetup::PostgresDataSource("Merrowtide", m_server.host, m_server.port, m_database);
    CListSettings settings;
    if (!settings.SetDBUserName(m_server.user) || !settings.SetDBPassword(m_server.password)) {
      *error = "cannot store the database user in the instance's registry";
      return false;
    }
  }
  if (!dbsetup::WriteIniFiles(folder, sources, error)) return false;
  dbsetup::UseIniFolder(folder);
  return true;
}

Instance::~Instance() {
  if (m_engine == Engine::PostgreSQL && !m_database.empty())
    (void)AdminQuery("DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)", nullptr, nullptr);  // best effort
}

void Instance::ShellCommand(const std::string& sql, std::vector<std::string>* argv,
                            std::vector<std::string>* env) const {
  if (m_engine == Engine::PostgreSQL) {
    m_server.ClientCommand(m_database, sql, argv, env);
  } else {
    *argv = {"/usr/bin/sqlite3", "-batch", "-noheader", m_database, sql};
    env->clear();
  }
}

bool Instance::AdminQuery(const std::string& sql, Rows* rows, std::string* error) const {
  return m_server.AdminQuery(sql, rows, error);
}

bool Instance::Query(const std::string& sql, Rows* rows, std::string* error) const {
  if (m_engine == Engine::PostgreSQL) return m_server.Query(m_database, sql, rows, error);
  base::RunResult run =
      base::RunProgram({"/usr/bin/sqlite3", "-batch", "-noheader", "-separator", "|", m_database, sql}, {},
                       /*mergeStderr=*/true);
  if (!run.started || run.exitCode != 0) {
    if (error != nullptr) *error = "sqlite3: " + (run.started ? run.output : run.error);
    return false;
  }
  if (rows != nullptr) {
    std::string out = run.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *rows = out.empty() ? Rows() : testing::SplitRows(out);
  }
  return true;
}

}  // namespace merrowtide::testenv
