// Digests against a real database and a real SMTP peer (aiosmtpd, answering 4xx/421 on cue, see
// list_send_peer.py): postings stored in a list's area, digests of each kind built and sent by
// the send thread's steps, and every digest read back by Python's email package. An outage or a
// 421 in the middle of a digest must leave every digest member with it exactly once and the
// marks where they were until it went out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/message.h"
#include "listserver/digest.h"
#include "listserver/fan_out.h"
#include "listserver/send_processor.h"
#include "listserver/tests/control_test_support.h"
#include "listserver/tests/member_server.h"
#include "mailformat/header.h"
#include "testing/child_process.h"

namespace {

namespace lt = merrowtide::listserver::test;
using merrowtide::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr char kErrorsTo[] = "owner-errors@lists.test";
constexpr char kList[] = "team";
constexpr char kListAddress[] = "team@lists.test";

using lt::Delivered;
using lt::MemberServer;

std::string Member(const char* kind, int n) { return std::string(kind) + std::to_string(n) + "@example.org"; }

class DigestTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    lt::EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(members_.Start(&error)) << error;
    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    ASSERT_TRUE(g_Settings.SetMessagesToList(1));
    // The digest is from and to the list whatever these say.
    ASSERT_TRUE(g_Settings.SetMessagesFromList(0));
    ASSERT_TRUE(g_Settings.SetReplyToList(0));
    std::filesystem::remove_all(storage_ + "/SendProgress");
    AddList(kList);
    UpdateList(kList, [](CListRecord& l) {
      l.m_ErrorsTo = kErrorsTo;
      l.m_DigestOk = true;
    });
  }

  // The progress files would tell a later test on a new database that its messages went out.
  void TearDown() override {
    std::filesystem::remove_all(storage_ + "/SendProgress");
    lt::EngineFixture::TearDown();
  }

  void SetType(const char* type, int32_t threshold) {
    UpdateList(kList, [&](CListRecord& l) {
      l.m_DigestType = type;
      l.m_DThresh = threshold;
    });
  }
  void SetListTexts(const std::string& header, const std::string& footer) {
    const CListRecord list = List(kList);
    for (auto [id, text] : {std::pair{list.m_HeadId, header}, std::pair{list.m_FootId, footer}}) {
      CMessageRecord message(&g_DatabaseManager);
      ASSERT_TRUE(message.Get(list.m_AreaId, id));
      message.m_Message.body = text;
      ASSERT_TRUE(message.Update());
    }
  }
  void AddDigestMembers(int last, int first = 1) {
    for (int n = first; n <= last; ++n) {
      Subscribe(Member("d", n).c_str(), kList);
      SetMember(Member("d", n), [](CSubscriberRecord& s) { s.m_Digest = true; });
    }
  }
  void SetMember(const std::string& address, const std::function<void(CSubscriberRecord&)>& change) {
    CSubscriberRecord sub(&g_DatabaseManager);
    ASSERT_TRUE(sub.Get(address.c_str(), kList));
    change(sub);
    CSubscriberRecord fresh(&g_DatabaseManager);
    ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
    ASSERT_TRUE(fresh.BeginEdit());
    fresh = sub;
    ASSERT_TRUE(fresh.EndEdit());
  }
  int32_t Post(const std::string& from, const std::string& subject, const std::string& body = "Hello members.\n") {
    const std::string text = "From: " + from + "\nTo: team@lists.test\nSubject: " + subject +
                             "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\n\n" + body;
    CMessageRecord message(&g_DatabaseManager, text.c_str());
    message.m_AreaId = List(kList).m_AreaId;
    EXPECT_TRUE(message.Add());
    return message.m_MessageId;
  }
  // One list step of the send thread: single messages, the digest, the marks written back.
  void Pass() {
    CListRecord list = List(kList);
    SendNewMessages(list, runtime_);
    SendDigest(list, runtime_);
    WriteMarks(list);
  }
  void WriteMarks(const CListRecord& list) {
    CListRecord fresh = List(kList);
    fresh.m_Lhmp = list.m_Lhmp;
    fresh.m_Dhmp = list.m_Dhmp;
    fresh.m_DigestVol = list.m_DigestVol;
    fresh.m_DigestSent = list.m_DigestSent;
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(fresh));
  }
  bool Logged(size_t from, const std::string& text) {
    std::vector<std::string> lines = LogTexts(from);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // Each digest member's copies of each volume.
  std::map<std::string, int> Copies(const std::vector<Delivered>& digests, const std::string& subject) {
    std::map<std::string, int> copies;
    for (const Delivered& d : digests)
      if (d.Field("Subject") == subject)
        for (const std::string& r : d.recipients) ++copies[r];
    return copies;
  }

  MemberServer members_;
};

