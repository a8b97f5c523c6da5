// The list POP processor against dovecot (the list's mailbox), aiosmtpd (every reply and the
// moderator's mail) and a real database: postings by members stored and then fanned out by the
// send processor, refusals carrying the original verbatim, duplicates dropped, the oversize
// limits, moderation with its approval code, and a posting that cannot be stored kept in the
// mailbox. What arrived at aiosmtpd is read back with Python's email package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/message.h"
#include "listserver/control_thread.h"
#include "listserver/list_mail.h"
#include "listserver/list_server_app.h"
#include "listserver/loop_guard.h"
#include "listserver/moderation.h"
#include "listserver/pop_processor.h"
#include "listserver/send_processor.h"
#include "listserver/worker_threads.h"
#include "listserver/tests/control_test_support.h"
#include "mailformat/header.h"
#include "testing/dovecot.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"

namespace {

namespace lt = merrowtide::listserver::test;
using namespace std::chrono_literals;
using merrowtide::testing::DovecotServer;

constexpr char kModerator[] = "mod@example.org";
constexpr char kOwner[] = "owner@example.org";

// Each mail aiosmtpd received, as Python's email package reads it.
struct Mail {
  std::vector<std::string> envelope;  // sender, then recipients
  std::map<std::string, std::string> fields;
  bool multipart = false;
  std::vector<std::string> partTypes;
  std::map<std::string, std::string> inner;  // fields of an enclosed message/rfc822 part
  std::string text;                          // the body, or the first text part, decoded
  int defects = -1;
  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

constexpr char kReadPy[] = R"PY(
import email, sys
from email import policy
def h(s): return s.encode('latin-1', 'replace').hex()
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    for name in ('From', 'To', 'Subject', 'X-Loop', 'Content-Type', 'Reply-To'):
        if m[name] is not None:
            print('field ' + name + ' ' + h(str(m[name])))
    print('multipart %d' % (1 if m.is_multipart() else 0))
    text = None
    for part in (m.walk() if m.is_multipart() else [m]):
        if part is not m:
            print('part ' + h(part.get_content_type()))
        if part.get_content_type() == 'message/rfc822':
            inner = part.get_payload(0)
            for name in ('From', 'Subject', 'X-Merrowtide-Approval'):
                if inner[name] is not None:
                    print('inner ' + name + ' ' + h(str(inner[name])))
        elif text is None and not part.is_multipart():
            text = (part.get_payload(decode=True) or b'').decode('latin-1')
    print('text ' + h(text or ''))
    print('defects %d' % len(m.defects))
    print('end')
)PY";

std::vector<Mail> ReadMails(const merrowtide::testing::SmtpSink& sink) {
  std::vector<Mail> mails;
  const int count = sink.MessageCount();
  if (count == 0) return mails;
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kReadPy};
  for (int n = 1; n <= count; ++n) argv.push_back(sink.Folder() + "/" + std::to_string(n) + ".msg");
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::istringstream lines(run.output);
  Mail current;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, name, hex;
    words >> kind;
    if (kind == "field" || kind == "inner") {
      words >> name >> hex;
      (kind == "field" ? current.fields : current.inner)[name] = lt::FromHex(hex);
    } else if (kind == "multipart") {
      words >> name;
      current.multipart = name == "1";
    } else if (kind == "part") {
      words >> hex;
      current.partTypes.push_back(lt::FromHex(hex));
    } else if (kind == "text") {
      words >> hex;
      current.text = lt::FromHex(hex);
    } else if (kind == "defects") {
      words >> current.defects;
    } else if (kind == "end") {
      current.envelope = sink.Envelope(static_cast<int>(mails.size()) + 1);
      mails.push_back(current);
      current = Mail();
    }
  }
  return mails;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Posting(const std::string& from, const std::string& subject, const std::string& body,
                    const std::string& extra = "") {
  return "From: " + from + "\nTo: alpha@lists.test\nSubject: " + subject + "\n" + extra + "\n" + body;
}

class PopProcessorTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    ResetDuplicateRing();
    ResetLoopGuard();
    logFrom_ = LogTexts().size();  // the log file is shared with the tests before this one
    AddList("alpha");
    UpdateList("alpha", [](CListRecord& l) {
      l.m_PopName = " box ";
      l.m_Password = DovecotServer::kPassword;
      l.m_Moderator = kModerator;
      l.m_AdminId = kOwner;
      l.m_ListType = "U";
      l.m_SubPost = true;
      l.m_NonPost = false;
    });
  }
  void TearDown() override {
    dovecot_.reset();
    EngineFixture::TearDown();
  }

  // A new mailbox holding these messages, and one pass over it.
  void Pass(const std::vector<std::string>& messages) {
    Mailbox(messages);
    ProcessListMailbox(List("alpha"), runtime_);
  }
  void Mailbox(const std::vector<std::string>& messages) {
    dovecot_.reset();
    std::string error;
    dovecot_ = lt::StartMailbox(mailRoot_, messages, &error);
    ASSERT_TRUE(dovecot_) << error;
    ASSERT_TRUE(g_Settings.SetPOP3Server(dovecot_->Server()));
  }
  int MailboxCount() { return lt::MailboxCount(dovecot_->Port()); }
  // The postings of an area (the list's header, footer and welcome texts left out).
  std::vector<CMessageRecord> Postings(int32_t areaId) {
    const CListRecord list = List("alpha");
    std::vector<int32_t> ids;
    (void)g_DatabaseManager.GetMessageIDs(ids, areaId, 0, 1000);  // false for an empty area
    std::vector<CMessageRecord> out;
    for (int32_t id : ids) {
      if (areaId == list.m_AreaId && (id == list.m_HeadId || id == list.m_FootId || id == list.m_WelId)) continue;
      CMessageRecord m(&g_DatabaseManager);
      EXPECT_TRUE(m.Get(areaId, id));
      out.push_back(m);
    }
    return out;
  }
  int32_t ModeratorArea() {
    CAreaRecord area(&g_DatabaseManager);
    return g_pDatabaseProxy->GetArea(area, "alpha[Moderator]") ? area.m_AreaId : -1;
  }
  bool Logged(const std::string& text) {
    const std::vector<std::string> lines = LogTexts(logFrom_);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  void SetSubscription(const char* email, const std::function<void(CSubscriberRecord&)>& change) {
    CSubscriberRecord sub(&g_DatabaseManager);
    ASSERT_TRUE(sub.Get(email, "alpha"));
    change(sub);
    CSubscriberRecord fresh(&g_DatabaseManager);
    ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
    ASSERT_TRUE(fresh.BeginEdit());
    fresh = sub;
    ASSERT_TRUE(fresh.EndEdit());
  }

  size_t logFrom_ = 0;
  merrowtide::testing::TempDir mailRoot_{"list-mailbox"};
  std::unique_ptr<DovecotServer> dovecot_;
};

