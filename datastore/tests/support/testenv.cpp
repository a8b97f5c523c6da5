#include "datastore/tests/support/testenv.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "datastore/settings.h"
#include "datastore/tools/datasource_setup.h"

extern char** environ;

namespace merrowtide::testenv {

namespace {

std::unique_ptr<Instance> g_instance;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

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

// Rows of a client's output, or its error text when it failed.
bool Collect(int rc, std::string out, const char* client, Rows* rows, std::string* error) {
  if (rc != 0) {
    if (error != nullptr) *error = std::string(client) + ": " + out;
    return false;
  }
  if (rows != nullptr) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *rows = out.empty() ? Rows() : SplitRows(out);
  }
  return true;
}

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

Engine CurrentEngine() { return Env("MERROWTIDE_TEST_ENGINE") == "postgresql" ? Engine::PostgreSQL : Engine::SQLite; }

const char* EngineName(Engine engine) { return engine == Engine::PostgreSQL ? "PostgreSQL" : "SQLite"; }

std::string PostgresProgram(const char* name) {
  glob_t found = {};
  std::string pattern = std::string("/usr/lib/postgresql/*/bin/") + name;
  std::string path;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[found.gl_pathc - 1];  // the newest version sorts last
  globfree(&found);
  return path;
}

int Run(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& extraEnv) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (std::string& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  std::string stdoutText, stderrText;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? stdoutText : stderrText).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = stdoutText;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && out != nullptr) *out += stderrText;
  return code;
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
  char pattern[] = "/tmp/merrowtide-dbtest.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  m_root = pattern;
  setenv("MERROWTIDE_ROOT", m_root.c_str(), 1);
  std::string folder = m_root + "/etc/merrowtide";
  std::string sources;
  if (m_engine == Engine::SQLite) {
    std::filesystem::create_directories(m_root + "/var/lib/merrowtide");
    m_database = m_root + "/var/lib/merrowtide/merrowtide.db";
    sources = dbsetup::SqliteDataSource("Merrowtide", m_database);
  } else {
    m_pgHost = Env("MERROWTIDE_TEST_PG_HOST");
    m_pgPort = Env("MERROWTIDE_TEST_PG_PORT");
    m_pgUser = Env("MERROWTIDE_TEST_PG_USER");
    m_pgPassword = Env("MERROWTIDE_TEST_PG_PASSWORD");
    if (m_pgHost.empty() || m_pgPort.empty() || m_pgUser.empty()) {
      *error =
          "no PostgreSQL test server: run the tests through scripts/run-tests, or export the lines "
          "that scripts/services.d/postgres.sh prints";
      return false;
    }
    std::random_device random;
    m_database = "merrowtide_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    if (!AdminQuery("CREATE DATABASE " + m_database, nullptr, error)) return false;
    sources = dbsetup::PostgresDataSource("Merrowtide", m_pgHost, m_pgPort, m_database);
    CListSettings settings;
    if (!settings.SetDBUserName(m_pgUser) || !settings.SetDBPassword(m_pgPassword)) {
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
    (void)AdminQuery("DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)", nullptr, nullptr);
  if (!m_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
}

bool Instance::Psql(const std::string& database, const std::string& sql, Rows* rows, std::string* error) const {
  std::string out;
  int rc = Run({PostgresProgram("psql"), "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-h", m_pgHost,
                "-p", m_pgPort, "-U", m_pgUser, "-d", database, "-c", sql},
               &out, {"PGPASSWORD=" + m_pgPassword});
  return Collect(rc, out, "psql", rows, error);
}

void Instance::ShellCommand(const std::string& sql, std::vector<std::string>* argv,
                            std::vector<std::string>* env) const {
  if (m_engine == Engine::PostgreSQL) {
    *argv = {PostgresProgram("psql"), "-X", "-q", "-A", "-t", "-h", m_pgHost, "-p", m_pgPort, "-U", m_pgUser, "-d",
             m_database, "-c", sql};
    *env = {"PGPASSWORD=" + m_pgPassword};
  } else {
    *argv = {"/usr/bin/sqlite3", "-batch", "-noheader", m_database, sql};
    env->clear();
  }
}

bool Instance::AdminQuery(const std::string& sql, Rows* rows, std::string* error) const {
  return Psql("postgres", sql, rows, error);
}

bool Instance::Query(const std::string& sql, Rows* rows, std::string* error) const {
  if (m_engine == Engine::PostgreSQL) return Psql(m_database, sql, rows, error);
  std::string out;
  int rc = Run({"/usr/bin/sqlite3", "-batch", "-noheader", "-separator", "|", m_database, sql}, &out);
  return Collect(rc, out, "sqlite3", rows, error);
}

}  // namespace merrowtide::testenv