// Type "M": a digest of every D_THRESH messages, one a pass, only to digest members that take
// mail, with the list's headers and the table of contents; "m" in lower case makes none.
TEST_F(DigestTest, EveryThresholdOfMessagesGoesOutAsOneDigest) {
  SetListTexts("Header for %listsettings.listname%\n", "Footer\n");
  AddDigestMembers(2);
  Subscribe("plain@example.org", kList);
  Subscribe("nomail@example.org", kList);
  SetMember("nomail@example.org", [](CSubscriberRecord& s) {
    s.m_Digest = true;
    s.m_NoMail = true;
  });
  Subscribe("banned@example.org", kList);
  SetMember("banned@example.org", [](CSubscriberRecord& s) {
    s.m_Digest = true;
    s.m_Banned = true;
  });
  SetType("m", 3);
  const int32_t start = List(kList).m_Dhmp;
  std::vector<int32_t> ids;
  const std::vector<std::string> senders = {"Ann Poster <ann@example.org>", "bob@example.org",
                                            "  carol@example.org  "};
  for (int n = 0; n < 7; ++n)
    ids.push_back(Post(senders[static_cast<size_t>(n % 3)], "Post " + std::to_string(n) + " 100% %s %d",
                       "Body " + std::to_string(n) + " %s %n\n.dot line\n"));
  Pass();
  EXPECT_TRUE(members_.Digests().empty()) << "lower-case type";
  EXPECT_EQ(List(kList).m_Dhmp, start);

  SetType("M", 3);
  const size_t logFrom = LogTexts().size();
  Pass();
  Pass();
  Pass();  // one message left: no digest
  const std::vector<Delivered> digests = members_.Digests();
  ASSERT_EQ(digests.size(), 2u);
  const CListRecord after = List(kList);
  EXPECT_EQ(after.m_Dhmp, ids[5]);
  EXPECT_EQ(after.m_DigestVol, 2);
  EXPECT_TRUE(Logged(logFrom, "Sent digest from list team to subscribers.")) << Log();

  for (size_t v = 0; v < digests.size(); ++v) {
    SCOPED_TRACE(v);
    const Delivered& d = digests[v];
    EXPECT_EQ(d.envelopeSender, kListAddress);
    EXPECT_EQ(std::set<std::string>(d.recipients.begin(), d.recipients.end()),
              (std::set<std::string>{Member("d", 1), Member("d", 2)}));
    EXPECT_EQ(d.Field("Subject"), "team Digest, Volume " + std::to_string(v));
    EXPECT_EQ(d.Field("From"), kListAddress);
    EXPECT_EQ(d.Field("Reply-To"), kListAddress);
    EXPECT_EQ(d.Field("To"), kListAddress);
    EXPECT_EQ(d.Field("Errors-To"), kErrorsTo);
    EXPECT_EQ(d.Field("Precedence"), "bulk");
    EXPECT_EQ(d.Field("X-Loop"), "control@lists.test");
    EXPECT_EQ(d.Field("MIME-Version"), "1.0");
    EXPECT_EQ(d.Field("Content-Transfer-Encoding"), "7bit");
    EXPECT_EQ(d.contentType, "text/plain us-ascii");
    EXPECT_FALSE(d.multipart);
    EXPECT_NE(d.Field("Date"), "<absent>");
    EXPECT_EQ(d.defects, 0);

    // Header, table of contents, the messages in order, footer; "%" stays as it is.
    std::string contents;
    std::string collected;
    for (int n = 1; n <= 3; ++n) {
      const int posted = static_cast<int>(v) * 3 + n - 1;
      const std::string sender = std::vector<std::string>{"ann@example.org", "bob@example.org",
                                                          "carol@example.org"}[static_cast<size_t>(posted % 3)];
      const std::string subject = "Post " + std::to_string(posted) + " 100% %s %d";
      contents += "#" + std::to_string(n) + "  From: " + sender + std::string(32 - sender.size(), ' ') +
                  "  Subject: " + subject + "\n";
      collected += "\n********** Message #" + std::to_string(n) + " **********\nFrom: " + sender +
                   "\nTo: team@lists.test\nSubject: " + subject + "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\n\nBody " +
                   std::to_string(posted) + " %s %n\n.dot line\n";
    }
    EXPECT_EQ(d.body.rfind("Header for team\n\n", 0), 0u) << d.body;
    EXPECT_NE(d.body.find(contents), std::string::npos) << d.body;
    EXPECT_NE(d.body.find(collected), std::string::npos) << d.body;
    EXPECT_LT(d.body.find(contents), d.body.find(collected));
    EXPECT_EQ(d.body.substr(d.body.size() - 7), "Footer\n");
  }
  // The plain member had every posting on its own and no digest.
  int plain = 0;
  for (const Delivered& d : members_.Read())
    if (!d.IsDigest() && d.recipients == std::vector<std::string>{"plain@example.org"}) ++plain;
  EXPECT_EQ(plain, 7);

  // The history command's form: every message given, no subject, the volume unchanged.
  CListRecord copy = List(kList);
  merrowtide::mail::MailMessage reply;
  ASSERT_TRUE(BuildDigest({ids[6]}, copy, reply, FALSE, TRUE, runtime_));
  EXPECT_EQ(copy.m_DigestVol, 2);
  EXPECT_EQ(copy.m_Dhmp, ids[6]);
  EXPECT_EQ(reply.Field("Subject"), "");
  EXPECT_EQ(reply.Field("From"), kListAddress);
}