TEST(PostingRules, DecisionTableAndTheRingHash) {
  struct Case {
    char type;
    BOOL member, subPost, nonPost;
    PostingOutcome expected;
  };
  const Case cases[] = {
      {'U', TRUE, TRUE, FALSE, POSTING_ACCEPT},          {'U', TRUE, FALSE, TRUE, POSTING_DENY_MEMBER},
      {'U', FALSE, FALSE, TRUE, POSTING_ACCEPT},         {'U', FALSE, TRUE, FALSE, POSTING_DENY_NONMEMBER},
      {'M', TRUE, TRUE, FALSE, POSTING_MODERATE},        {'M', TRUE, FALSE, TRUE, POSTING_DENY_MEMBER},
      {'M', FALSE, FALSE, TRUE, POSTING_MODERATE},       {'M', FALSE, TRUE, FALSE, POSTING_DENY_NONMEMBER},
      {'m', TRUE, TRUE, TRUE, POSTING_IGNORE},           {'u', FALSE, TRUE, TRUE, POSTING_IGNORE},
      {'X', TRUE, TRUE, TRUE, POSTING_IGNORE},           {'\0', TRUE, TRUE, TRUE, POSTING_IGNORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " member=" + std::to_string(c.member));
    EXPECT_EQ(DecidePosting(c.type, c.member, c.subPost, c.nonPost), c.expected);
  }
  // The register without its final complement; "abc" is the known value, and zlib's CRC-32 is
  // its complement for any text.
  EXPECT_EQ(Crc32Register("abc", 3), 0xCADBBE3Du);
  const std::string sample = "From: a\r\nbody \x01\xff text";
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(
      {"/usr/bin/python3", "-c", "import sys, zlib; print(zlib.crc32(bytes.fromhex(sys.argv[1])))", ToHex(sample)},
      {}, true);
  ASSERT_EQ(run.exitCode, 0) << run.error;
  EXPECT_EQ(Crc32Register(sample.data(), sample.size()), ~static_cast<DWORD>(std::stoul(run.output)));
}

// What counts as an answer to a subject: the subject with a short prefix ending in ':' before
// it, compared with folding undone, blanks run together and letter case ignored.
TEST(LoopGuard, AnAnswerIsTheSubjectWithAnAnswerPrefix) {
  EXPECT_EQ(LoopSubject("  Re:  Plans\r\n\tfor   Friday "), "re: plans for friday");
  struct Case {
    const char* answer;
    const char* subject;
    bool answers;
  };
  const Case cases[] = {
      {"Re: Plans", "Plans", true},
      {"RE:Plans", "plans", true},
      {"AW: Re: Plans", "Re: Plans", true},
      {"Re: Re: Plans", "Plans", true},
      {"Automatic reply: Plans", "Plans", true},
      {"Re:", "", true},
      {"Plans", "Plans", false},                  // the same subject answers nothing
      {"Oh Plans", "Plans", false},               // no answer prefix
      {"Re: Plans for Friday", "Plans", false},   // another subject
      {"[Ticket 7] Plans", "Plans", false},
      {"A prefix far too long to be an answer prefix at all: Plans", "Plans", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " / " + c.subject);
    EXPECT_EQ(AnswersSubject(LoopSubject(c.answer), LoopSubject(c.subject)), c.answers);
  }
}

class DuplicateRingTest : public lt::EngineFixture {
 protected:
  static void SetAllowDupes(DWORD type, const void* data, DWORD size) {
    merrowtide::registry::Key key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_PRODUCT_KEY), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key.get(), "AllowDupes", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
};

TEST_F(DuplicateRingTest, TheRingHolds2000HashesAndOnlyADwordAllowDupesTurnsItOff) {
  ResetDuplicateRing();
  constexpr int32_t kArea = 7;
  auto message = [](const std::string& subject) {
    return merrowtide::mail::ParseMessage("From: a@x.org\nTo: l@y.org\nSubject: " + subject + "\n\nbody\n");
  };
  const merrowtide::mail::MailMessage first = message("first");
  EXPECT_FALSE(IsDuplicateMessage(first, kArea));
  EXPECT_TRUE(IsDuplicateMessage(first, kArea));
  // Duplicates are per list: the same posting to another list is new there, and then known there.
  EXPECT_FALSE(IsDuplicateMessage(first, kArea + 1));
  EXPECT_TRUE(IsDuplicateMessage(first, kArea + 1));
  EXPECT_NE(DuplicateHash(first, kArea), DuplicateHash(first, kArea + 1));
  ResetDuplicateRing();
  EXPECT_FALSE(IsDuplicateMessage(first, kArea));
  EXPECT_TRUE(IsDuplicateMessage(first, kArea));
  for (int n = 1; n < kDuplicateRingSize; ++n) ASSERT_FALSE(IsDuplicateMessage(message(std::to_string(n)), kArea));
  EXPECT_TRUE(IsDuplicateMessage(first, kArea));  // the 2000th newer hash has not pushed it out yet
  EXPECT_FALSE(IsDuplicateMessage(message("one more"), kArea));
  EXPECT_FALSE(IsDuplicateMessage(first, kArea));  // now it has

  // A string "1" is no DWORD: detection stays on.
  ResetDuplicateRing();
  SetAllowDupes(REG_SZ, "1", 2);
  const merrowtide::mail::MailMessage second = message("second");
  EXPECT_FALSE(IsDuplicateMessage(second, kArea));
  EXPECT_TRUE(IsDuplicateMessage(second, kArea));
  // A DWORD 1 turns it off and records nothing, so a copy sent after it is cleared is not caught.
  const DWORD on = 1, off = 0;
  SetAllowDupes(REG_DWORD, &on, sizeof on);
  const merrowtide::mail::MailMessage third = message("third");
  EXPECT_FALSE(IsDuplicateMessage(second, kArea));
  EXPECT_FALSE(IsDuplicateMessage(third, kArea));
  EXPECT_FALSE(IsDuplicateMessage(third, kArea));
  SetAllowDupes(REG_DWORD, &off, sizeof off);
  EXPECT_FALSE(IsDuplicateMessage(third, kArea));
  EXPECT_TRUE(IsDuplicateMessage(third, kArea));
}

