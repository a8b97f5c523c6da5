// The outgoing queue in process: spool files as the router leaves them, delivered by
// ScanOutgoingSpool and DeliverMessage to real exchangers (aiosmtpd) found through a real DNS
// server (dnslib), both run by send_peers.py on loopback addresses; the retry clock is moved on
// by the tests, and bounces are read back with Python's email package.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailserver/bounce.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/retry_record.h"
#include "mailserver/router.h"
#include "mailserver/send_manager.h"
#include "mailserver/smtp_status.h"
#include "mailserver/tests/send_peers.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "testing/small_disk.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail {
namespace {

constexpr char kLocalDomain[] = "example.test";

std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (IsSpoolFileName(e.path().filename().string())) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A bounce as written to the incoming spool: envelope lines and the report.
struct Report {
  std::string envelopeFrom, envelopeTo, text;  // text: the message as a reader gets it
};

Report ReadReport(const std::string& path) {
  std::string raw = testing::ReadFile(path);
  Report r;
  size_t pos = 0;
  auto line = [&] {
    size_t nl = raw.find("\r\n", pos);
    std::string l = raw.substr(pos, nl - pos);
    pos = nl + 2;
    return l;
  };
  r.envelopeFrom = line();
  r.envelopeTo = line();
  EXPECT_EQ(line(), "DATA:");
  std::string data = raw.substr(pos);
  EXPECT_TRUE(data.size() >= 3 && data.substr(data.size() - 3) == ".\r\n") << data;
  data.resize(data.size() - 3);
  // Undo the transmission form as a receiving server would.
  size_t p = 0;
  while (p < data.size()) {
    size_t nl = data.find("\r\n", p);
    std::string l = data.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    if (!l.empty() && l[0] == '.') l.erase(0, 1);
    r.text += l + "\n";
    p = nl == std::string::npos ? data.size() : nl + 2;
  }
  return r;
}

class SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempRoot();
    peers_ = new test::SendPeers();
    std::string error;
    if (!peers_->Start({"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, &error)) {
      startError_ = error;
      return;
    }
    if (!test::SetSmtpValue("NameServer", peers_->NameServer()) || !test::SetSmtpValue("OutgoingPort", DWORD(peers_->SmtpPort()))) {
      startError_ = "cannot write the settings";
      return;
    }
    g_Settings = CListSettings();
    if (!g_Settings.SetSMTPLocalDomainName(kLocalDomain)) startError_ = "cannot set the local domain";
    g_Settings = CListSettings();
    LoadSendSettings();
    SetSmtpStatus(TheSmtpStatus());
    peers_->SetZone(R"({
      "remote.test": {"mx": [[20, "mx2.remote.test"], [10, "mx1.remote.test"]]},
      "mx1.remote.test": {"a": ["127.0.0.3"]},
      "mx2.remote.test": {"a": ["127.0.0.4"]},
      "downfirst.test": {"mx": [[10, "127.0.0.9"], [20, "127.0.0.4"]]},
      "plain.test": {"a": ["127.0.0.5"]},
      "gone.test": {"rcode": 3},
      "dead.test": {"mx": [[10, "127.0.0.9"]]},
      "loop.test": {"mx": [[10, "127.0.0.1"]]},
      "refuse.test": {"mx": [[10, "127.0.0.3"], [20, "127.0.0.9"]]},
      "stall.test": {"mx": [[10, "127.0.0.5"]]},
      "twin.test": {"mx": [[10, "mx1.remote.test"], [20, "mx2.remote.test"]]},
      "downa.test": {"mx": [[10, "127.0.0.9"]], "a": ["127.0.0.5"]},
      "downb.test": {"mx": [[10, "127.0.0.9"]], "a": ["127.0.0.4"]}
    })");
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete root_;
  }

  void SetUp() override {
    if (!startError_.empty()) GTEST_SKIP() << startError_;
    SetLogDirectory(logDir_.path());
    peers_->SetSmtp("{}");
    for (const std::string& dir : {GetOutgoingDirectory(), GetIncomingDirectory()})
      for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  }
  void TearDown() override {
    base::AtomicFile::SetFaultHookForTesting(nullptr);
    SetSendTimeoutsForTesting(SmtpTimeouts());
    UseDefaultLogDirectory();
  }

  // The copies of one message (transmission form, its fields first): one spool file per
  // recipient, the same bytes apart from the recipient field, or with together one file naming
  // them all, as the router leaves them. Their paths, in the order of the recipients.
  std::vector<std::string> QueueCopies(const std::string& sender, const std::vector<std::string>& recipients,
                                       const std::string& body = "Hello.\r\n", const std::string& to = "list@example.test",
                                       bool together = false) {
    ++counter_;
    std::string data = "From: <" + sender + ">\r\nTo: " + to + "\r\nSubject: Test " + std::to_string(counter_) +
                       "\r\n\r\n" + body + ".\r\n";
    std::vector<std::string> paths;
    auto write = [&](const std::vector<std::string>& destinations) {
      std::string path = GetOutgoingDirectory() + NewSpoolFileName();
      testing::WriteFile(path + ".new", PrepareCopy(data, destinations, sender, "Wed, 16 Dec 2026 10:00:00 +0000",
                                                    "<" + std::to_string(counter_) + "@example.test>"));
      std::filesystem::rename(path + ".new", path);
      paths.push_back(path);
    };
    if (together) {
      write(recipients);
    } else {
      for (const std::string& recipient : recipients) write({recipient});
    }
    return paths;
  }
  // The recipients a spool file names, in its order: those still to be served, or with served
  // those marked served.
  static std::vector<std::string> Destinations(const std::string& path, bool served = false) {
    std::vector<std::string> out;
    const std::string text = testing::ReadFile(path);
    const std::string field = std::string(kDestinationField) + ": ", done = std::string(kServedField) + ": ";
    for (size_t at = 0; text.compare(at, field.size(), field) == 0 || text.compare(at, done.size(), done) == 0;) {
      const size_t end = text.find("\r\n", at);
      if ((text[at] == kServedMark) == served) out.push_back(text.substr(at + field.size(), end - at - field.size()));
      at = end + 2;
    }
    return out;
  }
  std::string QueueCopy(const std::string& sender, const std::string& recipient, const std::string& body) {
    return QueueCopies(sender, {recipient}, body, recipient).front();
  }

  // The recipients of each transaction the exchanger at address took after its first `after`.
  std::vector<std::vector<std::string>> Transactions(const std::string& address, size_t after) {
    std::vector<std::vector<std::string>> out;
    const size_t count = peers_->Messages(address).size();
    for (size_t n = after + 1; n <= count; ++n) {
      std::vector<std::string> envelope = peers_->Envelope(address, static_cast<int>(n));
      envelope.erase(envelope.begin());  // the sender
      std::sort(envelope.begin(), envelope.end());
      out.push_back(envelope);
    }
    return out;
  }