// Type "H" waits D_THRESH hours after the last digest and sends nothing without new messages;
// type "S" waits until the collected text reaches D_THRESH characters, the crossing message in.
TEST_F(DigestTest, HoursAndSizeDecideWhenADigestIsDue) {
  AddDigestMembers(1);
  SetType("H", 24);
  const int64_t now = CTime::GetCurrentTime().GetTime();
  UpdateList(kList, [&](CListRecord& l) { l.m_DigestSent = CTime(now - 25 * 3600); });
  Pass();  // due, but nothing new
  EXPECT_TRUE(members_.Digests().empty());
  EXPECT_EQ(List(kList).m_DigestSent.GetTime(), now - 25 * 3600);

  UpdateList(kList, [&](CListRecord& l) { l.m_DigestSent = CTime(now - 23 * 3600); });
  const int32_t first = Post("ann@example.org", "H one");
  const int32_t second = Post("ann@example.org", "H two");
  Pass();  // not due yet
  EXPECT_TRUE(members_.Digests().empty());
  EXPECT_EQ(List(kList).m_DigestSent.GetTime(), now - 23 * 3600);

  UpdateList(kList, [&](CListRecord& l) { l.m_DigestSent = CTime(now - 24 * 3600 - 5); });
  Pass();
  std::vector<Delivered> digests = members_.Digests();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_NE(digests[0].body.find("Subject: H one"), std::string::npos);
  EXPECT_NE(digests[0].body.find("Subject: H two"), std::string::npos);
  CListRecord list = List(kList);
  EXPECT_EQ(list.m_Dhmp, std::max(first, second));
  EXPECT_GE(list.m_DigestSent.GetTime(), now);
  Pass();  // just sent: not due
  EXPECT_EQ(members_.Digests().size(), 1u);

  // Each message adds well over 1000 characters: two stay below 2500, the third crosses it.
  SetType("S", 2500);
  std::string big;
  for (int line = 0; line < 10; ++line) big += std::string(99, 'x') + "\n";
  std::vector<int32_t> ids;
  for (int n = 0; n < 2; ++n) ids.push_back(Post("ann@example.org", "S" + std::to_string(n), big));
  Pass();
  EXPECT_EQ(members_.Digests().size(), 1u) << "below the size";
  for (int n = 2; n < 4; ++n) ids.push_back(Post("ann@example.org", "S" + std::to_string(n), big));
  Pass();
  digests = members_.Digests();
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_NE(digests[1].body.find("Subject: S2"), std::string::npos);
  EXPECT_EQ(digests[1].body.find("Subject: S3"), std::string::npos);
  EXPECT_EQ(List(kList).m_Dhmp, ids[2]);
}