TEST_F(PopProcessorTest, MemberPostingIsStoredAndFannedOutRefusalsCarryTheOriginalDuplicatesAreDropped) {
  Subscribe("ann@example.org", "alpha");
  Subscribe("bob@example.org", "alpha");
  SetSubscription("ann@example.org", [](CSubscriberRecord& s) { s.m_Ack = true; });
  const std::string annPost = Posting("Ann <ann@example.org>", "Hello list", "First post.\n");
  const std::string carlPost = Posting("carl@example.net", "100% %s%n off", "Buy %s%d now\n");
  Pass({annPost, annPost, carlPost, carlPost, Posting("MAILER-DAEMON@example.net", "bounce", "x\n"),
        Posting("nobody", "no address", "x\n"), Posting("eve@example.net", "loop", "x\n", "X-Loop: CONTROL@Lists.Test\n"),
        Posting("alpha@lists.test", "ourselves", "x\n")});
  EXPECT_EQ(MailboxCount(), 0);

  const CListRecord list = List("alpha");
  const std::vector<CMessageRecord> stored = Postings(list.m_AreaId);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].GetField("Subject"), "Hello list");
  EXPECT_EQ(Subscription("ann@example.org", "alpha")->m_TotPost, 1);
  EXPECT_TRUE(Logged("Added message to list alpha from ann@example.org")) << Log();
  EXPECT_TRUE(Logged("Received identical duplicate message from ann@example.org.  Message discarded."));
  EXPECT_TRUE(Logged("Received identical duplicate message from carl@example.net.  Message discarded."));
  EXPECT_TRUE(Logged("Denied message to list alpha from carl@example.net (Non-Subscriber)"));
  EXPECT_TRUE(Logged("Invalid return address found in message to alpha from MAILER-DAEMON@example.net"));
  EXPECT_TRUE(Logged("X-Loop header found in message from eve@example.net to alpha.  Message loop detected!"));

  // The acknowledgement and one refusal (the duplicate refused posting gets none).
  std::vector<Mail> mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 2u) << Log();
  EXPECT_EQ(mails[0].Field("Subject"), "Message was posted to list alpha.");
  EXPECT_EQ(mails[0].envelope, (std::vector<std::string>{"control@lists.test", "ann@example.org"}));
  EXPECT_EQ(mails[1].Field("Subject"), "Non-Member posting is not allowed");
  EXPECT_EQ(mails[1].Field("X-Loop"), "control@lists.test");
  EXPECT_EQ(mails[1].envelope, (std::vector<std::string>{"control@lists.test", "carl@example.net"}));
  // The original follows the separator as it came, '%' and all, never read as a format.
  const size_t follows = mails[1].text.find("--------------- Your message follows ---------------\n");
  ASSERT_NE(follows, std::string::npos) << mails[1].text;
  EXPECT_NE(mails[1].text.find("Subject: 100% %s%n off\n", follows), std::string::npos) << mails[1].text;
  EXPECT_NE(mails[1].text.find("\n\nBuy %s%d now\n", follows), std::string::npos) << mails[1].text;

  // The send processor distributes what was stored.
  CListRecord sending = List("alpha");
  SendNewMessages(sending, runtime_);
  mails = ReadMails(sink_);
  bool fannedOut = false;
  for (size_t n = 2; n < mails.size(); ++n)
    if (mails[n].Field("Subject") == "Hello list" &&
        std::count(mails[n].envelope.begin() + 1, mails[n].envelope.end(), "bob@example.org") == 1)
      fannedOut = true;
  EXPECT_TRUE(fannedOut) << Log();
}

