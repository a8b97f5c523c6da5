// Delivery into the mailboxes in batches, against the real program: the settings come from the
// hive only when it changed, and a batch cut off by a crash (the list of its files left behind,
// or the program killed while it routes a backlog) leaves every message in its mailbox once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mailserver/mail_common.h"
#include "mailserver/mailbox.h"
#include "platform/base/ascii.h"
#include "mailserver/tests/dialogue.h"
#include "mailserver/tests/server_env.h"
#include "testing/file_watch.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail::test {
namespace {

class Delivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    ASSERT_TRUE(env_->Setup({"--user", "dee@example.test", "DeePw", "--user", "eve@example.test", "EvePw", "--user",
                             "fay@example.test", "FayPw", "--user", "gil@example.test", "GilPw", "--user",
                             "hal@example.test", "HalPw", "--user", "ida@example.test", "IdaPw", "--user",
                             "jan@example.test", "JanPw", "--user", "lyn@example.test", "LynPw"}));
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr && env_->Running()) {
      EXPECT_EQ(env_->Stop(), 0);
    }
  }
  void StartServer() {
    if (!env_->Running()) {
      std::string error;
      ASSERT_TRUE(env_->Start(&error)) << error;
    }
  }
  void StopServer() {
    if (env_->Running()) {
      ASSERT_EQ(env_->Stop(), 0);
    }
  }
  std::string Incoming() const { return env_->storage + "/incoming/"; }
  int SpoolFiles() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Incoming(), ec))
      n += IsSpoolFileName(e.path().filename().string()) ? 1 : 0;
    return n;
  }
  // Messages in a user's mailbox, from its index.
  int InMailbox(const std::string& user) const {
    std::error_code ec;
    auto size = std::filesystem::file_size(env_->storage + "/users/" + user + "@example.test.msg.idx", ec);
    return ec ? 0 : static_cast<int>(size / 4);
  }
  // A spool file as the receiver publishes it, for users, with Message-ID <id>; its name.
  std::string Spool(const std::vector<std::string>& users, const std::string& id) {
    const std::string name = NewSpoolFileName();
    std::string envelope = "FROM: <load@elsewhere.test>\r\n";
    for (const std::string& user : users) envelope += "TO: <" + user + "@example.test>\r\n";
    // Under a hidden name first, so that a running router never sees half of it.
    const std::string hidden = Incoming() + "." + name;
    testing::WriteFile(hidden, envelope + "DATA:\r\nFrom: load@elsewhere.test\r\n"
                                          "Date: Wed, 16 Dec 2026 10:00:00 GMT\r\nMessage-ID: <" +
                                   id + ">\r\n\r\nbody of " + id + "\r\n.\r\n");
    ::chmod(hidden.c_str(), 0600);
    std::filesystem::rename(hidden, Incoming() + name);
    return name;
  }
  std::string Spool(const std::string& user, const std::string& id) { return Spool(std::vector<std::string>{user}, id); }
  // Retrieves and deletes every message of user: how often each Message-ID came.
  std::map<std::string, int> FetchIds(const std::string& user, int count) {
    std::string out;
    const std::string dir = work_ / ("got-" + user + std::to_string(++fetches_));
    EXPECT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", user, "--password",
                            std::string(1, static_cast<char>(user[0] - 'a' + 'A')) + user.substr(1) + "Pw", "--count",
                            std::to_string(count), "--out", dir, "--delete"},
                           &out),
              0)
        << out;
    std::map<std::string, int> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string text = ReadFileBytes(e.path().string());
      size_t at = text.find("Message-ID: <");
      if (at == std::string::npos) continue;
      at += 13;
      ++ids[text.substr(at, text.find('>', at) - at)];
    }
    return ids;
  }

  static ServerEnv* env_;
  testing::TempDir work_{"delivery"};
  int fetches_ = 0;
};
ServerEnv* Delivery::env_ = nullptr;

