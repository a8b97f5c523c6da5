// The list send processor against a real database and a real SMTP peer (aiosmtpd, answering
// 4xx/5xx/421 on cue): postings stored in a list's area as the POP processor stores them, fanned
// out in batches or per member with the list's header rewriting, and every message read back by
// Python's email package. Faults in the middle of a fan-out (421, a dropped connection, no
// server, kill -9 of merrowtide) must leave every member with the posting exactly once, but for
// the one batch in flight at a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "listserver/digest.h"
#include "listserver/fan_out.h"
#include "listserver/send_processor.h"
#include "listserver/tests/control_test_support.h"
#include "listserver/tests/member_server.h"
#include "platform/base/ascii.h"
#include "testing/child_process.h"
#include "testing/dovecot.h"

namespace {

namespace lt = merrowtide::listserver::test;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::Eventually;
using namespace std::chrono_literals;

constexpr char kErrorsTo[] = "owner-errors@lists.test";

using lt::Delivered;
using lt::MemberServer;

std::string Member(int n) { return "member" + std::to_string(n) + "@example.org"; }

class SendProcessorTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    lt::EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(members_.Start(&error)) << error;
    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    ASSERT_TRUE(g_Settings.SetMessagesToList(1));
    ASSERT_TRUE(g_Settings.SetMessagesFromList(0));
    ASSERT_TRUE(g_Settings.SetReplyToList(0));
    std::filesystem::remove_all(storage_ + "/SendProgress");
    AddList("team");
    UpdateList("team", [](CListRecord& l) { l.m_ErrorsTo = kErrorsTo; });
    SetListTexts("Team header\n", "Team footer\n");
  }

  void SetListTexts(const std::string& header, const std::string& footer) {
    const CListRecord list = List("team");
    for (auto [id, text] : {std::pair{list.m_HeadId, header}, std::pair{list.m_FootId, footer}}) {
      CMessageRecord message(&g_DatabaseManager);
      ASSERT_TRUE(message.Get(list.m_AreaId, id));
      message.m_Message.body = text;
      ASSERT_TRUE(message.Update());
    }
  }
  // Members 1..n, each with repro on.
  void AddMembers(int first, int last) {
    for (int n = first; n <= last; ++n) Subscribe(Member(n).c_str(), "team");
  }
  void SetMember(const std::string& address, const std::function<void(CSubscriberRecord&)>& change) {
    CSubscriberRecord sub(&g_DatabaseManager);
    ASSERT_TRUE(sub.Get(address.c_str(), "team"));
    change(sub);
    CSubscriberRecord fresh(&g_DatabaseManager);
    ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
    ASSERT_TRUE(fresh.BeginEdit());
    fresh = sub;
    ASSERT_TRUE(fresh.EndEdit());
  }
  // A posting stored in the list's area as the POP processor stores it; its id.
  int32_t Post(const std::string& text) {
    CMessageRecord message(&g_DatabaseManager, text.c_str());
    message.m_AreaId = List("team").m_AreaId;
    EXPECT_TRUE(message.Add());
    return message.m_MessageId;
  }
  static std::string Posting(const std::string& from, const std::string& subject, const std::string& extra = "") {
    return "From: " + from + "\nTo: team@lists.test\nSubject: " + subject + "\n" + extra +
           "Date: Mon, 05 Jan 2026 10:20:30 GMT\n\nHello members.\n";
  }
  // One send step of the thread for the list, with the marks written back as a pass does.
  void SendPass() {
    CListRecord list = List("team");
    SendNewMessages(list, runtime_);
    CListRecord fresh = List("team");
    fresh.m_Lhmp = list.m_Lhmp;
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(fresh));
  }
  size_t LogLines() { return LogTexts().size(); }
  bool Logged(size_t from, const std::string& text) {
    std::vector<std::string> lines = LogTexts(from);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  MemberServer members_;
};