  // Runs f, and sets the stop event (which ends every wait of a delivery) should it still run
  // after limit: a delivery that would hang fails the test instead of stalling it. True when f
  // ended by itself.
  template <typename F>
  bool EndsWithin(std::chrono::seconds limit, F f) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done.load()) g_hStopEvent.Set();
    });
    f();
    const bool stopped = g_hStopEvent.IsSet();
    done.store(true);
    watchdog.join();
    g_hStopEvent.Reset();
    return !stopped;
  }

  // A spool file as the router leaves it for a remote recipient; returns its path.
  std::string Queue(const std::string& sender, const std::string& recipient,
                    const std::string& body = "Hello.\r\n..A line that begins with a dot.\r\n",
                    const std::string& extraHeaders = "") {
    std::string received = "From: Sender <" + sender + ">\r\nTo: " + recipient + "\r\nSubject: Test " +
                           std::to_string(++counter_) + "\r\n" + extraHeaders + "\r\n" + body + ".\r\n";
    std::string copy = PrepareCopy(received, recipient, sender, "Wed, 16 Dec 2026 10:00:00 +0000",
                                   "<" + std::to_string(counter_) + "@example.test>");
    NormalizeLineEnds(copy);
    CMessageRecord record(nullptr, copy.c_str());
    std::string path = GetOutgoingDirectory() + NewSpoolFileName();
    testing::WriteFile(path + ".new", record.GetMessage());
    std::filesystem::rename(path + ".new", path);
    return path;
  }

  // One pass of the send manager, delivered on this thread.
  int Attempt() {
    CSendQueue queue;
    EXPECT_TRUE(queue.Create(60));
    int queued = 0;
    EXPECT_EQ(ScanOutgoingSpool(queue), 0);
    for (SendBatch b = queue.Get(0); !b.empty(); b = queue.Get(0)) {
      queued += static_cast<int>(b.size());
      DeliverBatch(b);
      for (const RetryInfo& r : b) EXPECT_TRUE(RemoveInProgress(r.szPath));
    }
    return queued;
  }

  // One scan that must queue exactly one spool file: its record.
  RetryInfo ScanOne(CSendQueue& queue) {
    EXPECT_EQ(ScanOutgoingSpool(queue), 0);
    SendBatch batch = queue.Get(0);
    EXPECT_EQ(batch.size(), 1u);
    return batch.empty() ? RetryInfo() : batch.front();
  }

  RetryInfo Record(const std::string& spool) {
    RetryInfo info;
    bool busy = false;
    EXPECT_TRUE(ReadRetryInfo(spool, &info, &busy)) << spool;
    return info;
  }

  std::vector<std::string> Bounces() { return SpoolFiles(GetIncomingDirectory()); }
  std::string LogText() { return testing::ReadFile(LogFilePath()); }

  static inline testing::TempRoot* root_ = nullptr;
  static inline test::SendPeers* peers_ = nullptr;
  static inline std::string startError_;
  static inline int counter_ = 0;
  testing::TempDir logDir_{"send-log"};
};