// No server, or a 421 or 451 in the middle of a digest of 60 members (batches of 50 and 10): the
// marks stay, and once the server answers again the rest of the members get the same volume;
// every digest member has it exactly once.
TEST_F(DigestTest, AnOutageDelaysADigestAndNeverLosesOrRepeatsIt) {
  AddDigestMembers(60);
  SetType("M", 2);
  struct Case {
    const char* name;
    const char* cue;
    int deliveredFirst;  // transactions that went through before the fault
  };
  const std::vector<Case> cases = {
      {"connection refused", "", 0},
      {"421 to the second MAIL", "mail * 2 2 421 Closing down\n", 1},
      {"451 to the second DATA", "data * 2 2 451 Try again\n", 1},
      {"421 to a RCPT of the first batch", "rcpt * 20 20 421 Closing down\n", 0},
  };
  int caseNumber = 0;
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    members_.Cue("# case " + std::to_string(++caseNumber) + "\n" + c.cue);
    if (std::string(c.name) == "connection refused") {
      ASSERT_TRUE(g_Settings.SetSMTPServer("127.0.0.1:" + std::to_string(merrowtide::testing::FreePort())));
    }
    const CListRecord start = List(kList);
    (void)Post("ann@example.org", std::string(c.name) + " a");
    const int32_t last = Post("ann@example.org", std::string(c.name) + " b");
    Pass();
    EXPECT_EQ(members_.Digests().size() - before, static_cast<size_t>(c.deliveredFirst));
    CListRecord list = List(kList);
    EXPECT_EQ(list.m_Dhmp, start.m_Dhmp);
    EXPECT_EQ(list.m_DigestVol, start.m_DigestVol);
    EXPECT_EQ(list.m_DigestSent, start.m_DigestSent);

    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    members_.Cue("# case " + std::to_string(caseNumber) + " over\n");
    Pass();
    Pass();  // nothing more
    list = List(kList);
    EXPECT_EQ(list.m_Dhmp, last);
    EXPECT_EQ(list.m_DigestVol, start.m_DigestVol + 1);
    const std::vector<Delivered> digests = members_.Digests();
    const std::string subject = "team Digest, Volume " + std::to_string(start.m_DigestVol);
    const std::map<std::string, int> copies = Copies(digests, subject);
    EXPECT_EQ(copies.size(), 60u);
    for (const auto& [address, count] : copies) EXPECT_EQ(count, 1) << address;
    for (size_t n = before; n < digests.size(); ++n) {
      EXPECT_EQ(digests[n].Field("Subject"), subject);
      EXPECT_NE(digests[n].body.find(std::string(c.name) + " b"), std::string::npos);
    }
    before = digests.size();
  }
}

// A digest that went out in full before its marks were written (the process ended in between)
// is not sent again; a half-sent one that cannot be built again gives way to a new one; a list
// without members uses its digest up without sending it.
TEST_F(DigestTest, ADigestOutBeforeItsMarksIsNotSentAgain) {
  AddDigestMembers(3);
  SetType("M", 2);
  const int32_t start = List(kList).m_Dhmp;
  (void)Post("ann@example.org", "one");
  const int32_t last = Post("ann@example.org", "two");
  {
    CListRecord list = List(kList);
    SendDigest(list, runtime_);  // its marks never reach the database
    EXPECT_EQ(list.m_Dhmp, last);
  }
  ASSERT_EQ(members_.Digests().size(), 1u);
  EXPECT_EQ(List(kList).m_Dhmp, start);
  Pass();
  EXPECT_EQ(members_.Digests().size(), 1u);
  CListRecord list = List(kList);
  EXPECT_EQ(list.m_Dhmp, last);
  EXPECT_EQ(list.m_DigestVol, 1);

  // A digest half sent when one of its messages is archived: it cannot be built the same again,
  // so a new one goes out instead of none for ever.
  AddDigestMembers(60, 4);
  SetType("S", 1500);
  std::string big;
  for (int line = 0; line < 10; ++line) big += std::string(99, 'y') + "\n";
  const int32_t gone = Post("ann@example.org", "archived", big);
  const int32_t kept = Post("ann@example.org", "kept", big);
  members_.Cue("# half\nmail * 2 2 421 Closing down\n");
  Pass();
  ASSERT_EQ(members_.Digests().size(), 2u);
  EXPECT_EQ(List(kList).m_Dhmp, last);
  CMessageRecord archived(&g_DatabaseManager);
  ASSERT_TRUE(archived.Get(List(kList).m_AreaId, gone));
  ASSERT_TRUE(g_pDatabaseProxy->DeleteMessage(archived));
  const int32_t newer = Post("ann@example.org", "newer", big);
  members_.Cue("# back\n");
  Pass();
  const std::vector<Delivered> digests = members_.Digests();
  ASSERT_GE(digests.size(), 3u);
  EXPECT_NE(digests.back().body.find("Subject: kept"), std::string::npos);
  EXPECT_NE(digests.back().body.find("Subject: newer"), std::string::npos);
  EXPECT_EQ(List(kList).m_Dhmp, newer);
  EXPECT_GT(newer, kept);

  AddList("empty");
  UpdateList("empty", [](CListRecord& l) {
    l.m_DigestOk = true;
    l.m_DigestType = "M";
    l.m_DThresh = 1;
  });
  CListRecord empty = List("empty");
  CMessageRecord posting(&g_DatabaseManager, "From: ann@example.org\nSubject: alone\n\nNobody reads this.\n");
  posting.m_AreaId = empty.m_AreaId;
  ASSERT_TRUE(posting.Add());
  const CTime sent = empty.m_DigestSent;
  const size_t digestsBefore = members_.Digests().size();
  SendDigest(empty, runtime_);
  EXPECT_EQ(empty.m_Dhmp, posting.m_MessageId);
  EXPECT_EQ(empty.m_DigestVol, 1);
  EXPECT_EQ(empty.m_DigestSent, sent);
  EXPECT_EQ(members_.Digests().size(), digestsBefore);
}

}  // namespace