TEST_F(PopProcessorTest, SizeLimitsAreInclusiveAndOnlyAPlainSenderGetsTheOversizeReply) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  const std::string atLimit = Posting("dora@example.org", "big", std::string(300, 'a') + "\n");
  UpdateList("alpha", [&](CListRecord& l) {
    l.m_SizeLimit = true;
    l.m_UpperLimit = static_cast<int32_t>(atLimit.size());
  });
  const std::string below = Posting("dora@example.org", "big", std::string(299, 'a') + "\n");
  ASSERT_EQ(below.size() + 1, atLimit.size());
  Pass({atLimit, below, Posting("Mailer-Daemon@example.org", "big", std::string(400, 'b') + "\n"),
        Posting("x@example.org", "big", std::string(400, 'b') + "\n", "X-Loop: control@lists.test\n")});
  EXPECT_EQ(MailboxCount(), 0);
  EXPECT_EQ(Postings(List("alpha").m_AreaId).size(), 1u);

  std::vector<Mail> mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 1u) << Log();
  EXPECT_EQ(mails[0].Field("Subject"), "Your message was too large.");
  EXPECT_EQ(mails[0].envelope, (std::vector<std::string>{"control@lists.test", "dora@example.org"}));
  EXPECT_TRUE(mails[0].multipart);
  EXPECT_EQ(mails[0].partTypes, (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(mails[0].defects, 0);

  // Without a list limit the 2 MiB cap still holds, inclusive.
  UpdateList("alpha", [](CListRecord& l) { l.m_SizeLimit = false; });
  const std::string head = "From: dora@example.org\nTo: alpha@lists.test\nSubject: huge\n\n";
  std::string huge = head + std::string(2097152 - head.size() - 1, 'c') + "\n";
  ASSERT_EQ(huge.size(), 2097152u);
  Pass({huge});
  EXPECT_EQ(MailboxCount(), 0);
  EXPECT_EQ(Postings(List("alpha").m_AreaId).size(), 1u);
  EXPECT_EQ(ReadMails(sink_).size(), 2u);
}

TEST_F(PopProcessorTest, ModeratedListHoldsApprovesOnlyWithTheCodeAndRejects) {
  UpdateList("alpha", [](CListRecord& l) {
    l.m_ListType = "M";
    l.m_NonPost = false;
  });
  Subscribe("ann@example.org", "alpha");
  const std::string annPost = Posting("Ann Author <ann@example.org>", "Held one", "Please post this.\n",
                                      "X-Merrowtide-Approval: planted\n");
  Pass({annPost, Posting("carl@example.net", "Outsider", "Let me in.\n")});
  EXPECT_EQ(MailboxCount(), 0);
  const int32_t modArea = ModeratorArea();
  ASSERT_GT(modArea, 0);
  std::vector<CMessageRecord> held = Postings(modArea);
  ASSERT_EQ(held.size(), 1u);
  const int32_t heldId = held[0].m_MessageId;
  EXPECT_TRUE(Postings(List("alpha").m_AreaId).empty());

  std::vector<Mail> mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 2u) << Log();
  const Mail& notice = mails[0];
  EXPECT_EQ(notice.envelope, (std::vector<std::string>{"ann@example.org", kModerator}));
  EXPECT_EQ(notice.Field("From"), "Ann Author <ann@example.org>");
  // "Moderator Message <id> <32 hex digits>"
  const std::string subject = notice.Field("Subject");
  const std::string prefix = "Moderator Message " + std::to_string(heldId) + " ";
  ASSERT_EQ(subject.rfind(prefix, 0), 0u) << subject;
  const std::string token = subject.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u) << subject;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << subject;
  EXPECT_TRUE(notice.multipart);
  EXPECT_EQ(notice.partTypes, (std::vector<std::string>{"text/plain", "message/rfc822", "text/plain"}));
  EXPECT_EQ(notice.inner.count("Subject") ? notice.inner.at("Subject") : "<absent>", "Held one");  // the enclosed posting keeps its own header
  EXPECT_EQ(notice.inner.count("X-Merrowtide-Approval"), 0u);
  EXPECT_EQ(notice.defects, 0);
  EXPECT_EQ(mails[1].Field("Subject"), "Non-Member posting is not allowed");
  EXPECT_TRUE(Logged("Redirected message from ann@example.org to moderator mod@example.org for list alpha"));

  // Approvals that lack the code, carry a wrong one, or come from someone other than the
  // moderator release nothing, and each approver is told why (never what the code is).
  const std::string id = std::to_string(heldId);
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  Pass({Posting(kModerator, "Re: Moderator Message " + id, "ok\n"),
        Posting(kModerator, "Re: Moderator Message " + id + " " + wrong, "ok\n"),
        Posting(kModerator, "Re: Moderator Message " + id + " planted", "ok\n"),
        Posting(kOwner, "Re: Moderator Message " + id + " " + token, "ok\n")});
  EXPECT_EQ(MailboxCount(), 0);
  EXPECT_TRUE(Postings(List("alpha").m_AreaId).empty());
  EXPECT_EQ(Postings(modArea).size(), 1u);
  mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 6u) << Log();
  struct Refusal {
    const char* approver;
    std::string reason;
  };
  const std::string refused = "The approval of message " + id + " for list alpha was refused: ";
  const Refusal refusals[] = {
      {kModerator, refused + "its Subject carries no approval code."},
      {kModerator, refused + "the approval code in its Subject does not match."},
      {kModerator, refused + "the approval code in its Subject does not match."},
      {kOwner, refused + "only the list's moderator can approve held messages."},
  };
  for (size_t i = 0; i < std::size(refusals); ++i) {
    SCOPED_TRACE(i);
    const Mail& reply = mails[2 + i];
    EXPECT_EQ(reply.Field("Subject"), "Error processing message");
    EXPECT_EQ(reply.envelope, (std::vector<std::string>{"control@lists.test", refusals[i].approver}));
    EXPECT_EQ(reply.Field("To"), kModerator);
    EXPECT_EQ(reply.Field("X-Loop"), "control@lists.test");
    EXPECT_EQ(reply.text.rfind(refusals[i].reason, 0), 0u) << reply.text;
    EXPECT_EQ(reply.text.find(token), std::string::npos) << reply.text;
    EXPECT_EQ(reply.defects, 0);
  }

  // The moderator's plain reply approves it: stored in the list under its author, held copy gone.
  Pass({Posting(kModerator, "Re: Moderator Message " + id + " " + token, "Fine by me.\n   oK  \n")});
  std::vector<CMessageRecord> posted = Postings(List("alpha").m_AreaId);
  ASSERT_EQ(posted.size(), 1u) << Log();
  EXPECT_EQ(posted[0].GetField("From"), "Ann Author <ann@example.org>");
  EXPECT_EQ(posted[0].GetField("X-Merrowtide-Approval"), "");
  EXPECT_TRUE(Postings(modArea).empty());
  EXPECT_EQ(Subscription("ann@example.org", "alpha")->m_TotPost, 1);
  EXPECT_TRUE(Logged("Moderator mod@example.org approved message " + id));
  EXPECT_TRUE(Logged("Added message to list alpha from ann@example.org"));

  // A second approval finds nothing: the moderator is told.
  Pass({Posting(kModerator, "Fw: Moderator Message " + id + " " + token, "OK\n")});
  mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 7u);
  EXPECT_EQ(mails[6].Field("Subject"), "Error processing message");
  EXPECT_EQ(mails[6].envelope, (std::vector<std::string>{"control@lists.test", kModerator}));
  EXPECT_EQ(mails[6].text, "The message to be processed was not located in the moderator database!\n");
  EXPECT_EQ(Postings(List("alpha").m_AreaId).size(), 1u);
}

TEST_F(PopProcessorTest, APostingThatCannotBeStoredStaysInTheMailboxAndIsNotTakenForADuplicate) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  const std::string post = Posting("dora@example.org", "Kept", "Try again later.\n");
  ASSERT_TRUE(g_DatabaseManager.ExecuteSQL("alter table messages rename to messages_away"));
  Pass({post});
  ASSERT_TRUE(g_DatabaseManager.ExecuteSQL("alter table messages_away rename to messages"));
  EXPECT_EQ(MailboxCount(), 1);
  EXPECT_FALSE(Logged("Added message to list alpha from dora@example.org"));

  ProcessListMailbox(List("alpha"), runtime_);
  EXPECT_EQ(MailboxCount(), 0);
  const std::vector<CMessageRecord> stored = Postings(List("alpha").m_AreaId);
  ASSERT_EQ(stored.size(), 1u) << Log();
  EXPECT_EQ(stored[0].GetField("Subject"), "Kept");
}