TEST_F(SendProcessorTest, OnePostingReaches120MembersInBatchesOf50WithTheListHeader) {
  AddMembers(1, 120);
  const int32_t id = Post(Posting("Ann Poster <ann@example.org>", "News",
                                  "Errors-To: ann-errors@example.org\nReturn-Receipt-To: ann@example.org\n"
                                  "Sender: ann@example.org\nReturn-Path: <ann@example.org>\n"
                                  "Precedence: list\nX-Loop: elsewhere@example.net\n"));
  const size_t logFrom = LogLines();
  SendPass();

  const std::vector<Delivered> got = members_.Read();
  ASSERT_EQ(got.size(), 3u);
  std::vector<size_t> sizes;
  std::set<std::string> reached;
  for (const Delivered& d : got) {
    sizes.push_back(d.recipients.size());
    reached.insert(d.recipients.begin(), d.recipients.end());
    EXPECT_EQ(d.envelopeSender, "team@lists.test");
    EXPECT_EQ(d.One("To"), "team@lists.test");
    EXPECT_EQ(d.One("From"), "Ann Poster <ann@example.org>");
    EXPECT_EQ(d.One("Reply-To"), "ann@example.org");
    EXPECT_EQ(d.One("Sender"), kErrorsTo);
    EXPECT_EQ(d.One("Return-Path"), kErrorsTo);
    EXPECT_EQ(d.All("Precedence"), (std::vector<std::string>{"list", "bulk"}));
    EXPECT_EQ(d.All("X-Loop"), (std::vector<std::string>{"elsewhere@example.net", "control@lists.test"}));
    EXPECT_TRUE(d.All("Errors-To").empty());
    EXPECT_TRUE(d.All("Return-Receipt-To").empty());
    EXPECT_EQ(d.One("Subject"), "News");
    EXPECT_EQ(d.body, "Team header\n\nHello members.\n\nTeam footer\n");
    EXPECT_EQ(d.defects, 0);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(reached.size(), 120u);
  EXPECT_EQ(List("team").m_Lhmp, id);
  EXPECT_TRUE(Logged(logFrom, "Sent message from ann@example.org from list team to subscribers.")) << Log();

  // The next pass finds nothing new.
  SendPass();
  EXPECT_EQ(members_.Count(), 3);
}

TEST_F(SendProcessorTest, PersonalCopiesAndTheListAsAuthor) {
  AddMembers(1, 3);
  Subscribe("Poster%UserSettings.Ack%@Example.org", "team");
  SetMember("Poster%UserSettings.Ack%@Example.org", [](CSubscriberRecord& s) { s.m_Repro = false; });
  SetMember(Member(2), [](CSubscriberRecord& s) { s.m_NoMail = true; });
  SetMember(Member(3), [](CSubscriberRecord& s) { s.m_Digest = true; });

  struct Case {
    const char* name;
    uint32_t toList;
    uint32_t fromList;
    uint32_t replyToList;
    const char* footer;
  };
  const std::vector<Case> cases = {
      {"to the sender", 0, 1, 1, "Bye\n"},
      {"member variables", 1, 0, 0, "Digest: %usersettings.digest% for %RecipientName% from %sendername%\n"},
  };
  // A sender address holding a variable name stays as it is: values are not expanded again.
  const std::string poster = "poster%usersettings.ack%@example.org";
  int seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_Settings.SetMessagesToList(c.toList));
    ASSERT_TRUE(g_Settings.SetMessagesFromList(c.fromList));
    ASSERT_TRUE(g_Settings.SetReplyToList(c.replyToList));
    SetListTexts("", c.footer);
    (void)Post(Posting(poster, c.name));
    SendPass();
    std::vector<Delivered> got = members_.Read();
    got.erase(got.begin(), got.begin() + seen);
    seen += static_cast<int>(got.size());
    // Member 1 only: the poster has repro off (compared ignoring case), 2 takes no mail, 3 digests.
    ASSERT_EQ(got.size(), 1u);
    const Delivered& d = got[0];
    EXPECT_EQ(d.recipients, std::vector<std::string>{Member(1)});
    EXPECT_EQ(d.envelopeSender, "team@lists.test");
    if (c.toList != 0) {
      EXPECT_EQ(d.One("To"), "team@lists.test");
      EXPECT_EQ(d.One("From"), poster);
      // The empty header adds nothing, not even its line end.
      EXPECT_EQ(d.body, "Hello members.\n\nDigest: No for " + Member(1) + " from " + poster + "\n");
    } else {
      EXPECT_EQ(d.One("To"), Member(1));
      EXPECT_EQ(d.One("From"), "team@lists.test");
      EXPECT_EQ(d.One("Reply-To"), "team@lists.test");
    }
  }
}