// 100 messages through the sessions, the router and the mailbox, and 100 relay decisions: the
// settings they need come from the hive file at most a few times, since it does not change.
TEST_F(Delivery, TheHiveIsReadOnlyWhenItChanged) {
  StartServer();
  const std::string hive = env_->root + "/etc/registry/HKLM.reg";
  // Settled: a hive changed in the last moments is read again each time.
  testing::WaitUnchangedFor(hive, 3);
  testing::FileOpens opens(env_->root + "/etc/registry", "HKLM.reg");
  ASSERT_TRUE(opens.ok());
  std::string out;
  ASSERT_EQ(env_->Client({"parallel", "--port", std::to_string(env_->smtpPort), "--sender", "load@elsewhere.test",
                          "--to", "fay@example.test", "--sessions", "5", "--messages", "20", "--lines", "20", "--out",
                          work_ / "acked.txt"},
                         &out),
            0)
      << out;
  {
    Conversation c(env_->smtpPort);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.Reply().substr(0, 3), "220");
    ASSERT_TRUE(c.Send("HELO test\r\n"));
    ASSERT_EQ(c.Reply().substr(0, 3), "250");
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(c.Send("MAIL FROM:<load@elsewhere.test>\r\nRCPT TO:<someone" + std::to_string(i) +
                         "@elsewhere.test>\r\nRSET\r\n"));
      ASSERT_EQ(c.Reply().substr(0, 3), "250");
      ASSERT_EQ(c.Reply().substr(0, 3), "250") << "relaying for 127.0.0.1";
      ASSERT_EQ(c.Reply().substr(0, 3), "250");
    }
  }
  ASSERT_TRUE(testing::Eventually([&] { return InMailbox("fay") >= 100 && SpoolFiles() == 0; },
                                  std::chrono::seconds(60)));
  EXPECT_LE(opens.Count(), 4) << "the hive was read for messages although it did not change";
  const std::map<std::string, int> ids = FetchIds("fay", 100);
  EXPECT_EQ(ids.size(), 100u);
}

// The state a crash leaves in the middle of a batch: spool files named by the list whose copies
// are in the mailbox already, listed files without their copies yet, a file marked by its mode,
// and a file new since. Each message ends up in the mailbox once, and the list is gone.
TEST_F(Delivery, ABatchCutOffByACrashGivesEveryMessageOnce) {
  StopServer();
  std::filesystem::create_directories(Incoming());
  std::map<std::string, std::string> delivered;  // name -> text, as the first run found them
  for (int i = 0; i < 3; ++i) {
    const std::string name = Spool("dee", "crash-" + std::to_string(i) + "@test");
    delivered[name] = ReadFileBytes(Incoming() + name);
  }
  StartServer();
  ASSERT_TRUE(testing::Eventually([&] { return InMailbox("dee") == 3 && SpoolFiles() == 0; },
                                  std::chrono::seconds(60)));
  StopServer();
  // Put back what the crash would have left: their copies are in the mailbox, the files remain.
  std::string list;
  int n = 0;
  for (const auto& [name, text] : delivered) {
    testing::WriteFile(Incoming() + name, text);
    // Two on the list, the third marked the way a run cut off for a full disk leaves it.
    ::chmod((Incoming() + name).c_str(), n++ < 2 ? 0600 : 0640);
    if (n <= 2) list += name + "\n";
  }
  list += Spool("dee", "crash-3@test") + "\n" + Spool("dee", "crash-4@test") + "\n";
  list += "../users/dee@example.test.msg\n";  // not a spool file's name: ignored
  (void)Spool("dee", "crash-5@test");
  testing::WriteFile(Incoming() + ".routing", list);
  ::chmod((Incoming() + ".routing").c_str(), 0600);
  StartServer();
  // The list goes last, after the spool files it names: wait for both.
  EXPECT_TRUE(testing::Eventually(
      [&] { return SpoolFiles() == 0 && !std::filesystem::exists(Incoming() + ".routing"); },
      std::chrono::seconds(60)))
      << SpoolFiles() << " spool files left; the routing list "
      << (std::filesystem::exists(Incoming() + ".routing") ? "is still there" : "is gone");
  EXPECT_TRUE(std::filesystem::exists(env_->storage + "/users/dee@example.test.msg"));
  const std::map<std::string, int> ids = FetchIds("dee", 6);
  EXPECT_EQ(ids.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const std::string id = "crash-" + std::to_string(i) + "@test";
    auto it = ids.find(id);
    EXPECT_TRUE(it != ids.end() && it->second == 1) << id << " delivered " << (it == ids.end() ? 0 : it->second)
                                                    << " times";
  }
}