TEST_F(SendTest, NewFileGetsItsRecordAndGoesToThePreferredExchanger) {
  // The peers serve the whole suite: what other cases delivered before is not counted.
  const size_t preferredBefore = peers_->Messages("127.0.0.3").size();
  const size_t otherBefore = peers_->Messages("127.0.0.4").size();
  std::string spool = Queue("alice@example.test", "bob@remote.test");
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  ASSERT_EQ(ScanOutgoingSpool(queue), 0);
  // The record: 272 bytes, the path, 0 attempts, next attempt 0.
  std::string bytes = testing::ReadFile(RetryPath(spool));
  ASSERT_EQ(bytes.size(), 272u);
  EXPECT_EQ(bytes.substr(0, spool.size()), spool);
  EXPECT_EQ(bytes.substr(spool.size()), std::string(272 - spool.size(), '\0'));
  SendBatch batch = queue.Get(0);
  ASSERT_EQ(batch.size(), 1u);
  RetryInfo record = batch.front();
  ASSERT_EQ(record.szPath, spool);
  EXPECT_TRUE(queue.Get(0).empty());
  // Being delivered: a second scan does not queue it again.
  ASSERT_EQ(ScanOutgoingSpool(queue), 0);
  EXPECT_TRUE(queue.Get(0).empty());
  DeliverMessage(record);
  EXPECT_TRUE(RemoveInProgress(spool));

  std::vector<std::string> got = peers_->Messages("127.0.0.3");
  ASSERT_EQ(got.size(), preferredBefore + 1);
  EXPECT_EQ(peers_->Messages("127.0.0.4").size(), otherBefore);
  EXPECT_EQ(peers_->Envelope("127.0.0.3", static_cast<int>(got.size())),
            (std::vector<std::string>{"alice@example.test", "bob@remote.test"}));
  // Sent as stored: the doubled dot is undone by the receiver only, and the private headers are gone.
  EXPECT_NE(got.back().find("\r\n.A line that begins with a dot.\r\n"), std::string::npos) << got.back();
  EXPECT_EQ(got.back().find("X-KVSMTP"), std::string::npos);
  EXPECT_NE(got.back().find("Subject: Test"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_FALSE(std::filesystem::exists(RetryPath(spool)));
  EXPECT_NE(LogText().find("Sent from: alice@example.test To: bob@remote.test via mx1.remote.test"), std::string::npos);
}

TEST_F(SendTest, FallsBackInPreferenceOrderAndToTheDomainItself) {
  struct Case {
    const char* name;
    std::string smtp;
    std::string recipient;
    std::string deliveredAt;
  };
  const std::vector<Case> cases = {
      {"first exchanger answers 421 at MAIL", R"({"127.0.0.3": {"mail": "421 busy"}})", "a@remote.test", "127.0.0.4"},
      {"first exchanger refuses the connection", "{}", "b@downfirst.test", "127.0.0.4"},
      {"no MX: the domain's own address", "{}", "c@plain.test", "127.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->SetSmtp(c.smtp);
    size_t before = peers_->Messages(c.deliveredAt).size();
    std::string spool = Queue("alice@example.test", c.recipient);
    EXPECT_EQ(Attempt(), 1);
    ASSERT_EQ(peers_->Messages(c.deliveredAt).size(), before + 1);
    EXPECT_EQ(peers_->Envelope(c.deliveredAt, static_cast<int>(before + 1))[1], c.recipient);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_TRUE(Bounces().empty());
  }
}

TEST_F(SendTest, TemporaryFailureIsRetriedAnHourLaterAndSucceeds) {
  peers_->SetSmtp(R"({"127.0.0.3": {"rcpt": "450 mailbox busy"}, "127.0.0.4": {"data": "451 later"}})");
  const size_t before = peers_->Messages("127.0.0.3").size() + peers_->Messages("127.0.0.4").size();
  std::string spool = Queue("alice@example.test", "carol@remote.test");
  ASSERT_EQ(Attempt(), 1);
  RetryInfo r = Record(spool);
  EXPECT_EQ(r.wAttempts, 1);
  EXPECT_GT(r.ftNextAttempt, CurrentFileTime() + kFileTimeHour - 600000000ull);
  EXPECT_NE(LogText().find("Attempt 1 From: alice@example.test To: carol@remote.test failed."), std::string::npos);
  // Not due yet: it counts as a waiting message.
  EXPECT_EQ(Attempt(), 0);
  int32_t waiting = -1, sentBefore = -1, sentAfter = -1;
  ASSERT_EQ(TheSmtpStatus()->get_QueuedMessages(&waiting), S_OK);
  EXPECT_EQ(waiting, 1);
  ASSERT_EQ(TheSmtpStatus()->get_OutgoingMessages(&sentBefore), S_OK);
  peers_->SetSmtp("{}");
  AdvanceRetryClockForTesting(kFileTimeHour);
  EXPECT_EQ(Attempt(), 1);
  ASSERT_EQ(TheSmtpStatus()->get_QueuedMessages(&waiting), S_OK);
  EXPECT_EQ(waiting, 0);
  ASSERT_EQ(TheSmtpStatus()->get_OutgoingMessages(&sentAfter), S_OK);
  EXPECT_EQ(sentAfter, sentBefore + 1);
  EXPECT_EQ(peers_->Messages("127.0.0.3").size() + peers_->Messages("127.0.0.4").size(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(Bounces().empty());
}

TEST_F(SendTest, PermanentFailuresBounceAtOnceWithTheirReason) {
  struct Case {
    const char* name;
    std::string smtp;
    std::string recipient;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"550 at the first exchanger, refused connection at the second", R"({"127.0.0.3": {"rcpt": "550 no such user"}})",
       "nobody@refuse.test", "The following mailbox does not exist at the remote,"},
      {"552 at RCPT counts as a refused recipient", R"({"127.0.0.3": {"rcpt": "552 over quota"}})",
       "full@refuse.test", "The following mailbox does not exist at the remote,"},
      {"552 at the end of the data", R"({"127.0.0.3": {"data": "552 too big"}})", "big@refuse.test",
       "The following recipient mailbox could not accept this message.\ntext: The message exceeded storage limits on "
       "remote server!"},
      {"domain not in DNS", "{}", "x@gone.test", "Unable to find x@gone.test."},
      {"the exchanger is this computer", "{}", "x@loop.test", "The following recipient address is invalid and does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->SetSmtp(c.smtp);
    std::string spool = Queue("alice@example.test", c.recipient);
    ASSERT_EQ(Attempt(), 1);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_FALSE(std::filesystem::exists(RetryPath(spool)));
    std::vector<std::string> bounces = Bounces();
    ASSERT_EQ(bounces.size(), 1u);
    Report report = ReadReport(bounces[0]);
    EXPECT_EQ(report.envelopeFrom, "FROM: <>");
    EXPECT_EQ(report.envelopeTo, "TO: alice@example.test");
    std::string read = test::ReadWithPythonEmail(report.text);
    EXPECT_NE(read.find("text: Reason: " + c.reason), std::string::npos) << read;
    std::filesystem::remove(bounces[0]);
  }
  EXPECT_TRUE(peers_->Messages("127.0.0.1").empty());  // the loop was never sent
}

TEST_F(SendTest, BounceIsAReportWithTheOriginalAttached) {
  peers_->SetSmtp(R"({"127.0.0.3": {"rcpt": "550 no such user"}})");
  std::string spool = Queue("alice@example.test", "nobody@refuse.test", "Body line.\r\n..dotted\r\n",
                            "Errors-To: third@party.test\r\n");
  ASSERT_EQ(Attempt(), 1);
  std::vector<std::string> bounces = Bounces();
  ASSERT_EQ(bounces.size(), 1u);
  Report report = ReadReport(bounces[0]);
  // The message cannot choose who gets a copy of it: the envelope sender does.
  EXPECT_EQ(report.envelopeTo, "TO: alice@example.test");
  std::string read = test::ReadWithPythonEmail(report.text);
  for (const char* expected : {"type: multipart/mixed", "multipart: True", "defects: 0", "parts: 2",
                               "part 0: text/plain", "part 1: message/rfc822",
                               "header From: mailer-daemon@example.test", "header To: alice@example.test",
                               "header Subject: Unable to deliver message", "header MIME-Version: 1.0",
                               "text: Unable to deliver your message.", "text: Original message is attached.",
                               "attached header Subject: Test", "attached header Errors-To: third@party.test",
                               "attached body: Body line.", "attached body: .dotted"}) {
    EXPECT_NE(read.find(expected), std::string::npos) << expected << "\n" << read;
  }
  EXPECT_EQ(read.find("X-KVSMTP"), std::string::npos) << read;
  // Boundary lines: two openings, one closing at the end; the attached message has no "." line.
  std::string text = report.text;
  size_t b = text.find("boundary=\"") + 10;
  std::string boundary = text.substr(b, text.find('"', b) - b);
  int opens = 0;
  for (size_t p = text.find("\n--" + boundary + "\n"); p != std::string::npos; p = text.find("\n--" + boundary + "\n", p + 1))
    ++opens;
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(text.substr(text.size() - boundary.size() - 6), "\n--" + boundary + "--\n");
  EXPECT_EQ(text.find("\n.\n"), std::string::npos);
}

TEST_F(SendTest, SeventyThreeFailuresBounceOnceNamingSeventyTwoAttempts) {
  std::string spool = Queue("alice@example.test", "x@dead.test");
  for (int attempt = 1; attempt <= 72; ++attempt) {
    ASSERT_EQ(Attempt(), 1) << attempt;
    ASSERT_EQ(Record(spool).wAttempts, attempt);
    ASSERT_TRUE(Bounces().empty()) << attempt;
    AdvanceRetryClockForTesting(kFileTimeHour);
  }
  EXPECT_NE(LogText().find("Attempt 72 From: alice@example.test To: x@dead.test failed."), std::string::npos);
  EXPECT_NE(LogText().find("Unable to connect to 127.0.0.9. Error 10061 [Connection refused by remote.]"),
            std::string::npos);
  ASSERT_EQ(Attempt(), 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  std::vector<std::string> bounces = Bounces();
  ASSERT_EQ(bounces.size(), 1u);
  std::string read = test::ReadWithPythonEmail(ReadReport(bounces[0]).text);
  EXPECT_NE(read.find("text: Reason: The following recipient address failed to accept this message after 72 attempts"),
            std::string::npos) << read;
  EXPECT_NE(read.find("text: x@dead.test"), std::string::npos) << read;
}

TEST_F(SendTest, NoBounceForANullOrDaemonSender) {
  // The null reverse-path as the router records it goes out as MAIL FROM:<>.
  const size_t before = peers_->Messages("127.0.0.3").size();
  std::string delivered = Queue("<>", "bob@remote.test");
  ASSERT_EQ(Attempt(), 1);
  ASSERT_EQ(peers_->Messages("127.0.0.3").size(), before + 1);
  EXPECT_EQ(peers_->Envelope("127.0.0.3", static_cast<int>(before + 1)),
            (std::vector<std::string>{"<>", "bob@remote.test"}));  // aiosmtpd's record of MAIL FROM:<>

  peers_->SetSmtp(R"({"127.0.0.3": {"rcpt": "550 no such user"}})");
  for (const char* sender : {"<>", "", "MAILER-DAEMON@elsewhere.test", "nobody"}) {
    SCOPED_TRACE(sender);
    std::string spool = Queue(sender, "nobody@refuse.test");
    ASSERT_EQ(Attempt(), 1);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_TRUE(Bounces().empty());
  }
}

TEST_F(SendTest, ABounceThatCannotBeWrittenKeepsTheMessage) {
  peers_->SetSmtp(R"({"127.0.0.3": {"rcpt": "550 no such user"}})");
  std::string spool = Queue("alice@example.test", "nobody@refuse.test");
  base::AtomicFile::SetFaultHookForTesting([](base::AtomicFile::Step step, const std::string& target) {
    return target.find("/incoming/") != std::string::npos && step == base::AtomicFile::Step::Write ? ENOSPC : 0;
  });
  ASSERT_EQ(Attempt(), 1);
  EXPECT_TRUE(std::filesystem::exists(spool));
  EXPECT_TRUE(Bounces().empty());
  EXPECT_NE(LogText().find("Unable to write the bounce for alice@example.test"), std::string::npos);
  base::AtomicFile::SetFaultHookForTesting(nullptr);
  AdvanceRetryClockForTesting(kFileTimeHour);
  ASSERT_EQ(Attempt(), 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_EQ(Bounces().size(), 1u);
}

TEST_F(SendTest, BusyOrVanishedSpoolFiles) {
  // A spool file held by another opener keeps its record; one that has gone takes it along.
  std::string spool = Queue("alice@example.test", "bob@remote.test");
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  RetryInfo record = ScanOne(queue);
  ASSERT_EQ(record.szPath, spool);
  {
    bool busy = false;
    base::UniqueFd held = OpenLocked(spool, O_RDONLY, 0, &busy);
    ASSERT_TRUE(held.valid());
    DeliverMessage(record);
    EXPECT_TRUE(std::filesystem::exists(RetryPath(spool)));
    EXPECT_TRUE(std::filesystem::exists(spool));
  }
  std::filesystem::remove(spool);
  DeliverMessage(record);
  EXPECT_FALSE(std::filesystem::exists(RetryPath(spool)));
  EXPECT_TRUE(RemoveInProgress(spool));
}

// A message large enough to fill every buffer between the client and an exchanger that reads no
// more (RFC 5321 line lengths), but within what aiosmtpd takes.
std::string LargeBody() {
  std::string body;
  const std::string line = std::string(990, 'x') + "\r\n";
  while (body.size() < 16 * 1024 * 1024) body += line;
  return body;
}

SmtpTimeouts ShortTimeouts(DWORD ms) {
  SmtpTimeouts t;
  t.greetingMs = t.commandMs = t.dataStartMs = t.dataBlockMs = t.dataEndMs = ms;
  return t;
}

// An exchanger that takes DATA and then reads no more, or one that never greets, costs one
// attempt within the session's time limits, and the retry an hour later delivers.
TEST_F(SendTest, ASilentExchangerCostsOneAttemptNotAThread) {
  struct Case {
    const char* name;
    std::string smtp;
    std::string body;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"stops reading after DATA", R"({"127.0.0.5": {"stall": true}})", LargeBody(),
       "Sending message failed error: connection lost or too slow"},
      {"never greets", R"({"127.0.0.5": {"greet": "never"}})", "Hello.\r\n", "greeting failed"},
  };
  SetSendTimeoutsForTesting(ShortTimeouts(3000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->SetSmtp(c.smtp);
    const size_t before = peers_->Messages("127.0.0.5").size();
    std::string spool = QueueCopy("alice@example.test", "dave@stall.test", c.body);
    ASSERT_TRUE(EndsWithin(std::chrono::seconds(120), [&] { EXPECT_EQ(Attempt(), 1); }))
        << "the delivery did not end by itself";
    EXPECT_EQ(Record(spool).wAttempts, 1);
    EXPECT_TRUE(std::filesystem::exists(spool));
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("Attempt 1 From: alice@example.test To: dave@stall.test failed."), std::string::npos);
    peers_->SetSmtp("{}");
    AdvanceRetryClockForTesting(kFileTimeHour);
    ASSERT_TRUE(EndsWithin(std::chrono::seconds(120), [&] { EXPECT_EQ(Attempt(), 1); }));
    std::vector<std::string> got = peers_->Messages("127.0.0.5");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().substr(got.back().size() - c.body.size()), c.body);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_TRUE(Bounces().empty());
  }
}

// The count of send threads comes from the registry, where a script or a hand may have put
// anything (-1 wraps to 4294967295): each is a thread of this process, so the count stays within
// 1..1000 whatever is stored.
TEST_F(SendTest, TheSendThreadCountIsBoundedWhateverTheRegistryHolds) {
  const uint32_t threadsBefore = GetSendSettings().sendThreads;
  const struct {
    uint32_t stored;
    uint32_t used;
  } cases[] = {{5000, kMaxSendThreads}, {0xFFFFFFFFu, kMaxSendThreads}, {0, 1}, {1000, 1000}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(g_Settings.SetTotalSendThreads(c.stored));
    LoadSendSettings();
    EXPECT_EQ(GetSendSettings().sendThreads, c.used);
  }
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(threadsBefore));
  LoadSendSettings();
}

// With two send threads, one destination that holds its connections may take one of them: the
// other delivers elsewhere meanwhile, and a second message for the slow domain does not take it.
TEST_F(SendTest, OneSlowDestinationHoldsOnlyItsShareOfTheSendThreads) {
  const uint32_t threadsBefore = GetSendSettings().sendThreads;
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(2));
  LoadSendSettings();
  SetSendTimeoutsForTesting(ShortTimeouts(20000));
  peers_->SetSmtp(R"({"127.0.0.5": {"stall": true}})");
  const size_t goodBefore = peers_->Messages("127.0.0.3").size();
  std::string slow1 = QueueCopy("alice@example.test", "a@stall.test", LargeBody());
  std::string slow2 = QueueCopy("alice@example.test", "b@stall.test", "Hello.\r\n");
  std::string good = QueueCopy("alice@example.test", "c@remote.test", "Hello.\r\n");
  RetryInfo r1, r2, r3;
  r1.szPath = slow1;
  r2.szPath = slow2;
  r3.szPath = good;
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    DeliverMessage(r1);
    firstDone.store(true);
  });
  ASSERT_TRUE(testing::Eventually([] { return DeliveriesTo("STALL.test") == 1; }, std::chrono::seconds(30)));
  // The domain's share is taken: nothing done, no attempt counted, the thread is free again.
  EXPECT_FALSE(DeliverMessage(r2));
  EXPECT_TRUE(std::filesystem::exists(slow2));
  EXPECT_FALSE(std::filesystem::exists(RetryPath(slow2)));
  EXPECT_TRUE(DeliverMessage(r3));
  EXPECT_EQ(peers_->Messages("127.0.0.3").size(), goodBefore + 1);
  // A file that names the busy domain after another: the other is served, and the busy domain's
  // recipient waits for a later attempt, which this one does not count.
  const std::string mixed =
      QueueCopies("alice@example.test", {"c2@remote.test", "d@stall.test"}, "Hello.\r\n", "list@example.test", true).front();
  RetryInfo r4;
  r4.szPath = mixed;
  EXPECT_TRUE(DeliverMessage(r4));
  EXPECT_EQ(peers_->Messages("127.0.0.3").size(), goodBefore + 2);
  EXPECT_EQ(Destinations(mixed), std::vector<std::string>{"d@stall.test"});
  EXPECT_FALSE(std::filesystem::exists(RetryPath(mixed)));
  EXPECT_FALSE(firstDone.load()) << "the slow delivery ended before the others were served";
  EXPECT_TRUE(EndsWithin(std::chrono::seconds(120), [&] { first.join(); })) << "the slow delivery did not end by itself";
  EXPECT_EQ(Record(slow1).wAttempts, 1);
  EXPECT_EQ(DeliveriesTo("stall.test"), 0u);
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(threadsBefore));
  LoadSendSettings();
}