TEST_F(SendProcessorTest, EveryMemberHisOwnCopyWithoutBatches) {
  ASSERT_TRUE(g_Settings.SetMessagesToList(0));
  AddMembers(1, 4);
  (void)Post(Posting("ann@example.org", "Own"));
  SendPass();
  const std::vector<Delivered> got = members_.Read();
  ASSERT_EQ(got.size(), 4u);
  for (const Delivered& d : got) {
    ASSERT_EQ(d.recipients.size(), 1u);
    EXPECT_EQ(d.One("To"), d.recipients[0]);
  }
  EXPECT_EQ(members_.Copies().size(), 4u);
}

TEST_F(SendProcessorTest, UnknownAddressesAreSetToNoMailWithoutNestedTransactions) {
  // Members are read in user id order: four unknown ones first, then a bad address, then two good.
  for (int n = 1; n <= 4; ++n) Subscribe(("gone" + std::to_string(n) + "@example.org").c_str(), "team");
  Subscribe("bad address@example.org", "team");
  AddMembers(1, 2);
  std::string cue;
  for (int n = 1; n <= 4; ++n) cue += "rcpt gone" + std::to_string(n) + "@example.org 1 99 550 No such user\n";
  members_.Cue(cue);
  const size_t logFrom = LogLines();
  (void)Post(Posting("ann@example.org", "Refusals"));
  SendPass();

  EXPECT_EQ(members_.Copies(), (std::map<std::string, int>{{Member(1), 1}, {Member(2), 1}}));
  for (const char* address : {"gone1@example.org", "gone2@example.org", "gone3@example.org", "gone4@example.org",
                              "bad address@example.org"}) {
    SCOPED_TRACE(address);
    auto sub = Subscription(address, "team");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->m_NoMail);
    EXPECT_TRUE(Logged(logFrom, std::string("Set NOMAIL for subscriber ") + address +
                                    " for list team, because SMTP server claims bad address."));
  }
  EXPECT_FALSE(Subscription(Member(1).c_str(), "team")->m_NoMail);
}

TEST_F(SendProcessorTest, TwentyFivePostingsTakeTwoPassesAndAListWithoutMembersWaits) {
  std::vector<int32_t> ids;
  for (int n = 0; n < 25; ++n) ids.push_back(Post(Posting("ann@example.org", "P" + std::to_string(n))));
  const int32_t start = List("team").m_Lhmp;
  SendPass();  // nobody to send to: nothing moves
  EXPECT_EQ(List("team").m_Lhmp, start);
  EXPECT_EQ(members_.Count(), 0);

  AddMembers(1, 1);
  SendPass();
  // The mark's own message (the footer) is among the 20 ids read, so 19 go out.
  EXPECT_EQ(members_.Count(), 19);
  EXPECT_EQ(List("team").m_Lhmp, ids[18]);
  SendPass();
  EXPECT_EQ(members_.Count(), 25);
  EXPECT_EQ(List("team").m_Lhmp, ids[24]);
  std::vector<std::string> subjects;
  for (const Delivered& d : members_.Read()) subjects.push_back(d.One("Subject"));
  for (int n = 0; n < 25; ++n) EXPECT_EQ(subjects[static_cast<size_t>(n)], "P" + std::to_string(n));
}

