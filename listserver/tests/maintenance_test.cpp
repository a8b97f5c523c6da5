// The maintenance thread's work on a real database: archive files written to the storage folder
// (and a list name that tries to leave it), confirmation expiry at an hour change, and
// subscription probes sent to aiosmtpd with the returns read from dovecot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "listserver/confirm_store.h"
#include "listserver/maintenance.h"
#include "listserver/tests/control_test_support.h"
#include "testing/dovecot.h"

namespace {

namespace lt = merrowtide::listserver::test;
namespace fs = std::filesystem;
using merrowtide::testing::DovecotServer;

TEST(MaintenanceScheduleTest, ArchivesEveryHHourChangesAndTheFirstWakeIsAChange) {
  struct Case {
    DWORD maintWait;
    int hours;
  };
  const Case cases[] = {{0, 1}, {3600000, 1}, {5400000, 1}, {7200000, 2}, {86400000, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maintWait);
    MaintenanceSchedule schedule(c.maintWait);
    EXPECT_EQ(schedule.ArchiveHours(), c.hours);
    int changes = 0, archives = 0, firstArchive = 0;
    // Three wakes in each hour for 48 hours: only the first of each hour is a change.
    for (int h = 0; h < 48; ++h)
      for (int wake = 0; wake < 3; ++wake) {
        const MaintenanceSchedule::Due due = schedule.OnWake(h % 24);
        if (wake > 0) {
          EXPECT_FALSE(due.hourChanged);
        }
        changes += due.hourChanged ? 1 : 0;
        if (due.archive && ++archives == 1) firstArchive = changes;
        EXPECT_TRUE(!due.archive || due.hourChanged);
      }
    EXPECT_EQ(changes, 48);
    EXPECT_EQ(archives, 48 / c.hours);
    EXPECT_EQ(firstArchive, c.hours);
  }
}

TEST(ProbeTagTest, ParsesEachParenthesisInTurn) {
  struct Case {
    const char* text;
    bool found;
    const char* address;
    long id;
    const char* token;
  };
  const Case cases[] = {
      {"no tag here", false, "", 0, ""},
      {"(a@x:5:tok", false, "", 0, ""},
      {"(a@x) :5:tok)", false, "", 0, ""},                    // the ':' lies after the ')'
      {"(a@x:5)", false, "", 0, ""},                          // no token: not a tag of ours
      {"(a@x:5:tok)", true, "a@x", 5, "tok"},
      {"Returned mail (failure): probe ( a@x : -7:tok)", true, " a@x ", -7, "tok"},
      {"(a@x::tok) (b@y:12:t2)", true, "b@y", 12, "t2"},      // no digits: the next "(" is tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address, token;
    long id = 0;
    ASSERT_EQ(ParseProbeTag(c.text, address, &id, token) != FALSE, c.found);
    if (!c.found) continue;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(token, c.token);
  }
}

class MaintenanceTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    // The storage folder of this test alone (the log stays where the fixture put it).
    ASSERT_TRUE(g_Settings.SetSMTPLocalStorage(store_.path()));
  }
  void TearDown() override {
    if (!storage_.empty()) (void)g_Settings.SetSMTPLocalStorage(storage_);
    EngineFixture::TearDown();
  }
  int32_t Store(int32_t areaId, const std::string& subject, const std::string& date) {
    CMessageRecord m(&g_DatabaseManager, std::string_view("From: ann@example.org\nTo: alpha@lists.test\nSubject: " +
                                                          subject + "\nDate: " + date + "\n\nline one\nline two\n"));
    m.m_AreaId = areaId;
    EXPECT_TRUE(m.Add());
    return m.m_MessageId;
  }
  std::string StoredCrLf(int32_t areaId, int32_t id) {
    CMessageRecord m(&g_DatabaseManager);
    EXPECT_TRUE(m.Get(areaId, id));
    std::string text = m.GetMessage();
    ConvertToCrLf(text);
    return text;
  }
  merrowtide::testing::TempDir store_{"maintenance-storage"};
  std::string Store() const { return store_.path(); }

  bool Exists(int32_t areaId, int32_t id) {
    CMessageRecord m(&g_DatabaseManager);
    return m.Get(areaId, id);
  }
  int LogLinesWith(const std::string& text, size_t from = 0) {
    int n = 0;
    for (const std::string& line : LogTexts(from)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

constexpr char kOld[] = "Mon, 05 Jan 2015 10:20:30 GMT";

TEST_F(MaintenanceTest, ArchiveFileHoldsOldMessagesWithCrLfAndKeepsTheNewestAndWelcome) {
  AddList("alpha");
  const int32_t area = List("alpha").m_AreaId;
  const int32_t welcome = Store(area, "welcome", kOld);
  const int32_t a = Store(area, "a", kOld);
  const int32_t b = Store(area, "b", kOld);
  const int32_t newestOld = Store(area, "c", kOld);
  const int32_t fresh = Store(area, "fresh", GetCurrentDateString());
  ASSERT_TRUE(g_DatabaseManager.AddArea("alpha[Moderator]"));
  CAreaRecord moderator(&g_DatabaseManager);
  ASSERT_TRUE(moderator.Get("alpha[Moderator]"));
  const int32_t held = Store(moderator.m_AreaId, "held", kOld);
  UpdateList("alpha", [&](CListRecord& l) {
    l.m_PThresh = 10;
    l.m_WelId = welcome;
  });
  const std::string expected = StoredCrLf(area, a) + StoredCrLf(area, b);
  const std::string expectedHeld = StoredCrLf(moderator.m_AreaId, held);
  EXPECT_NE(expected.find("Subject: a\r\n"), std::string::npos);
  EXPECT_EQ(expected.find("\r\r"), std::string::npos);

  const size_t logFrom = LogTexts().size();
  ArchiveOldMessages();
  EXPECT_EQ(merrowtide::testing::ReadFile(Store() + "/alpha.arc"), expected);
  EXPECT_EQ(merrowtide::testing::ReadFile(Store() + "/alpha[Moderator].arc"), expectedHeld);
  EXPECT_FALSE(Exists(area, a));
  EXPECT_FALSE(Exists(area, b));
  EXPECT_FALSE(Exists(moderator.m_AreaId, held));
  for (int32_t kept : {welcome, newestOld, fresh}) EXPECT_TRUE(Exists(area, kept)) << kept;
  EXPECT_EQ(LogLinesWith("Archived 3 messages older than 10 day(s) from list alpha", logFrom), 1);

  // A second run appends, and only what became archivable since.
  const int32_t d = Store(area, "d", kOld);
  const std::string more = StoredCrLf(area, newestOld);
  ArchiveOldMessages();
  EXPECT_EQ(merrowtide::testing::ReadFile(Store() + "/alpha.arc"), expected + more);
  EXPECT_FALSE(Exists(area, newestOld));
  EXPECT_TRUE(Exists(area, d));
  EXPECT_EQ(LogLinesWith("Archived 1 messages older than 10 day(s) from list alpha", logFrom), 1);
}

TEST_F(MaintenanceTest, ArchiveSkipsListsWithoutAgeAndKeepsMessagesWhenTheFileCannotBeOpened) {
  AddList("zero");
  AddList("blocked");
  UpdateList("zero", [](CListRecord& l) { l.m_PThresh = 0; });
  UpdateList("blocked", [](CListRecord& l) { l.m_PThresh = 5; });
  const int32_t zeroArea = List("zero").m_AreaId;
  const int32_t blockedArea = List("blocked").m_AreaId;
  const int32_t z1 = Store(zeroArea, "z1", kOld), z2 = Store(zeroArea, "z2", kOld);
  const int32_t b1 = Store(blockedArea, "b1", kOld);
  (void)Store(blockedArea, "b2", kOld);
  fs::create_directory(Store() + "/blocked.arc");  // a folder in the file's place
  const size_t logFrom = LogTexts().size();
  ArchiveOldMessages();
  EXPECT_TRUE(Exists(zeroArea, z1) && Exists(zeroArea, z2));
  EXPECT_FALSE(fs::exists(Store() + "/zero.arc"));
  EXPECT_TRUE(Exists(blockedArea, b1));
  EXPECT_EQ(LogLinesWith("Unable to open archive file " + Store() + "/blocked.arc.  Error", logFrom), 1);
  EXPECT_EQ(LogLinesWith("from list zero", logFrom), 0);
  EXPECT_EQ(LogLinesWith("from list blocked", logFrom), 0);
}

// Files of this process may grow to at most `bytes` while it lives (SIGXFSZ ignored, so a write
// past the limit fails with EFBIG instead of ending the process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &old_);
    (void)::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(MaintenanceTest, AFailedWriteLeavesNoPartOfTheEntryAndTheMessagesInTheDatabase) {
  AddList("alpha");
  UpdateList("alpha", [](CListRecord& l) { l.m_PThresh = 10; });
  const int32_t area = List("alpha").m_AreaId;
  const int32_t a = Store(area, "a", kOld), b = Store(area, "b", kOld);
  (void)Store(area, "newest old", kOld);
  const std::string earlier = "an earlier run's entry\r\n";
  merrowtide::testing::WriteFile(Store() + "/alpha.arc", earlier);
  std::vector<int32_t> ids{a, b};
  int count = 0;
  BOOL written = TRUE;
  {
    // Room for part of the first entry only: the write comes up short, then fails.
    FileSizeLimit limit(earlier.size() + 20);
    ASSERT_TRUE(limit.ok());
    written = ArchiveMessages(ids, "alpha", area, &count);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(merrowtide::testing::ReadFile(Store() + "/alpha.arc"), earlier);
  EXPECT_TRUE(Exists(area, a) && Exists(area, b));

  // The next run writes the entries whole.
  const std::string entries = StoredCrLf(area, a) + StoredCrLf(area, b);
  ArchiveOldMessages();
  EXPECT_EQ(merrowtide::testing::ReadFile(Store() + "/alpha.arc"), earlier + entries);
  EXPECT_FALSE(Exists(area, a) || Exists(area, b));
}

TEST_F(MaintenanceTest, AHostileListNameNeverLeavesTheStorageFolder) {
  for (const char* bad : {"../escape", "a/b", "..", ".hidden", "x\\y", "line\nend", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ArchivePath(bad), "");
  }
  EXPECT_EQ(ArchivePath("alpha[Moderator]"), Store() + "/alpha[Moderator].arc");

  // "../<storage folder's name>-escape" would land next to the storage folder.
  const fs::path storage(Store());
  const std::string hostile = "../" + storage.filename().string() + "-escape";
  const fs::path escaped = storage.parent_path() / (storage.filename().string() + "-escape.arc");
  AddList("plain");
  UpdateList("plain", [&](CListRecord& l) {
    l.m_Name = hostile;
    l.m_PThresh = 3;
  });
  const int32_t area = List(hostile.c_str()).m_AreaId;
  const int32_t m1 = Store(area, "m1", kOld);
  (void)Store(area, "m2", kOld);
  const size_t logFrom = LogTexts().size();
  ArchiveOldMessages();
  EXPECT_TRUE(Exists(area, m1));
  EXPECT_FALSE(fs::exists(escaped)) << escaped;
  EXPECT_EQ(LogLinesWith("the name is not usable as a file name", logFrom), 1);
}

int64_t g_fakeNow = 0;
int64_t FakeNow() { return g_fakeNow; }

TEST_F(MaintenanceTest, AnHourChangeExpiresOldConfirmationsAndKeepsFreshOnes) {
  ASSERT_TRUE(g_Settings.SetConfirmationHours(48));
  CConfirmationStore::SetClockForTesting(FakeNow);
  const int64_t now = 2000000000;
  g_fakeNow = now - 48 * 3600 - 1;
  const std::string old = g_ConfirmationStore.Add("old@example.org", "alpha", 1);
  g_fakeNow = now - 48 * 3600;
  const std::string edge = g_ConfirmationStore.Add("edge@example.org", "alpha", 1);
  g_fakeNow = now - 60;
  const std::string fresh = g_ConfirmationStore.Add("fresh@example.org", "alpha", 0);
  g_fakeNow = now;
  RunHourlyMaintenance(false, runtime_);
  std::string list;
  DWORD action = 9;
  EXPECT_FALSE(g_ConfirmationStore.Lookup("old@example.org", old.c_str(), list, action));
  EXPECT_TRUE(g_ConfirmationStore.Lookup("edge@example.org", edge.c_str(), list, action));
  EXPECT_TRUE(g_ConfirmationStore.Lookup("fresh@example.org", fresh.c_str(), list, action));
  EXPECT_EQ(action, 0u);
  // And the file says the same to a fresh store.
  CConfirmationStore reloaded;
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(reloaded.GetCount(), 2u);
  g_ConfirmationStore.Remove(edge.c_str());
  g_ConfirmationStore.Remove(fresh.c_str());
  CConfirmationStore::SetClockForTesting(nullptr);
}

// How many messages the probe mailbox holds, as Python's poplib sees it.
int ProbeMailboxCount(const DovecotServer& dovecot) {
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(
      {"/usr/bin/python3", "-c",
       "import poplib, sys\n"
       "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
       "p.user('box'); p.pass_('secret'); print(p.stat()[0]); p.quit()\n",
       std::to_string(dovecot.Port())},
      {}, true);
  if (!run.started || run.exitCode != 0) {
    ADD_FAILURE() << run.output << run.error;
    return -1;
  }
  return std::stoi(run.output);
}

class ProbeTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
    MaintenanceTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(members_.Start({"rcpt:dead@example.org:550 No such user here"}, &error)) << error;
    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    ASSERT_TRUE(g_Settings.SetProbeEmailAddress("probe"));
    ASSERT_TRUE(g_Settings.SetProbePopName(" box "));
    ASSERT_TRUE(g_Settings.SetProbePassword(DovecotServer::kPassword));
  }
  void StartDovecot(const std::vector<std::string>& messages) {
    {
      fs::permissions(mailRoot_.path(), fs::perms(0755));
      merrowtide::testing::ScopedEnv tmp("TMPDIR", mailRoot_.path());
      dovecot_ = std::make_unique<DovecotServer>();
    }
    std::string error;
    ASSERT_TRUE(dovecot_->Start(messages, &error)) << error;
    ASSERT_TRUE(g_Settings.SetPOP3Server(dovecot_->Server()));
  }

  merrowtide::testing::SmtpSink members_;
  merrowtide::testing::TempDir mailRoot_{"probe-mailbox"};
  std::unique_ptr<DovecotServer> dovecot_;
};

TEST_F(ProbeTest, ARefusedOrReturnedProbeRemovesItsMemberAndAForgedReturnRemovesNobody) {
  AddList("alpha");
  AddList("quiet");  // does not probe
  AddList("later");  // probes, but is not due yet
  const int64_t now = CTime::GetCurrentTime().GetTime();
  UpdateList("alpha", [&](CListRecord& l) {
    l.m_Probing = true;
    l.m_ProbeFreq = 30;
    l.m_ProbeSent = CTime(now - 31 * 86400);
  });
  UpdateList("later", [&](CListRecord& l) {
    l.m_Probing = true;
    l.m_ProbeFreq = 30;
    l.m_ProbeSent = CTime(now - 29 * 86400);
  });
  for (const char* m : {"good@example.org", "dead@example.org", "victim@example.org"}) Subscribe(m, "alpha");
  Subscribe("victim@example.org", "quiet");
  Subscribe("late@example.org", "later");
  const long alpha = List("alpha").m_AreaId;
  const long quiet = List("quiet").m_AreaId;
  const std::string goodTag = MakeProbeTag("good@example.org", alpha);
  const std::string victimTag = MakeProbeTag("victim@example.org", alpha);
  ASSERT_FALSE(goodTag.empty());
  const std::string id = std::to_string(alpha);
  const std::string probeBox = "probe@lists.test";

  StartDovecot({
      // A bounce that quotes the probe: the Subject's tag comes after another parenthesis.
      "From: MAILER-DAEMON@example.org\nTo: " + probeBox +
          "\nSubject: Returned mail (failure): Subscription probe for list alpha " + goodTag +
          "\n\nThe message could not be delivered.\n",
      // Forgeries: no token, a made-up token, a token of another member, and a good tag of a
      // list that does not probe.
      "From: evil@example.org\nTo: " + probeBox + " (victim@example.org:" + id +
          ")\nSubject: (victim@example.org:" + id + ":00000000000000000000000000000000)\n\n(victim@example.org:" +
          id + ":" + goodTag.substr(goodTag.rfind(':') + 1) + "\n(victim@example.org:" + id + ":" +
          goodTag.substr(goodTag.rfind(':') + 1, 32) + ")\n" + MakeProbeTag("victim@example.org", quiet) + "\n",
      // Too big to read: deleted unread.
      "From: big@example.org\nTo: " + probeBox + "\nSubject: big\n\n" + std::string(1100000, 'x') + "\n" +
          victimTag + "\n",
  });

  const size_t logFrom = LogTexts().size();
  RunSubscriptionProbes(runtime_);

  EXPECT_FALSE(Subscription("dead@example.org", "alpha").has_value());  // refused at RCPT
  EXPECT_FALSE(Subscription("good@example.org", "alpha").has_value());  // its probe came back
  EXPECT_TRUE(Subscription("victim@example.org", "alpha").has_value());
  EXPECT_TRUE(Subscription("victim@example.org", "quiet").has_value());
  EXPECT_TRUE(Subscription("late@example.org", "later").has_value());
  EXPECT_EQ(LogLinesWith("Removed subscriber dead@example.org from list alpha due to message probe.", logFrom), 1);
  EXPECT_EQ(LogLinesWith("Removed subscriber good@example.org from list alpha due to message probe.", logFrom), 1);
  EXPECT_EQ(LogLinesWith("Removed subscriber victim", logFrom), 0);
  EXPECT_EQ(LogLinesWith("Received message from", logFrom), 2);  // the big one is not read
  EXPECT_EQ(ProbeMailboxCount(*dovecot_), 0);
  EXPECT_GE(List("alpha").m_ProbeSent.GetTime(), now);
  EXPECT_LT(List("later").m_ProbeSent.GetTime(), now - 28 * 86400);

  // What the members' servers received, as Python's email package reads it.
  const std::vector<lt::ParsedReply> probes = lt::ParseReplies(members_, 1, members_.MessageCount());
  ASSERT_EQ(probes.size(), 2u);
  const char* to[] = {"good@example.org", "victim@example.org"};
  const std::string tags[] = {goodTag, victimTag};
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(to[i]);
    const lt::ParsedReply& p = probes[i];
    EXPECT_EQ(p.Field("To"), to[i]);
    EXPECT_EQ(p.Field("From"), probeBox + " " + tags[i]);
    EXPECT_EQ(p.Field("Subject"), "Subscription probe for list alpha " + tags[i]);
    EXPECT_EQ(p.Field("Precedence"), "bulk");
    EXPECT_EQ(p.Field("X-Loop"), lt::kControlAddress);
    EXPECT_EQ(p.body.rfind("Subscription probe for list alpha " + tags[i] + "\n", 0), 0u) << p.body;
    EXPECT_GT(p.body.size(), p.Field("Subject").size() + 10);  // the probe text follows
    EXPECT_EQ(p.defects, 0);
    ASSERT_EQ(p.envelope.size(), 2u);
    EXPECT_EQ(p.envelope[0], probeBox);
    EXPECT_EQ(p.envelope[1], to[i]);
  }
  // The key is private to the server.
  struct stat st {};
  ASSERT_EQ(::stat((Store() + "/Probe.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProbeTest, NoListProbingLeavesTheMailboxUnopened) {
  AddList("alpha");
  Subscribe("victim@example.org", "alpha");
  StartDovecot({"From: x@example.org\nTo: probe@lists.test\nSubject: hi\n\n" +
                MakeProbeTag("victim@example.org", List("alpha").m_AreaId) + "\n"});
  RunSubscriptionProbes(runtime_);
  EXPECT_EQ(ProbeMailboxCount(*dovecot_), 1);
  EXPECT_TRUE(Subscription("victim@example.org", "alpha").has_value());
  EXPECT_EQ(members_.MessageCount(), 0);
}

}  // namespace

namespace {

TEST_F(ProbeTest, WithoutAProbeAddressNoProbeGoesOutAndNobodyIsRemoved) {
  AddList("alpha");
  UpdateList("alpha", [](CListRecord& l) {
    l.m_Probing = true;
    l.m_ProbeFreq = 0;
  });
  Subscribe("dead@example.org", "alpha");
  ASSERT_TRUE(g_Settings.SetProbeEmailAddress(" "));
  const size_t logFrom = LogTexts().size();
  RunSubscriptionProbes(runtime_);
  EXPECT_TRUE(Subscription("dead@example.org", "alpha").has_value());
  EXPECT_EQ(members_.MessageCount(), 0);
  EXPECT_EQ(LogLinesWith("Subscription probes are not sent: no probe address is set", logFrom), 1);
}

}  // namespace