TEST_F(PopProcessorTest, ANulByteIsReplacedByABlankAndThePostingStored) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  // The store refuses a text with a NUL byte in it: the byte goes, the posting does not.
  Pass({Posting("dora@example.org", "Poison", std::string("bad \0 byte\n", 11)),
        Posting("eli@example.org", "Fine", "A good one.\n")});
  EXPECT_EQ(MailboxCount(), 0);
  const std::vector<CMessageRecord> stored = Postings(List("alpha").m_AreaId);
  ASSERT_EQ(stored.size(), 2u) << Log();
  EXPECT_EQ(stored[0].GetField("Subject"), "Poison");
  EXPECT_EQ(stored[0].m_Message.body, "bad   byte\n");
  EXPECT_EQ(stored[1].GetField("Subject"), "Fine");
  EXPECT_TRUE(Logged("Message from dora@example.org to list alpha held 1 NUL bytes; each was replaced by a blank."))
      << Log();
}

TEST_F(PopProcessorTest, APostingThatCannotBeRetrievedStaysAndIsReportedOnce) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  Mailbox({Posting("ann@example.org", "First", "one\n"), Posting("bob@example.org", "Unreadable", "two\n"),
           Posting("cat@example.org", "Third", "three\n")});
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mailRoot_.path()))
    if (entry.is_regular_file() && entry.path().parent_path().parent_path().filename() == "Maildir")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  ASSERT_EQ(files.size(), 3u);
  // The server can list the message but not read it.
  const std::filesystem::path unreadable = lt::MakeUnreadable(files[1]);

  // However many passes: the message is never thrown away, and the log tells of it once.
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    ProcessListMailbox(List("alpha"), runtime_);
    EXPECT_EQ(MailboxCount(), 1);
  }
  const std::vector<std::string> lines = LogTexts(logFrom_);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("could not be retrieved") != std::string::npos; }),
            1)
      << Log();
  std::vector<std::string> subjects;
  for (const CMessageRecord& m : Postings(List("alpha").m_AreaId)) subjects.push_back(m.GetField("Subject"));
  EXPECT_EQ(subjects, (std::vector<std::string>{"First", "Third"}));
}

// A posting's body reaches the members as it came through the list's mailbox: with an empty
// header and footer byte for byte (blanks at line ends, a bare CR inside a line, lines of dots,
// nothing added before or after it); with texts, only the texts and their line ends are added.
TEST_F(PopProcessorTest, ThePostingBodyGoesOutAsItCame) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  Subscribe("ann@example.org", "alpha");
  const std::string body = "flowed \nsigned  \nbare\rCR inside a line\n.\n..dots\n\nend  \n";
  std::string wire;
  for (char c : body) wire += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* name;
    std::string header, footer, expected;
  };
  const std::vector<Case> cases = {
      {"empty texts", "", "", wire},
      {"with texts", "-- top --", "-- bottom --\n", "-- top --\r\n" + wire + "\r\n-- bottom --\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CListRecord texts = List("alpha");
    for (auto [id, text] : {std::pair{texts.m_HeadId, c.header}, std::pair{texts.m_FootId, c.footer}}) {
      CMessageRecord message(&g_DatabaseManager);
      ASSERT_TRUE(message.Get(texts.m_AreaId, id));
      message.m_Message.body = text;
      ASSERT_TRUE(message.Update());
    }
    const int before = sink_.MessageCount();
    Pass({Posting("carl@example.net", c.name, body)});
    CListRecord list = List("alpha");
    (void)SendNewMessages(list, runtime_);
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
    ASSERT_EQ(sink_.MessageCount(), before + 1) << Log();
    ASSERT_EQ(sink_.Envelope(before + 1), (std::vector<std::string>{"alpha@lists.test", "ann@example.org"}));
    const std::string got = sink_.Message(before + 1);  // the data as received, dot-stuffing undone
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.expected);
  }
}

// A list saved without a POP3 password (a new list item's default) cannot log in: the log says so
// once, not a failed login on every pass, and the mailbox is read once the list has one.
TEST_F(PopProcessorTest, AListWithoutAPasswordIsReportedOnceAndReadOnceItHasOne) {
  Mailbox({Posting("ann@example.org", "Waiting", "one\n")});
  UpdateList("alpha", [](CListRecord& l) { l.m_Password.clear(); });
  for (int pass = 1; pass <= 3; ++pass) ProcessListMailbox(List("alpha"), runtime_);
  EXPECT_EQ(MailboxCount(), 1);
  std::vector<std::string> lines = LogTexts(logFrom_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "List alpha has no POP3 password; its mailbox is not read until it has one."),
            1)
      << Log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("POP3") != std::string::npos; }),
            1)
      << Log();

  UpdateList("alpha", [](CListRecord& l) { l.m_Password = DovecotServer::kPassword; });
  ProcessListMailbox(List("alpha"), runtime_);
  EXPECT_EQ(MailboxCount(), 0);
}

// A posting whose stored form would pass the store's 2 MiB (its long header is folded when it is
// written) can never be stored: its sender is told why, the owner finds it kept aside, and the
// mailbox goes on.
TEST_F(PopProcessorTest, APostingTooLongToStoreIsAnsweredAndKeptAside) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  std::string subject;
  while (subject.size() < 60000) subject += "word ";
  std::string posting = Posting("dora@example.org", subject, "");
  posting += std::string(GetMaxMessageSize() - 2 - posting.size(), 'b') + "\n";
  ASSERT_LT(posting.size(), GetMaxMessageSize());
  ASSERT_GT(merrowtide::mail::ParseMessage(posting).Text().size(), kMaxStoredMessage);
  Pass({posting, Posting("eli@example.org", "Fine", "A good one.\n")});
  EXPECT_EQ(MailboxCount(), 0);
  const std::vector<CMessageRecord> stored = Postings(List("alpha").m_AreaId);
  ASSERT_EQ(stored.size(), 1u) << Log();
  EXPECT_EQ(stored[0].GetField("Subject"), "Fine");

  // Kept aside as it was retrieved, for the owner.
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(UnhandledFolder(List("alpha")))) kept.push_back(entry);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(UnhandledFolder(List("alpha")), storage_ + "/alpha.unhandled");
  EXPECT_EQ(merrowtide::testing::ReadFile(kept[0].string()), posting);
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<Mail> mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].envelope, (std::vector<std::string>{"control@lists.test", "dora@example.org"}));
  EXPECT_EQ(mails[0].Field("Subject"), "Your message to list alpha was not posted.");
  EXPECT_NE(mails[0].text.find("could not be posted: it is longer than the 2097152 characters"), std::string::npos)
      << mails[0].text;
}