// Faults in the middle of a fan-out of 120 members: the message stays unsent until the server is
// back, then goes on where it stopped; every member has it exactly once.
TEST_F(SendProcessorTest, AFanOutStoppedMidwayGoesOnWhereItStopped) {
  AddMembers(1, 120);
  struct Case {
    const char* name;
    const char* cue;  // for the first pass
    int deliveredFirst;
  };
  const std::vector<Case> cases = {
      {"421 to the second MAIL", "mail * 2 2 421 Closing down\n", 1},
      {"451 to the third DATA", "data * 3 3 451 Try again\n", 2},
      {"421 to a RCPT of the second batch", "rcpt * 70 70 421 Closing down\n", 1},
      {"5xx to the first DATA, before any copy went out", "data * 1 1 554 Not now\n", 0},
      {"connection refused", "", 0},
  };
  int before = 0;
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cue restarts the peer's counts.
    members_.Cue("# case " + std::to_string(++caseNumber) + "\n" + c.cue);
    if (std::string(c.name) == "connection refused") {
      ASSERT_TRUE(g_Settings.SetSMTPServer("127.0.0.1:" + std::to_string(merrowtide::testing::FreePort())));
    }

    const int32_t start = List("team").m_Lhmp;
    const int32_t id = Post(Posting("ann@example.org", c.name));
    const size_t logFrom = LogLines();
    SendPass();
    EXPECT_EQ(members_.Count() - before, c.deliveredFirst);
    EXPECT_EQ(List("team").m_Lhmp, start) << "the posting stays unsent";
    EXPECT_TRUE(Logged(logFrom, "Failed to send messages")) << Log();

    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    members_.Cue("# case " + std::to_string(caseNumber) + " over\n");
    SendPass();
    EXPECT_EQ(List("team").m_Lhmp, id);
    std::map<std::string, int> copies;
    std::vector<Delivered> got = members_.Read();
    for (size_t n = static_cast<size_t>(before); n < got.size(); ++n) {
      EXPECT_EQ(got[n].One("Subject"), c.name);
      for (const std::string& r : got[n].recipients) ++copies[r];
    }
    EXPECT_EQ(copies.size(), 120u);
    for (const auto& [address, count] : copies) EXPECT_EQ(count, 1) << address;
    before = static_cast<int>(got.size());
  }
}

// 5xx is final: for one recipient it costs him this message only (his batch still goes out); for
// the data after copies went out, the message ends as partly delivered and is not tried again.
TEST_F(SendProcessorTest, PermanentRefusalsAreFinalAndAPartialDeliveryIsLoggedAsSuch) {
  AddMembers(1, 120);
  members_.Cue("# policy\nrcpt " + Member(7) + " 1 999 554 Policy refusal\n");
  const int32_t policy = Post(Posting("ann@example.org", "Policy"));
  SendPass();
  EXPECT_EQ(List("team").m_Lhmp, policy) << "one refused recipient does not hold the posting back";
  std::map<std::string, int> copies = members_.Copies();
  EXPECT_EQ(copies.size(), 119u);
  EXPECT_EQ(copies.count(Member(7)), 0u);
  for (const auto& [address, count] : copies) EXPECT_EQ(count, 1) << address;
  EXPECT_FALSE(Subscription(Member(7).c_str(), "team")->m_NoMail) << "not refused as unknown";

  members_.Cue("# partial\ndata * 2 999 554 Content refused\n");
  // Another sender, so that the log lines of this posting cannot be taken for the first one's.
  const int32_t id = Post(Posting("bea@example.org", "Partial"));
  const size_t logFrom = LogLines();
  const int before = members_.Count();
  SendPass();
  EXPECT_EQ(members_.Count() - before, 1);
  EXPECT_EQ(List("team").m_Lhmp, id);
  EXPECT_TRUE(Logged(logFrom, "Sent message from bea@example.org from list team to part of its subscribers only; "
                              "the SMTP server refused the rest."))
      << Log();
  EXPECT_FALSE(Logged(logFrom, "Sent message from bea@example.org from list team to subscribers.")) << Log();
  members_.Cue("");
  SendPass();
  EXPECT_EQ(members_.Count() - before, 1);
}

// A list without ERRORS_TO (as a list made without one is): no empty Sender, Return-Path or
// Errors-To field, in single copies and in digests alike (RFC 5322 wants a mailbox there).
TEST_F(SendProcessorTest, NoEmptyAddressFieldsWithoutErrorsTo) {
  UpdateList("team", [](CListRecord& l) {
    l.m_ErrorsTo = "  ";
    l.m_DigestOk = true;
    l.m_DigestType = "M";
    l.m_DThresh = 1;
  });
  AddMembers(1, 2);
  SetMember(Member(2), [](CSubscriberRecord& s) { s.m_Digest = true; });
  (void)Post(Posting("ann@example.org", "No errors address"));
  CListRecord list = List("team");
  (void)SendNewMessages(list, runtime_);
  (void)SendDigest(list, runtime_);
  const std::vector<Delivered> got = members_.Read();
  ASSERT_EQ(got.size(), 2u) << Log();
  for (const Delivered& d : got) {
    SCOPED_TRACE(d.One("Subject"));
    EXPECT_TRUE(d.All("Sender").empty());
    EXPECT_TRUE(d.All("Return-Path").empty());
    EXPECT_TRUE(d.All("Errors-To").empty());
    EXPECT_EQ(d.defects, 0);
  }
}