// Batches that a send thread gives back to the spool (their destination had its share of the
// threads and the queue was full) are taken up again by the next scan at once, not at the send
// manager's next round: here the round is ten minutes, longer than the test waits. Files already
// in the spool when the send manager starts (half of them here) are not left for that round
// either.
TEST_F(SendTest, BatchesGivenBackAreScannedAgainWithoutWaitingForTheRound) {
  const uint32_t threadsBefore = GetSendSettings().sendThreads;
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(2));  // one thread per domain
  SetScanIntervalForTesting(600000);
  // Longer than a send thread waits to put a batch back, so the second thread gives some back.
  peers_->SetSmtp(R"({"127.0.0.3": {"delay": 0.15}})");
  const size_t before = peers_->Messages("127.0.0.3").size();
  // Different messages, so a batch each: more than the queue holds, all for one domain.
  constexpr size_t kMessages = 64;
  auto queue = [this](size_t i) { QueueCopy("alice@example.test", "r" + std::to_string(i) + "@remote.test", "Hi.\r\n"); };
  for (size_t i = 0; i < kMessages / 2; ++i) queue(i);
  ASSERT_TRUE(StartSendManager());
  for (size_t i = kMessages / 2; i < kMessages; ++i) queue(i);
  const bool all = testing::Eventually([&] { return peers_->Messages("127.0.0.3").size() >= before + kMessages; },
                                       std::chrono::seconds(60));
  g_hStopEvent.Set();
  EXPECT_EQ(g_MailThreadRegistry.WaitAll(30000), 0u);
  g_hStopEvent.Reset();
  SetScanIntervalForTesting(5000);
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(threadsBefore));
  LoadSendSettings();
  EXPECT_TRUE(all) << peers_->Messages("127.0.0.3").size() - before << " of " << kMessages << " delivered";
  EXPECT_EQ(peers_->Messages("127.0.0.3").size(), before + kMessages) << "a message was sent twice";
  EXPECT_TRUE(SpoolFiles(GetOutgoingDirectory()).empty());
}