// The oversize reply names the limit that refused the message: the list's own when SIZELIMIT is
// on, the 2 MiB hard limit when it is off (whatever UPPERLIMIT says then).
TEST_F(PopProcessorTest, TheOversizeReplyNamesTheLimitApplied) {
  UpdateList("alpha", [](CListRecord& l) {
    l.m_NonPost = true;
    l.m_UpperLimit = 65535;
  });
  const std::string head = "From: dora@example.org\nTo: alpha@lists.test\nSubject: huge\n\n";
  struct Case {
    bool sizeLimit;
    size_t size;
    const char* named;
  };
  const Case cases[] = {{false, GetMaxMessageSize(), "larger than 2097152 bytes"},
                        {true, 70000, "larger than 65535 bytes"}};
  int replies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    UpdateList("alpha", [&](CListRecord& l) { l.m_SizeLimit = c.sizeLimit; });
    Pass({head + std::string(c.size - head.size() - 1, 'c') + "\n"});
    const std::vector<Mail> mails = ReadMails(sink_);
    ASSERT_EQ(mails.size(), static_cast<size_t>(++replies));
    EXPECT_EQ(mails.back().Field("Subject"), "Your message was too large.");
    EXPECT_NE(mails.back().text.find(c.named), std::string::npos) << mails.back().text;
  }
}

// Every posting refused for its size is answered and logged, however large: one at the list's
// limit, and a 10 MiB one as a mail server takes it in (far over the 2 MiB cap).
TEST_F(PopProcessorTest, EveryOversizePostingIsAnsweredAndLogged) {
  UpdateList("alpha", [](CListRecord& l) {
    l.m_NonPost = true;
    l.m_SizeLimit = true;
    l.m_UpperLimit = 100000;
  });
  const std::string head = "From: dora@example.org\nTo: alpha@lists.test\nSubject: huge\n\n";
  std::string line;
  for (int i = 0; line.size() < 76; ++i) line += static_cast<char>('a' + i % 26);
  line += "\n";
  auto posting = [&](size_t size) {
    std::string text = head;
    while (text.size() + line.size() <= size) text += line;
    return text + std::string(size - text.size() - 1, 'z') + "\n";
  };
  const size_t sizes[] = {100000, 10 * 1024 * 1024};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const int before = sink_.MessageCount();
    const size_t logBefore = LogTexts(logFrom_).size();
    Pass({posting(size)});
    EXPECT_EQ(MailboxCount(), 0);
    ASSERT_EQ(sink_.MessageCount(), before + 1) << Log();
    const std::vector<Mail> mails = ReadMails(sink_);
    EXPECT_EQ(mails.back().Field("Subject"), "Your message was too large.");
    EXPECT_EQ(mails.back().envelope, (std::vector<std::string>{"control@lists.test", "dora@example.org"}));
    const std::vector<std::string> lines = LogTexts(logFrom_);
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(logBefore), lines.end(),
                            [](const std::string& l) { return l.rfind("Message from dora@example.org to list alpha was refused for its size", 0) == 0; }),
              1)
        << Log();
  }
  EXPECT_TRUE(Postings(List("alpha").m_AreaId).empty());
}

TEST_F(PopProcessorTest, TheThreadReadsTheMailboxUntilShutdownAndLeavesTheRestThere) {
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  Mailbox({Posting("dora@example.org", "One", "1\n"), Posting("dora@example.org", "Two", "2\n")});
  runtime_.Intervals().popWaitFactor = 1000;  // one list: a second before it
  std::thread thread([this] { (void)ListPopProcessorProc(runtime_); });
  EXPECT_TRUE(merrowtide::testing::Eventually([&] { return Postings(List("alpha").m_AreaId).size() == 2u; }, 30s))
      << Log();
  EXPECT_EQ(MailboxCount(), 0);
  runtime_.RequestShutdown();
  thread.join();

  // Once shutdown has begun no message is taken on: all stay for the next start.
  Mailbox({Posting("dora@example.org", "Three", "3\n"), Posting("dora@example.org", "Four", "4\n")});
  ProcessListMailbox(List("alpha"), runtime_);
  EXPECT_EQ(MailboxCount(), 2);
  EXPECT_EQ(Postings(List("alpha").m_AreaId).size(), 2u);
}

TEST_F(PopProcessorTest, CommandsByPostAndBannedMembers) {
  UpdateList("alpha", [](CListRecord& l) {
    l.m_ListSubOk = true;
    l.m_NonPost = true;
  });
  Subscribe("ann@example.org", "alpha");
  Subscribe("bob@example.org", "alpha");
  SetSubscription("bob@example.org", [](CSubscriberRecord& s) { s.m_Banned = true; });
  Subscribe("nell@example.org", "alpha");
  SetSubscription("nell@example.org", [](CSubscriberRecord& s) { s.m_NoPost = true; });
  Pass({Posting("dan@example.org", "question", "How do I subscribe?\n"),
        Posting("bob@example.org", "bye", "signoff\n"),
        Posting("nell@example.org", "hi", "Just saying hello.\n")});
  EXPECT_EQ(MailboxCount(), 0);
  EXPECT_TRUE(Subscription("dan@example.org", "alpha").has_value());
  EXPECT_FALSE(Subscription("bob@example.org", "alpha").has_value());
  EXPECT_TRUE(Logged("Subscriber bob@example.org attempted to post to list alpha and was denied.")) << Log();
  EXPECT_TRUE(Logged("Subscriber nell@example.org attempted to post to list alpha and was denied.")) << Log();
  EXPECT_TRUE(Postings(List("alpha").m_AreaId).empty());
}

