// The program "smtp" delivering remote mail: a message submitted by SMTP reaches the remote
// domain's exchanger, a refused one comes back to a local sender's mailbox as a report that
// Python's email reads, and a kill -9 in the middle of a large queue loses nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "datastore/message.h"
#include "datastore/settings.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/router.h"
#include "mailserver/tests/send_peers.h"
#include "mailserver/tests/server_env.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail::test {
namespace {

constexpr int kSendThreads = 8;

class SendServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    if (!peers_.Start({"127.0.0.3", "127.0.0.4"}, &error)) GTEST_SKIP() << error;
    peers_.SetZone(R"({"remote.test": {"mx": [[10, "127.0.0.3"], [10, "127.0.0.4"]]},
                       "three.test": {"mx": [[10, "127.0.0.3"]]}, "four.test": {"mx": [[10, "127.0.0.4"]]}})");
    ASSERT_TRUE(test::SetSmtpValue("NameServer", peers_.NameServer()));
    ASSERT_TRUE(test::SetSmtpValue("OutgoingPort", DWORD(peers_.SmtpPort())));
    g_Settings = CListSettings();
    ASSERT_TRUE(g_Settings.SetTotalSendThreads(kSendThreads));
    // A list as well: the user resolution of the receiving side reads a database without lists as
    // one that cannot answer, and would hold every remote recipient back.
    ASSERT_TRUE(env_->Setup({"--user", "alice@example.test", "Secret1", "--list", "demo", "listpw"}));
  }
  void TearDown() override {
    if (env_ != nullptr && env_->Running()) env_->Stop();
  }

  // Every message the exchangers accepted.
  std::vector<std::string> Delivered() {
    std::vector<std::string> all = peers_.Messages("127.0.0.3");
    for (std::string& m : peers_.Messages("127.0.0.4")) all.push_back(std::move(m));
    return all;
  }

  // Reports waiting in the incoming spool (their envelope sender is the null path).
  int ReportsWaiting() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(env_->storage + "/incoming"))
      if (IsSpoolFileName(e.path().filename().string()) &&
          ReadFileBytes(e.path().string()).rfind("FROM: <>\r\n", 0) == 0)
        ++n;
    return n;
  }

  std::vector<std::string> Outgoing() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(env_->storage + "/outgoing"))
      if (IsSpoolFileName(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }

  // Sessions with the exchangers that have not said QUIT.
  int SessionsLeftOpen() {
    int open = 0;
    for (const char* host : {"127.0.0.3", "127.0.0.4"})
      for (const std::string& line : peers_.SessionLog(host)) {
        if (line.size() > 8 && line.substr(line.size() - 8) == " connect") ++open;
        if (line.size() > 5 && line.substr(line.size() - 5) == " QUIT") --open;
      }
    return open;
  }

  // Every recipient of every transaction the exchangers accepted.
  std::multiset<std::string> RecipientsReached() {
    std::multiset<std::string> out;
    for (const char* host : {"127.0.0.3", "127.0.0.4"})
      for (size_t n = 1; n <= peers_.Messages(host).size(); ++n) {
        std::vector<std::string> envelope = peers_.Envelope(host, static_cast<int>(n));
        out.insert(envelope.begin() + 1, envelope.end());
      }
    return out;
  }

  // A spool file as the router leaves it for recipients of the message received.
  void Spool(const std::string& received, const std::vector<std::string>& recipients) {
    std::string copy = PrepareCopy(received, recipients, "alice@example.test", "", "");
    NormalizeLineEnds(copy);
    std::string path = GetOutgoingDirectory() + NewSpoolFileName();
    testing::WriteFile(path + ".new", CMessageRecord(nullptr, copy.c_str()).GetMessage());
    std::filesystem::rename(path + ".new", path);
  }

  // The end of the program's log, for a failure message.
  std::string ServerLog() {
    std::string log = ReadFileBytes(env_->storage + "/smtp.log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  ServerEnv* env_ = nullptr;
  SendPeers peers_;
};

TEST_F(SendServer, RemoteMailIsDeliveredAndARefusalComesBackAsAReport) {
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  testing::TempDir dir("send-server");
  testing::WriteFile(dir / "ok.eml", "From: alice@example.test\r\nTo: bob@remote.test\r\nSubject: out\r\n\r\nHi Bob.\r\n");
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "alice@example.test",
                          "--to", "bob@remote.test", dir / "ok.eml"},
                         &out),
            0)
      << out;
  ASSERT_TRUE(testing::Eventually([&] { return Delivered().size() == 1; }, std::chrono::seconds(30))) << ServerLog();
  EXPECT_NE(Delivered()[0].find("Hi Bob."), std::string::npos);
  // With nothing more to send, the send thread ends its session with QUIT.
  EXPECT_TRUE(testing::Eventually([&] { return SessionsLeftOpen() == 0; }, std::chrono::seconds(30)));

  // Now the exchangers refuse the recipient: the sender gets the report in her mailbox.
  peers_.SetSmtp(R"({"127.0.0.3": {"rcpt": "550 no such user"}, "127.0.0.4": {"rcpt": "550 no such user"}})");
  testing::WriteFile(dir / "bad.eml", "From: alice@example.test\r\nTo: nobody@remote.test\r\nSubject: lost\r\n\r\nAnyone?\r\n");
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "alice@example.test",
                          "--to", "nobody@remote.test", dir / "bad.eml"},
                         &out),
            0)
      << out;
  // The report waits in the incoming spool for the router's next pass; a new message wakes it.
  ASSERT_TRUE(testing::Eventually([&] { return ReportsWaiting() == 1; }, std::chrono::seconds(30))) << ServerLog();
  testing::WriteFile(dir / "wake.eml", "From: bob@remote.test\r\nTo: alice@example.test\r\nSubject: wake\r\n\r\nHi.\r\n");
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "bob@remote.test",
                          "--to", "alice@example.test", dir / "wake.eml"},
                         &out),
            0)
      << out;
  ASSERT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "alice@example.test",
                          "--password", "Secret1", "--count", "2", "--out", dir / "box", "--delete"},
                         &out),
            0)
      << out;
  std::string report = testing::ReadFile(dir / "box/1.eml");
  if (report.find("Subject: wake") != std::string::npos) report = testing::ReadFile(dir / "box/2.eml");
  std::string read = ReadWithPythonEmail(report);
  for (const char* expected : {"type: multipart/mixed", "part 1: message/rfc822", "header Subject: Unable to deliver message",
                               "text: Reason: The following mailbox does not exist at the remote,",
                               "attached header Subject: lost", "attached body: Anyone?"})
    EXPECT_NE(read.find(expected), std::string::npos) << expected << "\n" << read;
  EXPECT_EQ(Delivered().size(), 1u);
}