// The copies of one message for one domain go out in one transaction, and each keeps its own
// outcome: a refused RCPT TO concerns its recipient alone, a failure from DATA on concerns every
// recipient the exchanger had accepted. Whatever is retried later reaches its recipient once.
// Both as files of one recipient each and as one file naming all five (which then names only
// those left to retry).
TEST_F(SendTest, GroupedCopiesEachKeepTheirOwnOutcome) {
  struct Case {
    const char* name;
    std::string smtp;  // %1 .. %5 stand for the recipients
    std::vector<std::vector<int>> at3, at4;  // the recipients of each transaction per exchanger
    std::vector<int> retried, bounced;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"all taken", "{}", {{1, 2, 3, 4, 5}}, {}, {}, {}, ""},
      {"one refused for now, one for good",
       R"({"127.0.0.3": {"rcpt_for": {"%2": "451 later", "%4": "550 no such user"}},
           "127.0.0.4": {"rcpt_for": {"%2": "451 later", "%4": "550 no such user"}}})",
       {{1, 3, 5}}, {}, {2}, {4}, "does not exist at the remote"},
      {"the first exchanger refuses one for now, the second takes it",
       R"({"127.0.0.3": {"rcpt_for": {"%2": "451 later"}}})", {{1, 3, 4, 5}}, {{2}}, {}, {}, ""},
      {"end of data refused for now",
       R"({"127.0.0.3": {"data": "451 later", "rcpt_for": {"%4": "550 no such user"}},
           "127.0.0.4": {"data": "451 later", "rcpt_for": {"%4": "550 no such user"}}})",
       {}, {}, {1, 2, 3, 5}, {4}, "does not exist at the remote"},
      {"end of data too large", R"({"127.0.0.3": {"data": "552 too big"}})", {}, {}, {}, {1, 2, 3, 4, 5},
       "exceeded storage limits"},
  };
  int number = 0;
  for (const bool together : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (together ? ", one file" : ", a file each"));
    ++number;
    std::vector<std::string> rcpt = {""};
    for (int i = 1; i <= 5; ++i) rcpt.push_back("c" + std::to_string(number) + "r" + std::to_string(i) + "@remote.test");
    std::string smtp = c.smtp;
    for (int i = 1; i <= 5; ++i)
      for (size_t at; (at = smtp.find("%" + std::to_string(i))) != std::string::npos;) smtp.replace(at, 2, rcpt[i]);
    peers_->SetSmtp(smtp);
    auto names = [&rcpt](const std::vector<int>& which) {
      std::vector<std::string> out;
      for (int i : which) out.push_back(rcpt[i]);
      std::sort(out.begin(), out.end());
      return out;
    };
    auto transactions = [&names](const std::vector<std::vector<int>>& which) {
      std::vector<std::vector<std::string>> out;
      for (const auto& t : which) out.push_back(names(t));
      return out;
    };
    const size_t before3 = peers_->Messages("127.0.0.3").size(), before4 = peers_->Messages("127.0.0.4").size();
    std::vector<std::string> spool = QueueCopies("alice@example.test", {rcpt[1], rcpt[2], rcpt[3], rcpt[4], rcpt[5]},
                                                 "Hello.\r\n", "list@example.test", together);
    EXPECT_EQ(Attempt(), together ? 1 : 5);
    EXPECT_EQ(Transactions("127.0.0.3", before3), transactions(c.at3));
    EXPECT_EQ(Transactions("127.0.0.4", before4), transactions(c.at4));
    if (together) {
      ASSERT_EQ(std::filesystem::exists(spool[0]), !c.retried.empty());
      if (!c.retried.empty()) {
        std::vector<std::string> left = Destinations(spool[0]), served = Destinations(spool[0], true);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, names(c.retried));
        EXPECT_EQ(left.size() + served.size(), 5u) << "each recipient is left or marked served";
        EXPECT_EQ(Record(spool[0]).wAttempts, 1);
      }
    }
    for (int i = 1; i <= 5 && !together; ++i) {
      const bool retried = std::count(c.retried.begin(), c.retried.end(), i) != 0;
      EXPECT_EQ(std::filesystem::exists(spool[i - 1]), retried) << rcpt[i];
      if (retried) {
        EXPECT_EQ(Record(spool[i - 1]).wAttempts, 1) << rcpt[i];
      }
    }
    std::vector<std::string> reports = Bounces();
    ASSERT_EQ(reports.size(), c.bounced.size());
    std::set<std::string> returned;
    for (const std::string& path : reports) {
      Report r = ReadReport(path);
      EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text;
      for (int i : c.bounced)
        if (r.text.find(rcpt[i] + "\n") != std::string::npos) returned.insert(rcpt[i]);
      std::filesystem::remove(path);
    }
    EXPECT_EQ(returned.size(), c.bounced.size()) << "each refused recipient is returned once";

    // The retry an hour later takes the rest, in one transaction, and nobody gets a second copy.
    peers_->SetSmtp("{}");
    const size_t retry3 = peers_->Messages("127.0.0.3").size();
    AdvanceRetryClockForTesting(kFileTimeHour);
    EXPECT_EQ(Attempt(), static_cast<int>(together ? !c.retried.empty() : c.retried.size()));
    EXPECT_EQ(Transactions("127.0.0.3", retry3),
              c.retried.empty() ? std::vector<std::vector<std::string>>{} : transactions({c.retried}));
    EXPECT_TRUE(SpoolFiles(GetOutgoingDirectory()).empty());
  }
}