// Automatic mail (RFC 3834 Auto-Submitted, Precedence bulk/junk/list, a null envelope sender, a
// delivery report) is neither distributed nor answered, on a list and at the control address; a
// posting that says "Auto-Submitted: no" is an ordinary one.
TEST_F(PopProcessorTest, AutomaticMailIsNeitherDistributedNorAnswered) {
  Subscribe("ann@example.org", "alpha");
  const std::string dsn =
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"dsn\"\n";
  const std::string dsnBody =
      "--dsn\nContent-Type: text/plain\n\nYour message could not be delivered.\n"
      "--dsn\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.net\n\n"
      "Final-Recipient: rfc822; gone@example.net\nAction: failed\nStatus: 5.1.1\n--dsn--\n";
  struct Case {
    const char* from;
    const char* subject;
    std::string extra;
    std::string body;
    const char* logged;  // the reason the log names; nullptr: an ordinary posting
  };
  const std::vector<Case> cases = {
      {"ann@example.org", "Away 1", "Auto-Submitted: auto-replied\n", "I am away.\n", "Auto-Submitted: auto-replied"},
      {"carl@example.net", "Away 2", "Auto-Submitted: Auto-Generated; owner=x\n", "x\n",
       "Auto-Submitted: auto-generated"},
      {"carl@example.net", "Bulk", "Precedence: bulk\n", "x\n", "Precedence: bulk"},
      {"carl@example.net", "Junk", "Precedence: JUNK\n", "x\n", "Precedence: junk"},
      {"carl@example.net", "List", "Precedence: list\n", "x\n", "Precedence: list"},
      {"carl@example.net", "Null sender", "Return-Path: < >\n", "x\n", "a null envelope sender"},
      // Our own mail server records the envelope sender in a field of its own.
      {"dora@example.net", "Null sender here", "X-KVSMTP-Originator: <>\n", "x\n", "a null envelope sender"},
      {"postmaster@example.net", "Undeliverable", dsn, dsnBody, "a delivery report"},
      {"ann@example.org", "Ordinary", "Auto-Submitted: no\n", "Hello.\n", nullptr},
  };
  std::vector<std::string> posts;
  std::vector<std::string> commands;
  for (const Case& c : cases) {
    posts.push_back(Posting(c.from, c.subject, c.body, c.extra));
    commands.push_back(lt::ControlMail(c.from, "help\n", c.extra));
  }
  Pass(posts);
  EXPECT_EQ(MailboxCount(), 0);
  const std::vector<CMessageRecord> stored = Postings(List("alpha").m_AreaId);
  ASSERT_EQ(stored.size(), 1u) << Log();
  EXPECT_EQ(stored[0].GetField("Subject"), "Ordinary");
  for (const Case& c : cases) {
    if (c.logged == nullptr) continue;
    SCOPED_TRACE(c.subject);
    EXPECT_TRUE(Logged(std::string("Automatic message (") + c.logged + ") from " + c.from +
                       " to list alpha.  It is neither distributed nor answered."))
        << Log();
  }
  // Not one refusal went out (the non-members' postings would have drawn one each).
  EXPECT_EQ(sink_.MessageCount(), 0) << Log();

  // The control address answers none of them either; the ordinary one gets its help.
  for (const std::string& mail : commands)
    EXPECT_EQ(DispatchControlMessage(CMessageText(std::string_view(mail)), runtime_), TRUE);
  const std::vector<Mail> mails = ReadMails(sink_);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Field("Subject"), "Help for Merrowtide");
  EXPECT_TRUE(Logged("Automatic message (a delivery report) from postmaster@example.net to control.  It is not answered."))
      << Log();
}

// A member whose mail program answers every mail it gets, list mail included, with and without
// Auto-Submitted: its answers never become postings, so no loop can start.
TEST_F(PopProcessorTest, AnAutoResponderMemberStartsNoLoop) {
  Subscribe("ann@example.org", "alpha");
  Subscribe("robot@example.org", "alpha");
  struct Flavour {
    const char* name;
    const char* headers;  // what the responder marks its answers with
  };
  const Flavour flavours[] = {
      {"Auto-Submitted", "Auto-Submitted: auto-replied\n"},
      {"vacation with Precedence", "Precedence: junk\n"},
      {"a null envelope sender", "Return-Path: <>\n"},
  };
  int round = 0;
  for (const Flavour& f : flavours) {
    SCOPED_TRACE(f.name);
    int answered = sink_.MessageCount();
    Pass({Posting("ann@example.org", std::string("Topic of ") + f.name, "Hello all.\n")});
    CListRecord list = List("alpha");
    (void)SendNewMessages(list, runtime_);
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
    // The responder answers each list mail that reached it, to the list's Reply-To; each answer is
    // delivered to the list's mailbox and the list server does its passes.
    for (int step = 0; step < 4; ++step) {
      std::vector<std::string> answers;
      const std::vector<Mail> mails = ReadMails(sink_);
      for (int n = answered; n < static_cast<int>(mails.size()); ++n) {
        const Mail& m = mails[static_cast<size_t>(n)];
        if (std::count(m.envelope.begin() + 1, m.envelope.end(), "robot@example.org") == 0) continue;
        answers.push_back("From: robot@example.org\nTo: alpha@lists.test\nSubject: Re: " + m.Field("Subject") +
                          "\n" + f.headers + "\nI am away until Monday (" + std::to_string(++round) + ").\n");
      }
      answered = static_cast<int>(mails.size());
      if (answers.empty()) break;
      Pass(answers);
      list = List("alpha");
      (void)SendNewMessages(list, runtime_);
      ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
    }
    int fromRobot = 0;
    for (const CMessageRecord& m : Postings(List("alpha").m_AreaId))
      if (m.GetField("From") == "robot@example.org") ++fromRobot;
    EXPECT_LE(fromRobot, 1) << Log();
    EXPECT_EQ(fromRobot, 0) << Log();
  }
}