// A posting the server refuses for good before any copy went out (here: every DATA answered
// 554) is tried at the next passes; after kMaxRefusedPasses it is taken as sent, with a log line
// that names the refusal, so the postings behind it go out.
TEST_F(SendProcessorTest, APostingRefusedForGoodStopsHoldingBackTheOthers) {
  AddMembers(1, 3);
  members_.Cue("# refused\ndata team@lists.test 1 " + std::to_string(kMaxRefusedPasses) + " 554 Content refused\n");
  const int32_t refused = Post(Posting("ann@example.org", "Refused"));
  const int32_t next = Post(Posting("bea@example.org", "Behind it"));
  const size_t logFrom = LogLines();
  for (int pass = 1; pass < kMaxRefusedPasses; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    SendPass();
    EXPECT_LT(List("team").m_Lhmp, refused);
    EXPECT_EQ(members_.Count(), 0);
  }
  SendPass();
  EXPECT_EQ(List("team").m_Lhmp, next) << Log();
  EXPECT_TRUE(Logged(logFrom, "Message " + std::to_string(refused) +
                                  " from ann@example.org to list team was refused for good by the SMTP server (reply "
                                  "554) in 3 passes before any copy went out.  It is taken as sent, so the messages "
                                  "after it go out."))
      << Log();
  std::vector<std::string> subjects;
  for (const Delivered& d : members_.Read()) subjects.push_back(d.One("Subject"));
  EXPECT_EQ(subjects, std::vector<std::string>{"Behind it"});
}

// Members are read in batches of kMemberBatch by user id: a list of more than two batches
// reaches every member exactly once, and a fan-out that gives way after its time goes on from
// where it stopped at the next visit.
TEST_F(SendProcessorTest, MembersAreReadBatchByBatchAndAFanOutGivesWayAndGoesOn) {
  const int members = 2 * kMemberBatch + 30;
  ASSERT_TRUE(lt::AddBulkMembers(List("team").m_AreaId, "member", members));
  const int32_t id = Post(Posting("ann@example.org", "Many"));
  // Slices of no time at all: the fan-out gives way after every transaction but the first.
  runtime_.Intervals().fanOutSliceMs = 0;
  CListRecord list = List("team");
  int visits = 1;
  while (SendNewMessages(list, runtime_)) ++visits;
  EXPECT_EQ(list.m_Lhmp, id);
  EXPECT_EQ(visits, (members + 49) / 50) << "one transaction a visit";
  const std::map<std::string, int> copies = members_.Copies();
  EXPECT_EQ(copies.size(), static_cast<size_t>(members));
  for (const auto& [address, count] : copies) EXPECT_EQ(count, 1) << address;
}