// Relayed mail reaches the exchanger as it was received: a "." line after a bare LF is data
// (nothing after it is read as a command, no second message appears), and trailing blanks, a bare
// CR and a lone "." line arrive byte for byte.
TEST_F(SendServer, RelayedMailArrivesWholeAndByteForByte) {
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  const std::string head = "From: alice@example.test\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n";
  const std::string bareLf = head + "Message-ID: <bare@t>\r\n\r\nline1\n.\nMAIL FROM:<forged@evil.test>\n"
                                    "RCPT TO:<victim@remote.test>\nDATA\nSubject: forged\n\nforged\n.\nafter\n";
  const std::string exact = head + "Message-ID: <exact@t>\r\nSubject: \r\n\r\nflowed \r\nsigned  \r\n"
                                   "bare\rCR\r\n..\r\n...\r\nend \r\n";
  {
    Conversation c(env_->smtpPort);
    ASSERT_TRUE(c.connected());
    c.Reply();
    for (const std::string& data : {bareLf, exact}) {
      ASSERT_TRUE(c.Send("MAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@remote.test>\r\nDATA\r\n"));
      EXPECT_EQ(c.Reply().substr(0, 4), "250 ");
      EXPECT_EQ(c.Reply().substr(0, 4), "250 ");
      EXPECT_EQ(c.Reply().substr(0, 4), "354 ");
      ASSERT_TRUE(c.Send(data + "\r\n.\r\n"));
      EXPECT_EQ(c.Reply(), "250 Message accepted for delivery\r\n");
    }
  }
  ASSERT_TRUE(testing::Eventually([&] { return Delivered().size() == 2; }, std::chrono::seconds(30))) << ServerLog();
  // What the sending client meant (the exchanger undoes the dot-stuffing; bare LFs became line ends).
  std::string meant = bareLf;
  for (size_t at = 0; (at = meant.find('\n', at)) != std::string::npos; at += 2)
    if (at == 0 || meant[at - 1] != '\r') meant.insert(at, 1, '\r');
  meant += "\r\n";
  std::string sentExact = exact;
  const std::string stuffed = "\r\n..\r\n...\r\n";
  sentExact.replace(sentExact.find(stuffed), stuffed.size(), "\r\n.\r\n..\r\n");
  std::set<std::string> bodies;
  for (const std::string& m : Delivered()) {
    // The server's own trace field goes first; the rest is the message as it came.
    const size_t start = m.find(head);
    ASSERT_NE(start, std::string::npos) << m;
    bodies.insert(m.substr(start));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{meant, sentExact + "\r\n"}));
  // Two transactions, each with its own envelope: nothing of the data became a command.
  for (const char* host : {"127.0.0.3", "127.0.0.4"})
    for (size_t n = 1; n <= peers_.Messages(host).size(); ++n)
      EXPECT_EQ(peers_.Envelope(host, static_cast<int>(n)),
                (std::vector<std::string>{"alice@example.test", "bob@remote.test"}));
}