// Members whose mail program answers every mail it gets with "Re: <subject>" to the Reply-To and
// marks its answers in no way (no Auto-Submitted, Precedence ignored, no In-Reply-To): one with
// repro on, which gets its own answers back, and one beside it without. Each gets one answer
// distributed for each posting by a person; its next ones are held back with a log line naming
// it, and the loop ends by itself. A person answering two threads at once, and one of them
// again, goes through every time.
TEST_F(PopProcessorTest, ANaiveAutoResponderMemberCausesAtMostOneExtraPosting) {
  const uint32_t savedReplyTo = g_Settings.GetReplyToList();
  ASSERT_TRUE(g_Settings.SetReplyToList(1));
  const std::vector<std::string> robots = {"robot@example.org", "helpdesk@example.net"};
  Subscribe("ann@example.org", "alpha");
  Subscribe("bob@example.org", "alpha");
  for (const std::string& robot : robots) Subscribe(robot.c_str(), "alpha");
  SetSubscription("helpdesk@example.net", [](CSubscriberRecord& s) { s.m_Repro = false; });

  Pass({Posting("Ann <ann@example.org>", "Plans for Friday", "Who comes along?\n"),
        Posting("Ann <ann@example.org>", "Lunch", "Anyone for lunch?\n")});
  CListRecord list = List("alpha");
  (void)SendNewMessages(list, runtime_);
  ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
  // Each round, people first: Bob answers both threads at once, then the first one again,
  // keeping its subject as mail programs do. Then every robot answers each list mail that reached
  // it since the last round, to the mail's Reply-To. The answers reach the list's mailbox, and
  // the list server does its passes.
  const std::vector<std::vector<std::string>> people = {
      {Posting("Bob <bob@example.org>", "Re: Plans for Friday", "Count me in.\n"),
       Posting("Bob <bob@example.org>", "Re: Lunch", "Yes, at noon.\n")},
      {Posting("Bob <bob@example.org>", "Re: Plans for Friday", "And I bring the cake.\n")},
  };
  int answered = 0;
  int rounds = 0;
  for (; rounds < 8; ++rounds) {
    std::vector<std::string> answers;
    if (rounds < static_cast<int>(people.size())) answers = people[static_cast<size_t>(rounds)];
    const std::vector<Mail> mails = ReadMails(sink_);
    for (int n = answered; n < static_cast<int>(mails.size()); ++n) {
      const Mail& m = mails[static_cast<size_t>(n)];
      if (m.envelope.empty() || m.envelope[0] != "alpha@lists.test") continue;  // not list mail
      for (const std::string& robot : robots) {
        if (std::count(m.envelope.begin() + 1, m.envelope.end(), robot) == 0) continue;
        ASSERT_EQ(m.Field("Reply-To"), "alpha@lists.test");
        answers.push_back("From: " + robot + "\nTo: " + m.Field("Reply-To") + "\nSubject: Re: " + m.Field("Subject") +
                          "\n\nThank you for your mail.  It has been received (" + std::to_string(n) + ").\n");
      }
    }
    answered = static_cast<int>(mails.size());
    if (answers.empty()) break;
    Pass(answers);
    list = List("alpha");
    (void)SendNewMessages(list, runtime_);
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
  }
  EXPECT_LT(rounds, 8) << "the loop did not end";
  std::map<std::string, int> postings;
  for (const CMessageRecord& m : Postings(List("alpha").m_AreaId))
    ++postings[GetSenderAddress(m.m_Message, TRUE) + " " + m.GetField("Subject")];
  EXPECT_EQ(postings, (std::map<std::string, int>{{"ann@example.org Lunch", 1},
                                                  {"ann@example.org Plans for Friday", 1},
                                                  {"bob@example.org Re: Lunch", 1},
                                                  {"bob@example.org Re: Plans for Friday", 2},
                                                  {"helpdesk@example.net Re: Lunch", 1},
                                                  {"helpdesk@example.net Re: Plans for Friday", 1},
                                                  {"robot@example.org Re: Lunch", 1},
                                                  {"robot@example.org Re: Plans for Friday", 1}}))
      << Log();
  const std::string loop = " of list alpha: the message answers the list's copy of an answer, moments after the "
                           "member's last answer (an auto-responder).  It is neither distributed nor answered.";
  for (const std::string& robot : robots) EXPECT_TRUE(Logged("Mail loop through member " + robot + loop)) << Log();
  EXPECT_FALSE(Logged("Mail loop through member bob@example.org" + loop));
  ASSERT_TRUE(g_Settings.SetReplyToList(savedReplyTo));
}

// Duplicates are per list: one posting sent to two lists at once reaches the members of both,
// once each; the same posting sent to one list twice is still dropped.
TEST_F(PopProcessorTest, APostingToTwoListsReachesBothAndATwiceSentOneIsDropped) {
  AddList("beta");
  UpdateList("beta", [](CListRecord& l) {
    l.m_PopName = "box";
    l.m_Password = DovecotServer::kPassword;
    l.m_ListType = "U";
    l.m_NonPost = true;
  });
  UpdateList("alpha", [](CListRecord& l) { l.m_NonPost = true; });
  Subscribe("a1@example.org", "alpha");
  Subscribe("b1@example.org", "beta");
  const std::string post = "From: carl@example.net\nTo: alpha@lists.test, beta@lists.test\nSubject: To both\n\nHi.\n";
  Pass({post});
  Mailbox({post});
  ProcessListMailbox(List("beta"), runtime_);
  for (const char* name : {"alpha", "beta"}) {
    CListRecord list = List(name);
    (void)SendNewMessages(list, runtime_);
    ASSERT_TRUE(g_pDatabaseProxy->UpdateList(list));
  }
  std::map<std::string, int> copies;
  for (const Mail& m : ReadMails(sink_))
    for (size_t r = 1; r < m.envelope.size(); ++r) ++copies[m.envelope[r]];
  EXPECT_EQ(copies, (std::map<std::string, int>{{"a1@example.org", 1}, {"b1@example.org", 1}})) << Log();

  // The same posting to alpha once more: a duplicate there.
  Pass({post});
  EXPECT_EQ(Postings(List("alpha").m_AreaId).size(), 1u);
  EXPECT_TRUE(Logged("Received identical duplicate message from carl@example.net.  Message discarded."));
}

}  // namespace