// Members subscribed with their domains interleaved, as real lists grow (member i at domain
// i mod 6, one domain in two spellings), go out grouped by domain: 300 members in 6 transactions
// of one domain each, also when the fan-out gives way after every transaction or is put off and
// goes on later, and each member once. A fan-out that a progress file in user-id order (no
// domain in it, as before the domain order) says was half done goes on by user id from there:
// nobody gets it twice, nobody misses it.
TEST_F(SendProcessorTest, MembersGoOutGroupedByDomainAndAFanOutGoesOnInTheOrderItBegan) {
  const int32_t area = List("team").m_AreaId;
  ASSERT_TRUE(g_DatabaseManager.ExecuteSQL(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) INSERT INTO users "
      "(EMAIL_ADDR) SELECT 'dom' || i || '@' || CASE WHEN i % 12 = 1 THEN 'D1.Test' ELSE 'd' || (i % 6) || "
      "'.test' END FROM n"));
  const std::string subscribe =
      "INSERT INTO subscrib (AREA_ID, USER_ID, BANNED, TOT_POST, NO_POST, CONCEAL, REPRO, NO_MAIL, DIGEST, ACK) "
      "SELECT " + std::to_string(area) + ", USER_ID, 0, 0, 0, 0, 1, 0, 0, 0 FROM users WHERE EMAIL_ADDR LIKE 'dom%'";
  ASSERT_TRUE(g_DatabaseManager.ExecuteSQL(subscribe.c_str()));
  auto domainOf = [](const std::string& address) {
    return merrowtide::base::AsciiLower(address.substr(address.find('@') + 1));
  };

  const int32_t first = Post(Posting("ann@example.org", "Grouped"));
  runtime_.Intervals().fanOutSliceMs = 0;
  // The last transaction is put off once: the fan-out goes on from the fifth domain's end.
  members_.Cue("data * 6 6 451 Try again\n");
  CListRecord list = List("team");
  while (SendNewMessages(list, runtime_)) {
  }
  EXPECT_EQ(members_.Count(), 5);
  members_.Cue("");
  while (SendNewMessages(list, runtime_)) {
  }
  EXPECT_EQ(list.m_Lhmp, first);
  std::vector<Delivered> got = members_.Read();
  ASSERT_EQ(got.size(), 6u) << Log();
  std::set<std::string> domains;
  for (const Delivered& d : got) {
    ASSERT_EQ(d.recipients.size(), 50u);
    std::set<std::string> inOne;
    for (const std::string& r : d.recipients) inOne.insert(domainOf(r));
    EXPECT_EQ(inOne.size(), 1u) << *inOne.begin();
    domains.insert(*inOne.begin());
  }
  EXPECT_EQ(domains.size(), 6u);
  std::map<std::string, int> copies = members_.Copies();
  EXPECT_EQ(copies.size(), 300u);
  for (const auto& [address, count] : copies) EXPECT_EQ(count, 1) << address;

  // Half done in user-id order, as a progress file of the earlier order says.
  const int32_t second = Post(Posting("ann@example.org", "Resumed"));
  CUserRecord middle(&g_DatabaseManager);
  ASSERT_TRUE(middle.Get("dom149@d5.test"));
  merrowtide::testing::WriteFile(CSendProgress::FilePath(area),
                                 std::to_string(second) + " " + std::to_string(middle.m_UserId) + "\n");
  while (SendNewMessages(list, runtime_)) {
  }
  EXPECT_EQ(list.m_Lhmp, second);
  got = members_.Read();
  std::map<std::string, int> resumed;
  for (size_t n = 6; n < got.size(); ++n) {
    EXPECT_EQ(got[n].One("Subject"), "Resumed");
    for (const std::string& r : got[n].recipients) ++resumed[r];
  }
  std::map<std::string, int> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string address = "dom" + std::to_string(i) + "@" + (i % 12 == 1 ? "D1.Test" : "d" + std::to_string(i % 6) + ".test");
    CUserRecord user(&g_DatabaseManager);
    ASSERT_TRUE(user.Get(address.c_str())) << address;
    if (user.m_UserId > middle.m_UserId) expected[address] = 1;
  }
  EXPECT_EQ(expected.size(), 150u);
  EXPECT_EQ(resumed, expected);
}

// The real program killed with SIGKILL in the middle of a fan-out and started again: the batches
// finished before the kill are not sent again, only the one in flight may be, and every member
// has the posting.
TEST_F(SendProcessorTest, AKilledServerResendsAtMostTheBatchInFlight) {
  AddMembers(1, 120);
  // The shortest pass (10 s) over ten lists: a second before each list.
  ASSERT_TRUE(g_Settings.SetSendWaitFactor(10000));
  for (int n = 0; n < 9; ++n) AddList(("quiet" + std::to_string(n)).c_str());
  const int32_t id = Post(Posting("ann@example.org", "Survives"));
  const std::vector<std::string> serverEnv = lt::ServerEnvironment(*instance_);

  members_.Cue("delay 300\n");
  {
    ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM}, serverEnv, true, &error)) << error;
    ASSERT_TRUE(Eventually([&] { return members_.Count() >= 2; }, 40s)) << Log();
    server.Signal(SIGKILL);
    (void)server.Wait(20s);
  }
  const int deliveredBeforeKill = members_.Count();
  ASSERT_LT(deliveredBeforeKill, 3) << "the kill came after the fan-out";

  members_.Cue("");
  {
    ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM}, serverEnv, true, &error)) << error;
    EXPECT_TRUE(Eventually([&] { return members_.Copies().size() == 120u && List("team").m_Lhmp == id; }, 40s))
        << Log();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0) << server.ReadAll(1s);
  }

  const std::vector<Delivered> got = members_.Read();
  const std::map<std::string, int> copies = members_.Copies();
  EXPECT_EQ(copies.size(), 120u);
  // Only the members of the batch in flight at the kill (the last one the peer took before it)
  // may have a second copy.
  const std::set<std::string> inFlight(got[static_cast<size_t>(deliveredBeforeKill) - 1].recipients.begin(),
                                       got[static_cast<size_t>(deliveredBeforeKill) - 1].recipients.end());
  for (const auto& [address, count] : copies) {
    if (inFlight.count(address) != 0)
      EXPECT_LE(count, 2) << address;
    else
      EXPECT_EQ(count, 1) << address;
  }
}