// A partial delivery on a full disk: the recipients served are marked in the file in place (no
// room needed), so the next attempt goes to the one left alone; nobody gets a second copy.
TEST_F(SendTest, ServedRecipientsAreMarkedEvenOnAFullDisk) {
  const std::string dir = GetOutgoingDirectory();
  testing::SmallDisk disk(dir, 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
  std::vector<std::string> rcpt;
  for (int i = 1; i <= 5; ++i) rcpt.push_back("full" + std::to_string(i) + "@remote.test");
  const std::string spool =
      QueueCopies("alice@example.test", rcpt, "Hello.\r\n", "list@example.test", /*together=*/true).front();
  RetryInfo info;
  info.szPath = spool;
  ASSERT_TRUE(CreateRetryInfo(info));  // as the scan makes it while there is room
  {
    // Fill the disk to the last byte.
    std::string block(4096, 'f');
    base::UniqueFd filler(::open((dir + ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    while (::write(filler.get(), block.data(), 1) > 0) {
    }
  }
  peers_->SetSmtp(R"({"127.0.0.3": {"rcpt_for": {"full3@remote.test": "451 later"}},
                      "127.0.0.4": {"rcpt_for": {"full3@remote.test": "451 later"}}})");
  const size_t before3 = peers_->Messages("127.0.0.3").size();
  EXPECT_EQ(Attempt(), 1);
  EXPECT_EQ(Destinations(spool), (std::vector<std::string>{"full3@remote.test"}));
  peers_->SetSmtp("{}");
  // The record could not be rewritten on the full disk: the file is due again at once.
  EXPECT_EQ(Attempt(), 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  std::multiset<std::string> reached;
  for (const auto& t : Transactions("127.0.0.3", before3)) reached.insert(t.begin(), t.end());
  EXPECT_EQ(reached, std::multiset<std::string>(rcpt.begin(), rcpt.end())) << "each recipient exactly once";
}

// A file whose recipients were all marked served (its removal cut off) goes without a send or a
// report.
TEST_F(SendTest, AFileWhoseRecipientsWereAllServedJustGoes) {
  const size_t before3 = peers_->Messages("127.0.0.3").size();
  const std::string spool = QueueCopies("alice@example.test", {"s1@remote.test", "s2@remote.test"}, "Hello.\r\n",
                                        "list@example.test", /*together=*/true).front();
  std::string text = testing::ReadFile(spool);
  for (size_t at = 0; (at = text.find(kDestinationField, at)) != std::string::npos;) text[at] = kServedMark;
  testing::WriteFile(spool, text);
  EXPECT_EQ(Attempt(), 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_EQ(peers_->Messages("127.0.0.3").size(), before3);
  EXPECT_TRUE(Bounces().empty());
}

// A file that names recipients at several domains, delivered by a thread with nobody to hand
// recipients on to, is delivered domain by domain in one attempt, and one without a usable
// recipient is returned: each recipient is served once and the file goes.
TEST_F(SendTest, AFileNamingSeveralDomainsServesEachRecipientOnce) {
  const size_t before3 = peers_->Messages("127.0.0.3").size(), before5 = peers_->Messages("127.0.0.5").size();
  const std::vector<std::string> spool =
      QueueCopies("alice@example.test", {"x@remote.test", "p@plain.test", "y@REMOTE.test", "nodomain"}, "Hello.\r\n",
                  "list@example.test", /*together=*/true);
  EXPECT_EQ(Attempt(), 1);
  EXPECT_EQ(Transactions("127.0.0.3", before3), (std::vector<std::vector<std::string>>{{"x@remote.test", "y@REMOTE.test"}}));
  EXPECT_EQ(Transactions("127.0.0.5", before5), (std::vector<std::vector<std::string>>{{"p@plain.test"}}));
  EXPECT_FALSE(std::filesystem::exists(spool[0]));
  EXPECT_FALSE(std::filesystem::exists(RetryPath(spool[0])));
  const std::vector<std::string> reports = Bounces();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadReport(reports[0]).text.find("The following recipient address is invalid."), std::string::npos);
  std::filesystem::remove(reports[0]);
}

// A scan puts the due copies of one message into batches of at most 50, never one recipient
// twice in a batch (a message that names a recipient twice still reaches it twice), and never
// copies of different messages or senders together. A batch goes out in one transaction per
// exchanger: domains whose exchangers are the same (twin.test and remote.test) share it.
TEST_F(SendTest, ScanBatchesTheCopiesOfOneMessage) {
  std::vector<std::string> first;
  for (int i = 0; i < 120; ++i) first.push_back("u" + std::to_string(i) + "@remote.test");
  first.push_back("twice@remote.test");
  first.push_back("TWICE@remote.test");
  first.push_back("p@plain.test");
  first.push_back("t@twin.test");
  std::map<std::string, std::string> messageOf;  // spool file -> message
  const std::vector<std::string> copies = QueueCopies("alice@example.test", first);
  for (const std::string& p : copies) messageOf[p] = "1";
  // The same text from another sender is another message.
  for (const std::string& p : QueueCopies("alice@example.test", {"u0@remote.test", "u1@remote.test"})) messageOf[p] = "2";
  --counter_;
  for (const std::string& p : QueueCopies("bob@example.test", {"u2@remote.test"})) messageOf[p] = "3";
  const size_t before3 = peers_->Messages("127.0.0.3").size(), before5 = peers_->Messages("127.0.0.5").size();
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  ASSERT_EQ(ScanOutgoingSpool(queue), 0);
  std::vector<SendBatch> batches;
  size_t files = 0;
  for (SendBatch b = queue.Get(0); !b.empty(); b = queue.Get(0)) {
    files += b.size();
    EXPECT_LE(b.size(), kMaxBatchRecipients);
    std::set<std::string> kinds;
    for (const RetryInfo& r : b) kinds.insert(messageOf[r.szPath]);
    EXPECT_EQ(kinds.size(), 1u) << "copies of different messages in one batch";
    batches.push_back(std::move(b));
  }
  EXPECT_EQ(files, messageOf.size());
  // The first message: 124 copies (3 or 4 batches, as the twice named recipient falls); the
  // second and third each one batch.
  EXPECT_GE(batches.size(), 5u);
  EXPECT_LE(batches.size(), 6u);
  for (SendBatch& b : batches) {
    EXPECT_TRUE(DeliverBatch(b));
    for (const RetryInfo& r : b) EXPECT_TRUE(RemoveInProgress(r.szPath));
  }
  std::map<std::string, int> received;
  size_t transactions = 0;
  for (const auto& t : Transactions("127.0.0.3", before3)) {
    ++transactions;
    EXPECT_EQ(std::set<std::string>(t.begin(), t.end()).size(), t.size()) << "a recipient twice in one transaction";
    for (const std::string& r : t) ++received[base::AsciiLower(r)];
    if (std::count(t.begin(), t.end(), "t@twin.test") != 0) {
      EXPECT_GT(t.size(), 1u) << "twin.test shares its exchanger with remote.test, so its transactions too";
    }
  }
  EXPECT_EQ(transactions, batches.size());
  for (int i = 0; i < 120; ++i) {
    const std::string r = "u" + std::to_string(i) + "@remote.test";
    EXPECT_EQ(received[r], i <= 2 ? 2 : 1) << r;
  }
  EXPECT_EQ(received["twice@remote.test"], 2);
  EXPECT_EQ(received["t@twin.test"], 1);
  EXPECT_EQ(Transactions("127.0.0.5", before5), (std::vector<std::vector<std::string>>{{"p@plain.test"}}));
  EXPECT_TRUE(SpoolFiles(GetOutgoingDirectory()).empty());
}

// Given somewhere to put them, a send thread keeps the recipients at the exchangers of its first
// domain and hands the files of other exchangers on, still in progress, a batch per exchanger.
// Domains that share exchangers fall back each to its own address, for its own recipients.
TEST_F(SendTest, CopiesForOtherExchangersGoToOtherSendThreads) {
  const size_t before3 = peers_->Messages("127.0.0.3").size(), before4 = peers_->Messages("127.0.0.4").size(),
               before5 = peers_->Messages("127.0.0.5").size();
  const std::vector<std::string> spool =
      QueueCopies("alice@example.test", {"r@remote.test", "p@plain.test", "t@twin.test", "a@downa.test", "b@downb.test"});
  SendBatch batch;
  for (const std::string& path : spool) {
    RetryInfo info;
    info.szPath = path;
    ASSERT_TRUE(CreateRetryInfo(info));
    AddInProgress(path);
    batch.push_back(info);
  }
  std::vector<SendBatch> others;
  EXPECT_TRUE(DeliverBatch(batch, nullptr, &others));
  EXPECT_EQ(Transactions("127.0.0.3", before3), (std::vector<std::vector<std::string>>{{"r@remote.test", "t@twin.test"}}));
  EXPECT_EQ(peers_->Messages("127.0.0.5").size(), before5) << "handed on, not sent";
  std::vector<std::string> kept, handed;
  for (const RetryInfo& r : batch) kept.push_back(r.szPath);
  EXPECT_EQ(kept, (std::vector<std::string>{spool[0], spool[2]}));
  ASSERT_EQ(others.size(), 2u);
  for (const SendBatch& other : others)
    for (const RetryInfo& r : other) {
      handed.push_back(r.szPath);
      EXPECT_TRUE(IsInProgress(r.szPath));
      EXPECT_TRUE(std::filesystem::exists(r.szPath));
    }
  std::vector<std::string> moved{spool[1], spool[3], spool[4]};
  std::sort(handed.begin(), handed.end());
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(handed, moved);

  for (SendBatch& other : others) {
    std::vector<SendBatch> more;
    EXPECT_TRUE(DeliverBatch(other, nullptr, &more));
    EXPECT_TRUE(more.empty());
    for (const RetryInfo& r : other) EXPECT_TRUE(RemoveInProgress(r.szPath));
  }
  for (const RetryInfo& r : batch) EXPECT_TRUE(RemoveInProgress(r.szPath));
  // downa.test and downb.test share their (dead) exchanger, then each goes to its own address.
  std::vector<std::vector<std::string>> at5 = Transactions("127.0.0.5", before5);
  std::sort(at5.begin(), at5.end());
  EXPECT_EQ(at5, (std::vector<std::vector<std::string>>{{"a@downa.test"}, {"p@plain.test"}}));
  EXPECT_EQ(Transactions("127.0.0.4", before4), (std::vector<std::vector<std::string>>{{"b@downb.test"}}));
  EXPECT_TRUE(SpoolFiles(GetOutgoingDirectory()).empty());
}

// A file naming recipients at domains with different exchangers (the router makes one per list
// transaction) keeps the recipients of its first exchangers; the others are split off into files
// of their own, one per set of exchangers, handed on in progress with the file's attempts, and
// marked served in it. When the new files cannot be made durable (the second rename fails: the
// first file is published already), none stays and this thread serves every recipient itself.
// Either way each recipient is reached once and nothing is left behind.
TEST_F(SendTest, AFileForSeveralExchangersIsSplitForOtherSendThreads) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the split cannot be committed" : "split");
    const std::string tag = failing ? "f" : "s";
    const std::string r = tag + "r@remote.test", p = tag + "p@plain.test", t = tag + "t@twin.test",
                      a = tag + "a@downa.test", b = tag + "b@downb.test";
    const size_t before3 = peers_->Messages("127.0.0.3").size(), before4 = peers_->Messages("127.0.0.4").size(),
                 before5 = peers_->Messages("127.0.0.5").size();
    const std::string spool =
        QueueCopies("alice@example.test", {r, p, t, a, b}, "Hello.\r\n", "list@example.test", /*together=*/true).front();
    RetryInfo info;
    info.szPath = spool;
    info.wAttempts = 3;
    ASSERT_TRUE(WriteRetryInfo(info));
    AddInProgress(spool);
    SendBatch batch{info};
    static std::atomic<int> renames;
    renames = 0;
    if (failing)
      base::AtomicFile::SetFaultHookForTesting([](base::AtomicFile::Step step, const std::string& target) {
        const bool spoolFile = IsSpoolFileName(target.substr(target.rfind('/') + 1));
        return step == base::AtomicFile::Step::Rename && spoolFile && ++renames == 2 ? EIO : 0;
      });
    std::vector<SendBatch> others;
    EXPECT_TRUE(DeliverBatch(batch, nullptr, &others));
    base::AtomicFile::SetFaultHookForTesting(nullptr);
    EXPECT_EQ(Transactions("127.0.0.3", before3), (std::vector<std::vector<std::string>>{{r, t}}));
    if (!failing) {
      EXPECT_EQ(peers_->Messages("127.0.0.5").size(), before5) << "handed on, not sent";
      EXPECT_FALSE(std::filesystem::exists(spool)) << "its own recipients sent, the others marked served";
      std::vector<std::vector<std::string>> handed;
      for (SendBatch& other : others) {
        ASSERT_EQ(other.size(), 1u);
        const RetryInfo split = other.front();
        EXPECT_TRUE(IsInProgress(split.szPath));
        EXPECT_EQ(split.wAttempts, 3);
        EXPECT_EQ(Record(split.szPath).wAttempts, 3);
        handed.push_back(Destinations(split.szPath));
        std::vector<SendBatch> more;
        EXPECT_TRUE(DeliverBatch(other, nullptr, &more));
        EXPECT_TRUE(more.empty());
        EXPECT_TRUE(RemoveInProgress(split.szPath));
      }
      std::sort(handed.begin(), handed.end());
      EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{a, b}, {p}}));
    } else {
      EXPECT_TRUE(others.empty());
      EXPECT_NE(LogText().find("Unable to write changes to"), std::string::npos);
    }
    EXPECT_TRUE(RemoveInProgress(spool));
    // downa.test and downb.test share their (dead) exchanger, then each goes to its own address.
    std::vector<std::vector<std::string>> at5 = Transactions("127.0.0.5", before5);
    std::sort(at5.begin(), at5.end());
    EXPECT_EQ(at5, (std::vector<std::vector<std::string>>{{a}, {p}}));
    EXPECT_EQ(Transactions("127.0.0.4", before4), (std::vector<std::vector<std::string>>{{b}}));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(GetOutgoingDirectory())) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // A domain whose lookup was not answered with exchangers (here: it does not exist) is not split
  // off: it is settled here at once, and no file is made for it.
  const size_t before3 = peers_->Messages("127.0.0.3").size();
  const std::string spool = QueueCopies("alice@example.test", {"k@remote.test", "g@gone.test"}, "Hello.\r\n",
                                        "list@example.test", /*together=*/true).front();
  RetryInfo info;
  info.szPath = spool;
  AddInProgress(spool);
  SendBatch batch{info};
  std::vector<SendBatch> others;
  EXPECT_TRUE(DeliverBatch(batch, nullptr, &others));
  EXPECT_TRUE(RemoveInProgress(spool));
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(Transactions("127.0.0.3", before3), (std::vector<std::vector<std::string>>{{"k@remote.test"}}));
  const std::vector<std::string> reports = Bounces();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadReport(reports[0]).text.find("Unable to find g@gone.test."), std::string::npos);
  std::filesystem::remove(reports[0]);
  EXPECT_TRUE(SpoolFiles(GetOutgoingDirectory()).empty());
}