// smtplib stuffs a line that a bare LF began like any other (a bytes message with LF line ends):
// the exchanger gets the line as it was written, not with the sender's stuffing dot.
TEST_F(SendServer, ASendersStuffingAfterABareLfIsUndoneOnTheWayOut) {
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  testing::TempDir dir("send-lf");
  const std::string lf = "From: alice@example.test\nDate: Wed, 16 Dec 2026 10:00:00 GMT\nMessage-ID: <lf@t>\n"
                         "Subject: dots\n\n.x\n..two\n.\nlast\n";
  testing::WriteFile(dir / "lf.eml", lf);
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "alice@example.test", "--to",
                          "bob@remote.test", dir / "lf.eml"},
                         &out),
            0)
      << out;
  ASSERT_EQ(out, "250\n");
  ASSERT_TRUE(testing::Eventually([&] { return Delivered().size() == 1; }, std::chrono::seconds(30))) << ServerLog();
  std::string meant;
  for (char c : lf) meant += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string got = Delivered()[0];
  const size_t start = got.find("From: alice@example.test\r\n");
  ASSERT_NE(start, std::string::npos) << got;
  // smtplib ends data that does not end with CR LF with one of its own.
  EXPECT_EQ(got.substr(start), meant + "\r\n");
}

TEST_F(SendServer, KillDuringDeliveryLosesNothing) {
  constexpr int kMessages = 1000;
  // Slow exchangers, so the kill finds many transfers under way.
  peers_.SetSmtp(R"({"127.0.0.3": {"delay": 0.02}, "127.0.0.4": {"delay": 0.02}})");
  g_Settings = CListSettings();
  const std::string outgoing = GetOutgoingDirectory();
  ASSERT_EQ(outgoing, env_->storage + "/outgoing/");
  for (int i = 0; i < kMessages; ++i) {
    std::string n = std::to_string(i);
    Spool("From: alice@example.test\r\nTo: u" + n + "@remote.test\r\nSubject: seq " + n + "\r\nMessage-Id: <" + n +
              "@example.test>\r\n\r\nMessage " + n + ".\r\n.\r\n",
          {"u" + n + "@remote.test"});
  }
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  ASSERT_TRUE(testing::Eventually([&] { return Delivered().size() >= 200; }, std::chrono::seconds(40))) << ServerLog();
  env_->Kill();
  const size_t atKill = Delivered().size();
  EXPECT_LT(atKill, static_cast<size_t>(kMessages)) << "the kill came too late to test anything";

  ASSERT_TRUE(env_->Start(&error)) << error;
  ASSERT_TRUE(testing::Eventually([&] { return Outgoing().empty(); }, std::chrono::seconds(50)))
      << Outgoing().size() << " files left";
  std::multiset<std::string> subjects;
  for (const std::string& m : Delivered()) {
    size_t at = m.find("Subject: seq ");
    ASSERT_NE(at, std::string::npos);
    subjects.insert(m.substr(at, m.find('\r', at) - at));
  }
  std::set<std::string> unique(subjects.begin(), subjects.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kMessages)) << "messages lost";
  const size_t duplicates = subjects.size() - unique.size();
  EXPECT_LE(duplicates, static_cast<size_t>(kSendThreads)) << duplicates << " second copies";
  std::printf("killed after %zu deliveries; %zu second copies\n", atKill, duplicates);
  // Nothing was bounced: every message went out.
  for (const auto& e : std::filesystem::directory_iterator(env_->storage + "/incoming"))
    EXPECT_FALSE(IsSpoolFileName(e.path().filename().string())) << e.path();
}