// The real program killed with SIGKILL while it reads a list mailbox of 30 postings, then
// started again: each deletion is final at once, so only the posting in hand at the kill may be
// stored (and sent) twice; every other one reaches each member once.
TEST_F(SendProcessorTest, AKillWhileAMailboxIsReadRepeatsAtMostThePostingInHand) {
  using merrowtide::testing::DovecotServer;
  if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
  AddMembers(1, 2);
  Subscribe("ann@example.org", "team");
  SetMember("ann@example.org", [](CSubscriberRecord& s) { s.m_Ack = true; });
  UpdateList("team", [](CListRecord& l) {
    l.m_PopName = "box";
    l.m_Password = DovecotServer::kPassword;
    l.m_ListType = "U";
    l.m_SubPost = true;
  });
  // Nine more lists: a second before each list in both threads' passes.
  for (int n = 0; n < 9; ++n) AddList(("quiet" + std::to_string(n)).c_str());
  ASSERT_TRUE(g_Settings.SetPopWaitFactor(10000));
  std::vector<std::string> postings;
  for (int n = 1; n <= 30; ++n)
    postings.push_back("From: ann@example.org\nTo: team@lists.test\nSubject: Posting " + std::to_string(n) +
                       "\n\nText " + std::to_string(n) + ".\n");
  merrowtide::testing::TempDir mailRoot("kill-mailbox");
  std::string error;
  const std::unique_ptr<DovecotServer> dovecot = lt::StartMailbox(mailRoot, postings, &error);
  ASSERT_TRUE(dovecot) << error;
  ASSERT_TRUE(g_Settings.SetPOP3Server(dovecot->Server()));
  auto mailbox = [&] { return lt::MailboxCount(dovecot->Port()); };
  const std::vector<std::string> serverEnv = lt::ServerEnvironment(*instance_);
  // The acknowledgements (one per posting, each DATA answered after a pause) make reading slow
  // enough to be cut off; the fan-outs wait for the second run.
  auto acks = [&] {
    int n = 0;
    for (const Delivered& d : members_.Read()) n += d.envelopeSender == "control@lists.test" ? 1 : 0;
    return n;
  };
  members_.Cue("delay 200\n");
  ASSERT_TRUE(g_Settings.SetSendWaitFactor(3600000));
  {
    ChildProcess server;
    ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM}, serverEnv, true, &error)) << error;
    ASSERT_TRUE(Eventually([&] { return acks() >= 8; }, 60s)) << Log();
    server.Signal(SIGKILL);
    (void)server.Wait(20s);
  }
  const int left = mailbox();
  ASSERT_GT(left, 0) << "the kill came after the mailbox was read";
  ASSERT_LT(left, 30);

  members_.Cue("");
  ASSERT_TRUE(g_Settings.SetSendWaitFactor(10000));
  {
    ChildProcess server;
    ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM}, serverEnv, true, &error)) << error;
    EXPECT_TRUE(Eventually(
        [&] {
          if (mailbox() != 0) return false;
          std::vector<int32_t> ids;
          const CListRecord list = List("team");
          return g_DatabaseManager.GetMessageIDs(ids, list.m_AreaId, list.m_Lhmp + 1, 10) == false;
        },
        120s))
        << Log();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(30s), 0) << server.ReadAll(1s);
  }

  // Each member's copies of each posting.
  std::map<std::string, std::map<std::string, int>> copies;
  for (const Delivered& d : members_.Read()) {
    if (d.envelopeSender != "team@lists.test") continue;
    for (const std::string& r : d.recipients) ++copies[r][d.One("Subject")];
  }
  ASSERT_EQ(copies.size(), 3u) << Log();
  for (const auto& [member, subjects] : copies) {
    SCOPED_TRACE(member);
    EXPECT_EQ(subjects.size(), 30u);
    int twice = 0;
    for (const auto& [subject, count] : subjects) {
      EXPECT_LE(count, 2) << subject;
      twice += count == 2 ? 1 : 0;
    }
    EXPECT_LE(twice, 1) << "only the posting in hand at the kill may come twice";
  }
}