// A send thread keeps its session for the next batch to the same exchanger (RSET between the
// transactions) and says QUIT when it closes it.
TEST_F(SendTest, ASendThreadKeepsItsSessionForTheNextBatch) {
  const size_t sessionsBefore = peers_->SessionLog("127.0.0.3").size();
  const size_t before3 = peers_->Messages("127.0.0.3").size();
  QueueCopies("alice@example.test", {"k1@remote.test", "k2@remote.test"});
  QueueCopies("alice@example.test", {"k3@remote.test"});
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  ASSERT_EQ(ScanOutgoingSpool(queue), 0);
  {
    SendConnection kept;
    for (SendBatch b = queue.Get(0); !b.empty(); b = queue.Get(0)) {
      EXPECT_TRUE(DeliverBatch(b, &kept));
      EXPECT_TRUE(kept.client && kept.client->IsConnected());
      for (const RetryInfo& r : b) EXPECT_TRUE(RemoveInProgress(r.szPath));
    }
    kept.Close();
    EXPECT_FALSE(kept.client);
  }
  EXPECT_EQ(Transactions("127.0.0.3", before3).size(), 2u);
  // The lines of the sessions that began after sessionsBefore (an earlier session's QUIT may still
  // come in between: the peer logs as it reads).
  auto sessions = [&] {
    std::vector<std::string> log = peers_->SessionLog("127.0.0.3");
    std::map<std::string, std::vector<std::string>> by;
    for (size_t i = sessionsBefore; i < log.size(); ++i) {
      const std::string session = log[i].substr(0, log[i].find(' '));
      const std::string event = log[i].substr(log[i].find(' ') + 1);
      if (event == "connect" || by.count(session) != 0) by[session].push_back(event);
    }
    return by;
  };
  // The peer logs as it reads: the QUIT may come a moment after.
  EXPECT_TRUE(testing::Eventually([&] {
    auto by = sessions();
    return !by.empty() && by.begin()->second.back() == "QUIT";
  }, std::chrono::seconds(10)));
  auto by = sessions();
  ASSERT_EQ(by.size(), 1u) << "one session for both batches";
  EXPECT_EQ(by.begin()->second, (std::vector<std::string>{"connect", "RSET", "QUIT"}));
}