// The copies of one message to 1,000 recipients go out 50 to a transaction; a kill -9 in the
// middle loses none of them: after the restart every recipient has been reached at least once
// (a transaction cut after its 250 is sent again: at most one per send thread) and the spool is
// empty. With a file per recipient, with files naming 50 recipients each, as the router leaves
// them, and with such files whose recipients are at two domains with different exchangers (each
// file is split between two send threads while the kill comes).
class SendServerKill : public SendServer, public ::testing::WithParamInterface<int> {};

TEST_P(SendServerKill, KillDuringGroupedDeliveryLosesNothing) {
  constexpr int kRecipients = 1000;
  const int perFile = std::abs(GetParam());
  const bool twoExchangers = GetParam() < 0;
  peers_.SetSmtp(R"({"127.0.0.3": {"delay": 0.4}, "127.0.0.4": {"delay": 0.4}})");
  g_Settings = CListSettings();
  ASSERT_EQ(GetOutgoingDirectory(), env_->storage + "/outgoing/");
  const std::string received = "From: alice@example.test\r\nTo: list@example.test\r\nSubject: to all\r\n"
                               "Message-Id: <all@example.test>\r\n\r\nOne for all.\r\n.\r\n";
  for (int i = 0; i < kRecipients; i += perFile) {
    std::vector<std::string> recipients;
    for (int j = i; j < i + perFile; ++j) {
      const char* domain = !twoExchangers ? "@remote.test" : j % 2 ? "@three.test" : "@four.test";
      recipients.push_back("u" + std::to_string(j) + domain);
    }
    Spool(received, recipients);
  }
  std::string error;
  ASSERT_TRUE(env_->Start(&error)) << error;
  ASSERT_TRUE(testing::Eventually([&] { return RecipientsReached().size() >= 100; }, std::chrono::seconds(40)))
      << ServerLog();
  env_->Kill();
  const size_t atKill = RecipientsReached().size();
  EXPECT_LT(atKill, static_cast<size_t>(kRecipients)) << "the kill came too late to test anything";
  for (const std::string& m : Delivered()) EXPECT_NE(m.find("One for all."), std::string::npos);

  peers_.SetSmtp("{}");
  ASSERT_TRUE(env_->Start(&error)) << error;
  ASSERT_TRUE(testing::Eventually([&] { return Outgoing().empty(); }, std::chrono::seconds(50)))
      << Outgoing().size() << " files left";
  std::multiset<std::string> reached = RecipientsReached();
  std::set<std::string> unique(reached.begin(), reached.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kRecipients)) << "recipients lost";
  const size_t duplicates = reached.size() - unique.size();
  EXPECT_LE(duplicates, static_cast<size_t>(kSendThreads) * 50) << duplicates << " second copies";
  // 50 recipients a transaction, none twice in one.
  for (const char* host : {"127.0.0.3", "127.0.0.4"})
    for (size_t n = 1; n <= peers_.Messages(host).size(); ++n) {
      std::vector<std::string> envelope = peers_.Envelope(host, static_cast<int>(n));
      EXPECT_LE(envelope.size(), 51u);
      EXPECT_EQ(std::set<std::string>(envelope.begin() + 1, envelope.end()).size(), envelope.size() - 1);
    }
  std::printf("killed after %zu recipients; %zu second copies\n", atKill, duplicates);
  for (const auto& e : std::filesystem::directory_iterator(env_->storage + "/incoming"))
    EXPECT_FALSE(IsSpoolFileName(e.path().filename().string())) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Layouts, SendServerKill, ::testing::Values(1, 50, -50),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1    ? std::string("FilePerRecipient")
                                  : info.param == 50 ? std::string("SharedFiles")
                                                     : std::string("SharedFilesForTwoExchangers");
                         });

}  // namespace
}  // namespace merrowtide::mail::test