// The real program sending a posting to 50,000 members through a server that takes a few
// milliseconds a command (minutes of work): a posting to another list that arrives meanwhile is
// stored and sent to its members long before the big fan-out ends. The test ends as soon as it
// has arrived.
TEST_F(SendProcessorTest, AnotherListIsServedWhileABigFanOutRuns) {
  using merrowtide::testing::DovecotServer;
  if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
  constexpr int kBig = 50000;
  AddList("big");
  {
    const int32_t area = List("big").m_AreaId;
    ASSERT_TRUE(lt::AddBulkMembers(area, "many", kBig));
    CMessageRecord message(&g_DatabaseManager,
                           std::string_view("From: ann@example.org\nTo: big@lists.test\nSubject: To the many\n\nHi.\n"));
    message.m_AreaId = area;
    ASSERT_TRUE(message.Add());
  }
  // The team list (of this fixture) reads the mailbox, which is empty at first.
  AddMembers(1, 2);
  UpdateList("team", [](CListRecord& l) {
    l.m_PopName = "box";
    l.m_Password = DovecotServer::kPassword;
    l.m_ListType = "U";
    l.m_NonPost = true;
  });
  UpdateList("big", [](CListRecord& l) { l.m_PopName = "nobody"; });
  merrowtide::testing::TempDir mailRoot("busy-mailbox");
  std::string error;
  const std::unique_ptr<DovecotServer> dovecot = lt::StartMailbox(mailRoot, {}, &error);
  ASSERT_TRUE(dovecot) << error;
  ASSERT_TRUE(g_Settings.SetPOP3Server(dovecot->Server()));
  ASSERT_TRUE(g_Settings.SetPopWaitFactor(10000));
  ASSERT_TRUE(g_Settings.SetSendWaitFactor(10000));
  members_.Cue("pace 3\n");
  const std::vector<std::string> serverEnv = lt::ServerEnvironment(*instance_);

  // Copies received so far: for the many, and for the team's two members.
  auto received = [&](int* many, int* team) {
    *many = 0;
    *team = 0;
    for (int n = 1;; ++n) {
      const std::string path = members_.Folder() + "/" + std::to_string(n) + ".env";
      if (!std::filesystem::exists(path)) break;
      std::istringstream lines(merrowtide::testing::ReadFile(path));
      std::string line;
      std::getline(lines, line);
      const bool fromTeam = line == "team@lists.test";
      while (std::getline(lines, line))
        if (!line.empty()) ++(fromTeam ? *team : *many);
    }
  };
  ChildProcess server;
  ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM}, serverEnv, true, &error)) << error;
  int many = 0, team = 0;
  ASSERT_TRUE(Eventually([&] { received(&many, &team); return many > 0; }, 60s)) << Log();

  // A posting to the team list arrives in its mailbox while the big fan-out runs.
  std::string maildir;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mailRoot.path()))
    if (entry.is_directory() && entry.path().filename() == "new" && entry.path().parent_path().filename() == "Maildir")
      maildir = entry.path().string();
  ASSERT_FALSE(maildir.empty());
  merrowtide::testing::WriteFile(maildir + "/../tmp/arrived",
                                 "From: bea@example.org\nTo: team@lists.test\nSubject: Meanwhile\n\nQuick one.\n");
  ::chmod((maildir + "/../tmp/arrived").c_str(), 0644);
  std::filesystem::rename(maildir + "/../tmp/arrived", maildir + "/1700000000.M1P1.arrived");

  EXPECT_TRUE(Eventually([&] { received(&many, &team); return team >= 2; }, 120s)) << Log();
  received(&many, &team);
  EXPECT_EQ(team, 2);
  EXPECT_LT(many, kBig) << "the big fan-out had already ended";
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0) << server.ReadAll(1s);
}

}  // namespace