// The first record of a spool file is written without waiting for the disk: a crash may leave
// it empty, and such a record counts as none (the file is queued, the record made again) instead
// of stopping the delivery of the whole spool.
TEST_F(SendTest, AFirstRecordLeftEmptyByACrashCountsAsNone) {
  std::string spool = Queue("alice@example.test", "bob@remote.test");
  testing::WriteFile(RetryPath(spool), "");
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  RetryInfo record = ScanOne(queue);
  EXPECT_EQ(record.szPath, spool);
  EXPECT_EQ(record.wAttempts, 0);
  EXPECT_EQ(testing::ReadFile(RetryPath(spool)).size(), 272u);
  EXPECT_TRUE(RemoveInProgress(spool));
}

// Records this system cannot have written: each is moved to the undeliverable folder (its bytes
// kept, a log line naming it), the scan goes on, and the message goes out as a new one.
TEST_F(SendTest, DamagedRecordsAreSetAsideAndTheirMessagesTriedAsNew) {
  std::mt19937 random(41);
  std::string noise(kRetryInfoSize, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  auto record = [](uint16_t attempts, uint64_t next) {
    RetryInfo info;
    info.szPath = "/x";
    info.wAttempts = attempts;
    info.ftNextAttempt = next;
    return SerializeRetryInfo(info);
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ten bytes", "0123456789"},
      {"random bytes", noise},
      {"a next attempt without an attempt", record(0, CurrentFileTime() + kFileTimeHour)},
      {"a next attempt a hundred days off", record(3, CurrentFileTime() + 2400 * kFileTimeHour)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = peers_->Messages("127.0.0.3").size();
    std::string spool = Queue("alice@example.test", "bob@remote.test");
    testing::WriteFile(RetryPath(spool), c.bytes);
    // Another message behind it in the same scan is not held up.
    std::string other = Queue("alice@example.test", "carol@remote.test");
    EXPECT_EQ(Attempt(), 2);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(peers_->Messages("127.0.0.3").size(), before + 2);
    const std::string aside = GetSpoolDirectory("undeliverable") + std::filesystem::path(RetryPath(spool)).filename().string();
    EXPECT_EQ(testing::ReadFile(aside), c.bytes);
    EXPECT_NE(LogText().find("Unable to read info file " + RetryPath(spool)), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("moved to " + aside), std::string::npos);
  }
}

// The count of attempts stops at its largest value: a record at 0xFFFF does not start over at 0
// but has its message returned after the next failure.
TEST_F(SendTest, TheCountOfAttemptsDoesNotStartOver) {
  std::string spool = Queue("alice@example.test", "x@dead.test");
  RetryInfo info;
  info.szPath = spool;
  info.wAttempts = 0xFFFF;
  ASSERT_TRUE(WriteRetryInfo(info));
  ASSERT_EQ(Attempt(), 1);
  EXPECT_FALSE(std::filesystem::exists(spool));
  std::vector<std::string> bounces = Bounces();
  ASSERT_EQ(bounces.size(), 1u);
  EXPECT_NE(ReadReport(bounces[0]).text.find("after 72 attempts"), std::string::npos);
}

// A record left without its spool file (a kill between the two removals) is removed by a scan
// once a minute old; a younger one may be a new file's, published a moment later.
TEST_F(SendTest, RecordsLeftWithoutTheirSpoolFileAreRemoved) {
  const std::string old = GetOutgoingDirectory() + NewSpoolFileName() + kRetrySuffix;
  const std::string young = GetOutgoingDirectory() + NewSpoolFileName() + kRetrySuffix;
  RetryInfo info;
  testing::WriteFile(old, SerializeRetryInfo(info));
  testing::WriteFile(young, SerializeRetryInfo(info));
  const struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_EQ(Attempt(), 0);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_NE(LogText().find("Removed info file " + old), std::string::npos) << LogText();
}

// No descriptor to be had for a moment: the scan says so once and ends, the send manager goes
// on, and the next scan finds the file.
TEST_F(SendTest, ALackOfDescriptorsPassesAndTheNextScanGoesOn) {
  std::string spool = Queue("alice@example.test", "bob@remote.test");
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  Log("Descriptors run short from here on.");  // the log file is open before they do
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // Every descriptor number below the lowered limit taken.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit low{static_cast<rlim_t>(highest + 1), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<base::UniqueFd> filler;
    for (base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd; fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC)))
      filler.push_back(std::move(fd));
    const int first = ScanOutgoingSpool(queue);
    const int second = ScanOutgoingSpool(queue);
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(queue.Get(0).empty());
  }
  const std::string line = "Unable to find first file in Spoolpath using " + GetOutgoingDirectory() + ".  Error 24";
  const std::string log = LogText();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
  RetryInfo record = ScanOne(queue);
  EXPECT_EQ(record.szPath, spool);
  EXPECT_TRUE(RemoveInProgress(spool));
}

TEST(SendQueue, HoldsSixtyAndWaitsForRecords) {
  CSendQueue queue;
  ASSERT_TRUE(queue.Create(60));
  for (int i = 0; i < 60; ++i) {
    RetryInfo r;
    r.szPath = "/spool/" + std::to_string(i);
    ASSERT_TRUE(queue.Put(r));
  }
  RetryInfo extra;
  extra.szPath = "/spool/60";
  EXPECT_FALSE(queue.Put(extra));
  auto front = [&queue] {
    SendBatch b = queue.Get(0);
    return b.size() == 1 ? b.front().szPath : std::string("(no batch of one)");
  };
  EXPECT_EQ(front(), "/spool/0");
  EXPECT_TRUE(queue.Put(extra));
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(front(), "/spool/" + std::to_string(i));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.Get(100).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(RetryRecord, LayoutRoundTripAndLongPaths) {
  RetryInfo info;
  info.szPath = "/var/spool/merrowtide/outgoing/SMT0123456789ABCDEF.TMP";
  info.wAttempts = 0x0102;
  info.wPadding = 0x0304;
  info.ftNextAttempt = 0x0102030405060708ull;
  std::string bytes = SerializeRetryInfo(info);
  ASSERT_EQ(bytes.size(), 272u);
  EXPECT_EQ(bytes.substr(260, 12), std::string("\x02\x01\x04\x03\x08\x07\x06\x05\x04\x03\x02\x01", 12));
  RetryInfo back;
  ASSERT_TRUE(ParseRetryInfo(bytes, &back));
  EXPECT_EQ(back.wAttempts, info.wAttempts);
  EXPECT_EQ(back.wPadding, info.wPadding);
  EXPECT_EQ(back.ftNextAttempt, info.ftNextAttempt);
  EXPECT_FALSE(ParseRetryInfo(bytes.substr(0, 271), &back));
  // A path that does not fit keeps its file name only, still NUL-terminated.
  info.szPath = "/" + std::string(300, 'd') + "/SMT0123456789ABCDEF.TMP";
  bytes = SerializeRetryInfo(info);
  EXPECT_EQ(std::string(bytes.c_str()), "SMT0123456789ABCDEF.TMP");
  EXPECT_TRUE(IsRetryFileName("SMT0123456789ABCDEF.TMP.INF"));
  EXPECT_FALSE(IsRetryFileName("SMT0123456789ABCDEF.TMP.inf"));
  EXPECT_FALSE(IsRetryFileName("/a.INF/SMT0123456789ABCDEF.TMP"));
}

}  // namespace
}  // namespace merrowtide::mail
