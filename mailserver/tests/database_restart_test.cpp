// The mail server through a restart of its PostgreSQL server: a private server that this test
// starts itself (never the one scripts/run-tests shares among the tests) is stopped and started
// again under the running mail server. Meanwhile recipients and logins get temporary answers;
// afterwards they work again without a restart of the mail server, and the log tells of the
// outage once and of its end once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mailserver/tests/server_env.h"
#include "platform/base/process.h"
#include "testing/postgres.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail::test {
namespace {

// A PostgreSQL cluster in a folder of its own, listening on a Unix socket there only.
class PrivatePostgres {
 public:
  bool Create(std::string* error) {
    bin_ = testing::PostgresProgram("initdb");
    if (bin_.empty()) {
      *error = "no PostgreSQL server installed";
      return false;
    }
    bin_ = bin_.substr(0, bin_.rfind('/') + 1);
    ::chmod(dir_.path().c_str(), 0755);
    // The server refuses to run as root.
    if (::geteuid() == 0) {
      as_ = {"/usr/sbin/runuser", "-u", "nobody", "--"};
      if (::chown(dir_.path().c_str(), 65534, 65534) != 0) {
        *error = "cannot give the folder to nobody";
        return false;
      }
    }
    std::random_device random;
    password_ = "pw" + std::to_string(random()) + std::to_string(random());
    port_ = std::to_string(20000 + random() % 30000);
    const std::string pwfile = dir_ / "pwfile";
    testing::WriteFile(pwfile, password_ + "\n");
    if (::geteuid() == 0 && ::chown(pwfile.c_str(), 65534, 65534) != 0) return false;
    if (!Run({bin_ + "initdb", "-D", dir_ / "data", "-E", "SQL_ASCII", "--locale=C", "-U", "merrowtide",
              "--auth=scram-sha-256", "--pwfile=" + pwfile},
             error))
      return false;
    std::filesystem::remove(pwfile);
    return Start(error);
  }
  bool Start(std::string* error) {
    return Run({bin_ + "pg_ctl", "-D", dir_ / "data", "-l", dir_ / "server.log", "-w", "-t", "60", "-o",
                "-k " + dir_.path() + " -p " + port_ + " -c listen_addresses= -c fsync=off", "start"},
               error);
  }
  bool Stop(std::string* error) { return Run({bin_ + "pg_ctl", "-D", dir_ / "data", "-m", "fast", "-w", "stop"}, error); }
  ~PrivatePostgres() {
    if (!bin_.empty()) (void)Run({bin_ + "pg_ctl", "-D", dir_ / "data", "-m", "immediate", "-w", "stop"}, nullptr);
  }
  // What the data store's test instance reads to reach a server.
  void Export() const {
    ::setenv("MERROWTIDE_TEST_PG_HOST", dir_.path().c_str(), 1);
    ::setenv("MERROWTIDE_TEST_PG_PORT", port_.c_str(), 1);
    ::setenv("MERROWTIDE_TEST_PG_USER", "merrowtide", 1);
    ::setenv("MERROWTIDE_TEST_PG_PASSWORD", password_.c_str(), 1);
  }

 private:
  bool Run(std::vector<std::string> argv, std::string* error) const {
    argv.insert(argv.begin(), as_.begin(), as_.end());
    base::SpawnOptions options;
    options.workingDir = dir_.path();
    base::RunResult r = base::RunProgram(argv, options, /*mergeStderr=*/true);
    if (r.started && r.exitCode == 0) return true;
    if (error != nullptr) *error = argv[as_.size()] + ": " + (r.started ? r.output : r.error);
    return false;
  }
  testing::TempDir dir_{"merrowtide-privpg"};
  std::vector<std::string> as_;
  std::string bin_, port_, password_;
};

// The answer to one RCPT TO for a local user, and to one POP3 login.
std::string RcptAnswer(uint16_t port) {
  Conversation c(port);
  c.Reply();
  c.Send("MAIL FROM:<x@elsewhere.test>\r\n");
  c.Reply();
  c.Send("RCPT TO:<pat@example.test>\r\n");
  std::string answer = c.Reply();
  c.Send("QUIT\r\n");
  return answer;
}

std::string LoginAnswer(uint16_t port) {
  Conversation c(port);
  c.Reply();
  c.Send("USER pat\r\n");
  c.Reply();
  c.Send("PASS PatPw\r\n");
  std::string answer = c.Reply();
  c.Send("QUIT\r\n");
  return answer;
}

TEST(DatabaseRestart, LoginsAndRecipientsWorkAgainWithoutARestart) {
  PrivatePostgres pg;
  std::string error;
  ASSERT_TRUE(pg.Create(&error)) << error;
  pg.Export();
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  ASSERT_TRUE(env->Setup({"--user", "pat@example.test", "PatPw", "--list", "demo", "listpw"}));
  ASSERT_TRUE(env->Start(&error)) << error;
  EXPECT_EQ(RcptAnswer(env->smtpPort).substr(0, 4), "250 ");
  EXPECT_EQ(LoginAnswer(env->pop3Port).substr(0, 4), "+OK ");

  ASSERT_TRUE(pg.Stop(&error)) << error;
  EXPECT_EQ(RcptAnswer(env->smtpPort).substr(0, 4), "451 ");
  EXPECT_EQ(LoginAnswer(env->pop3Port), "-ERR [SYS/TEMP] Unable to check the login now, try again later.\r\n");
  EXPECT_EQ(RcptAnswer(env->smtpPort).substr(0, 4), "451 ");

  ASSERT_TRUE(pg.Start(&error)) << error;
  EXPECT_TRUE(testing::Eventually([&] { return RcptAnswer(env->smtpPort).substr(0, 4) == "250 "; },
                                  std::chrono::seconds(10)));
  EXPECT_EQ(LoginAnswer(env->pop3Port).substr(0, 4), "+OK ");
  EXPECT_TRUE(env->Running());
  const std::string log = ReadFileBytes(env->storage + "/smtp.log");
  const std::string down = "The database does not answer", up = "The database answers again.";
  EXPECT_NE(log.find(down), std::string::npos) << log;
  EXPECT_EQ(log.find(down), log.rfind(down)) << "one line for the outage";
  EXPECT_NE(log.find(up), std::string::npos) << log;
  EXPECT_EQ(log.find(up), log.rfind(up)) << "one line for its end";
  EXPECT_EQ(env->Stop(), 0);
}

}  // namespace
}  // namespace merrowtide::mail::test