// The outgoing copies of a message: a file per up to 50 recipients of any domains, each domain
// in as few files as it can be, a recipient named twice in two files, every recipient in exactly
// one; a second run of the same spool file (cut off by a crash) replaces those files rather than
// adding more.
TEST_F(Delivery, OutgoingCopiesHoldFiftyRecipientsKeepingDomainsTogether) {
  StopServer();
  std::filesystem::create_directories(Incoming());
  const std::string outgoing = env_->storage + "/outgoing/";
  std::filesystem::create_directories(outgoing);
  for (const auto& e : std::filesystem::directory_iterator(outgoing)) std::filesystem::remove(e.path());
  std::vector<std::string> remote;
  for (int i = 0; i < 120; ++i) remote.push_back("m" + std::to_string(i) + "@big.test");
  for (const char* r : {"x@two.test", "X@two.test", "a@d1.test", "b@d2.test", "c@D3.test", "d@d3.test"}) remote.push_back(r);
  std::string envelope = "FROM: <poster@elsewhere.test>\r\n";
  for (const std::string& r : remote) envelope += "TO: <" + r + ">\r\n";
  envelope += "TO: <fay@example.test>\r\n";
  const std::string name = NewSpoolFileName();
  const std::string text = envelope + "DATA:\r\nFrom: poster@elsewhere.test\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n"
                           "Message-ID: <grouped@test>\r\n\r\nbody\r\n.\r\n";
  testing::WriteFile(Incoming() + name, text);
  ::chmod((Incoming() + name).c_str(), 0600);
  // Spool file name -> its recipients, in order.
  auto copies = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(outgoing)) {
      const std::string file = e.path().filename().string();
      if (!IsSpoolFileName(file)) continue;
      const std::string bytes = ReadFileBytes(e.path().string());
      std::vector<std::string>& to = out[file];
      for (size_t at = 0; bytes.compare(at, 22, "X-KVSMTP-Destination: ") == 0;) {
        const size_t end = bytes.find("\r\n", at);
        to.push_back(bytes.substr(at + 22, end - at - 22));
        at = end + 2;
      }
    }
    return out;
  };
  StartServer();
  ASSERT_TRUE(testing::Eventually([&] { return SpoolFiles() == 0; }, std::chrono::seconds(60)));
  const std::map<std::string, std::vector<std::string>> first = copies();
  std::multiset<std::string> named;
  std::map<std::string, int> filesPerDomain;
  for (const auto& [file, to] : first) {
    ASSERT_FALSE(to.empty()) << file;
    EXPECT_LE(to.size(), 50u) << file;
    std::set<std::string> once, domains;
    for (const std::string& r : to) {
      domains.insert(base::AsciiLower(r.substr(r.find('@') + 1)));
      EXPECT_TRUE(once.insert(base::AsciiLower(r)).second) << r << " twice in " << file;
      named.insert(r);
    }
    for (const std::string& domain : domains) ++filesPerDomain[domain];
  }
  EXPECT_EQ(named, std::multiset<std::string>(remote.begin(), remote.end()));
  // 126 recipients: three files would hold them, but the one named twice needs a fourth.
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(filesPerDomain, (std::map<std::string, int>{{"big.test", 3}, {"two.test", 2}, {"d1.test", 1}, {"d2.test", 1}, {"d3.test", 1}}));
  EXPECT_EQ(InMailbox("fay"), 1);

  // The same spool file again, marked as a run that was cut off: the same files, no more.
  StopServer();
  testing::WriteFile(Incoming() + name, text);
  ::chmod((Incoming() + name).c_str(), 0640);
  StartServer();
  ASSERT_TRUE(testing::Eventually([&] { return SpoolFiles() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(copies(), first);
  EXPECT_EQ(InMailbox("fay"), 1);
  // fay's mailbox is left empty, as the other tests that count her messages expect.
  EXPECT_EQ(FetchIds("fay", 1).size(), 1u);
}

// kill -9 while the router works through a backlog, twice, then a restart: every message is in
// the mailbox exactly once.
TEST_F(Delivery, KilledWhileRoutingABacklogLosesAndDoublesNothing) {
  StopServer();
  std::filesystem::create_directories(Incoming());
  const int total = 3000;
  for (int i = 0; i < total; ++i) (void)Spool("eve", "backlog-" + std::to_string(i) + "@test");
  for (int atLeast : {total / 5, total / 2}) {
    StartServer();
    ASSERT_TRUE(testing::Eventually([&] { return InMailbox("eve") >= atLeast; }, std::chrono::seconds(120)));
    env_->Kill();
    ASSERT_GT(SpoolFiles(), 0) << "the kill came too late to test anything";
  }
  StartServer();
  ASSERT_TRUE(testing::Eventually([&] { return SpoolFiles() == 0; }, std::chrono::seconds(120)));
  const std::map<std::string, int> ids = FetchIds("eve", total);
  EXPECT_EQ(ids.size(), static_cast<size_t>(total));
  int doubled = 0;
  for (const auto& [id, count] : ids) doubled += count > 1 ? 1 : 0;
  EXPECT_EQ(doubled, 0) << "messages delivered more than once";
}

// A batch cut off by a crash whose files name a mailbox that is held (by a POP3 session, or as here
// by the same lock taken directly) at the next start: the router leaves that recipient to a spool
// file of its own, which must not add the copy the cut-off run made already.
TEST_F(Delivery, ACutOffCopyIsNotMadeAgainThroughAHeldMailbox) {
  StopServer();
  std::filesystem::create_directories(Incoming());
  std::map<std::string, std::string> spooled;  // name -> text, as the first run found them
  for (int i = 0; i < 3; ++i) {
    const std::string name = Spool(std::vector<std::string>{"jan", "lyn"}, "cut-held-" + std::to_string(i) + "@test");
    spooled[name] = ReadFileBytes(Incoming() + name);
  }
  StartServer();
  // Each file's own, and the one a second run of it leaves jan to.
  auto exist = [&](bool respool) {
    int n = 0;
    for (const auto& [name, text] : spooled)
      n += std::filesystem::exists(Incoming() + (respool ? DerivedSpoolFileName(name + "/0") : name)) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testing::Eventually([&] { return InMailbox("jan") == 3 && InMailbox("lyn") == 3 && exist(false) == 0; },
                                  std::chrono::seconds(60)));
  StopServer();
  // What a crash before their removal leaves: the files back, on the list of the batch.
  std::string list;
  for (const auto& [name, text] : spooled) {
    testing::WriteFile(Incoming() + name, text);
    ::chmod((Incoming() + name).c_str(), 0600);
    list += name + "\n";
  }
  testing::WriteFile(Incoming() + ".routing", list);
  Mailbox held;
  ASSERT_EQ(held.Open(env_->storage + "/users/" + MailboxKey("jan@example.test") + ".msg", false),
            Mailbox::OpenResult::Ok);
  StartServer();
  // Every listed file routed: jan's copies left to files of their own.
  ASSERT_TRUE(testing::Eventually([&] { return exist(false) == 0 && exist(true) == 3; }, std::chrono::seconds(60)));
  held.Close();
  ASSERT_TRUE(testing::Eventually([&] { return exist(true) == 0; }, std::chrono::seconds(60)));
  for (const char* user : {"jan", "lyn"}) {
    SCOPED_TRACE(user);
    const std::map<std::string, int> ids = FetchIds(user, 3);
    EXPECT_EQ(ids.size(), 3u);
    for (const auto& [id, count] : ids) EXPECT_EQ(count, 1) << id;
  }
}

// kill -9 while a POP3 session holds one recipient's mailbox, so that the router leaves that
// recipient to spool files of its own, three times, each next start routing what the kill cut off
// with the mailbox free: every mailbox ends with every message exactly once.
TEST_F(Delivery, KilledWhileAMailboxIsHeldLosesAndDoublesNothing) {
  StopServer();
  const std::vector<std::string> users = {"gil", "hal", "ida"};
  const int share = 334;
  int sent = 0;
  {
    // A POP3 session holds a mailbox that exists; a missing one is an empty maildrop, held by nobody.
    std::filesystem::create_directories(env_->storage + "/users");
    Mailbox made;
    ASSERT_EQ(made.Open(env_->storage + "/users/" + MailboxKey("gil@example.test") + ".msg", true),
              Mailbox::OpenResult::Ok);
  }
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    StartServer();
    // What the last kill cut off is routed first, with every mailbox free.
    ASSERT_TRUE(testing::Eventually([&] { return SpoolFiles() == 0; }, std::chrono::seconds(60)));
    // Held until the server dies.
    std::unique_ptr<Conversation> session;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          session = std::make_unique<Conversation>(env_->pop3Port);
          session->Reply();
          session->Send("USER gil\r\nPASS GilPw\r\n");
          session->Reply();
          return session->Reply().substr(0, 4) == "+OK ";
        },
        std::chrono::seconds(30)));
    // A backlog, published the way the receiver does it and then woken by one more message.
    const int routed = InMailbox("hal");
    for (int i = 0; i < share; ++i) (void)Spool(users, "held-" + std::to_string(sent++) + "@test");
    Dialogue({{"MAIL FROM:<load@elsewhere.test>\r\n", "250 "},
              {"RCPT TO:<gil@example.test>\r\nRCPT TO:<hal@example.test>\r\nRCPT TO:<ida@example.test>\r\n", "250 "},
              {"", "250 "},
              {"", "250 "},
              {"DATA\r\n", "354 "},
              {"Message-ID: <held-" + std::to_string(sent++) + "@test>\r\n\r\nwake up\r\n.\r\n", "250 "}},
             env_->smtpPort);
    // Into the second batch of the backlog.
    ASSERT_TRUE(testing::Eventually([&] { return InMailbox("hal") >= routed + 150; }, std::chrono::seconds(60)));
    env_->Kill();
    ASSERT_LT(InMailbox("hal"), routed + share + 1) << "the kill came too late to test anything";
  }
  StartServer();
  ASSERT_TRUE(testing::Eventually([&] { return SpoolFiles() == 0; }, std::chrono::seconds(60)));
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const std::map<std::string, int> ids = FetchIds(user, sent);
    EXPECT_EQ(ids.size(), static_cast<size_t>(sent));
    int doubled = 0;
    for (const auto& [id, count] : ids) doubled += count > 1 ? 1 : 0;
    EXPECT_EQ(doubled, 0) << "messages delivered more than once";
  }
}

}  // namespace
}  // namespace merrowtide::mail::test
