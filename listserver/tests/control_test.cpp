// The control thread: how a body line is read (the keyword table, the quoting marks, the
// arguments), how a subscribe argument is split, and the passes over a real control mailbox in
// dovecot: every message dispatched and deleted, the POP3 account chosen from the settings, a
// message that cannot be retrieved kept (never thrown away unread), a 10 MiB command
// mail; and the real merrowtide program confirming a subscription across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "listserver/control_thread.h"
#include "platform/base/ascii.h"
#include "listserver/tests/control_test_support.h"
#include "testing/child_process.h"
#include "testing/dovecot.h"

namespace {

namespace lt = merrowtide::listserver::test;
using lt::ControlMail;
using merrowtide::testing::DovecotServer;
using merrowtide::testing::Eventually;
using namespace std::chrono_literals;

TEST(ControlLineTest, KeywordTableAndArguments) {
  struct Case {
    const char* line;
    ControlVerb verb;
    const char* argument;
    BOOL value;
  };
  const std::vector<Case> cases = {
      // Every row of the table, in order; the argument starts right after the keyword, one later
      // for confirm and get.
      {"confirm 1a2b3c4d", ControlVerb::Confirm, "1a2b3c4d", FALSE},
      {"subscribe alpha", ControlVerb::Subscribe, " alpha", FALSE},
      {"signoff alpha", ControlVerb::Unsubscribe, " alpha", FALSE},
      {"unsubscribe alpha", ControlVerb::Unsubscribe, " alpha", FALSE},
      {"review alpha", ControlVerb::Review, " alpha", FALSE},
      {"query alpha", ControlVerb::Query, " alpha", FALSE},
      {"set nomail alpha", ControlVerb::SetMail, " alpha", TRUE},
      {"set mail alpha", ControlVerb::SetMail, " alpha", FALSE},
      {"set conceal alpha", ControlVerb::SetConceal, " alpha", TRUE},
      {"set noconceal alpha", ControlVerb::SetConceal, " alpha", FALSE},
      {"set norepro alpha", ControlVerb::SetRepro, " alpha", FALSE},
      {"set repro alpha", ControlVerb::SetRepro, " alpha", TRUE},
      {"set digest alpha", ControlVerb::SetDigest, " alpha", TRUE},
      {"set nodigest alpha", ControlVerb::SetDigest, " alpha", FALSE},
      {"set ack alpha", ControlVerb::SetAck, " alpha", TRUE},
      {"set noack alpha", ControlVerb::SetAck, " alpha", FALSE},
      {"history 5 alpha", ControlVerb::History, " 5 alpha", FALSE},
      {"quit", ControlVerb::Quit, "", FALSE},
      {"help", ControlVerb::Help, "", FALSE},
      {"get faq", ControlVerb::Get, "faq", FALSE},
      {"the faq", ControlVerb::BareLine, "the faq", FALSE},
      // Reading the line: blanks and capitals, quoting marks, what follows a keyword.
      {"   SUBSCRIBE Alpha  ", ControlVerb::Subscribe, " alpha", FALSE},
      {">>subscribe alpha", ControlVerb::Subscribe, " alpha", FALSE},
      {"> >subscribe alpha", ControlVerb::BareLine, ">subscribe alpha", FALSE},
      {"subscribeabc", ControlVerb::Subscribe, "abc", FALSE},
      {"helpful", ControlVerb::Help, "", FALSE},
      {"quit now", ControlVerb::Quit, "", FALSE},
      {"confirm", ControlVerb::Confirm, "", FALSE},
      {"get", ControlVerb::Get, "", FALSE},
      {"getaway", ControlVerb::Get, "way", FALSE},
      {"set mailx", ControlVerb::SetMail, "x", FALSE},
      {"", ControlVerb::None, "", FALSE},
      {" \t ", ControlVerb::None, "", FALSE},
      {">>>", ControlVerb::None, "", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ControlLine parsed = ParseControlLine(c.line);
    EXPECT_STREQ(ToString(parsed.verb), ToString(c.verb));
    EXPECT_EQ(parsed.argument, c.argument);
    EXPECT_EQ(parsed.value, c.value);
  }
}

TEST(ControlLineTest, SubscribeArgumentSplit) {
  struct Case {
    const char* argument;
    const char* list;
    const char* address;
    BOOL other;
  };
  const std::string sender = "ann@example.org";
  const std::vector<Case> cases = {
      {" alpha", "alpha", "ann@example.org", FALSE},
      {"  alpha   bob@example.org", "alpha", "bob@example.org", TRUE},
      {" alpha ANN@example.org", "alpha", "ANN@example.org", FALSE},  // the same address, ignoring case
      {" alpha please", "alpha", "ann@example.org", FALSE},           // no '@': the sender
      {" alpha @example.org", "alpha", "ann@example.org", FALSE},     // '@' first: no address
      {" alpha bob@x please", "alpha", "bob@x please", TRUE},         // the handler refuses that one
      {"", "", "ann@example.org", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const SubscribeArgument split = SplitSubscribeArgument(c.argument, sender);
    EXPECT_EQ(split.listName, c.list);
    EXPECT_EQ(split.address, c.address);
    EXPECT_EQ(split.otherAddress, c.other);
  }
}

// How many messages the mailbox holds, as Python's poplib sees it.
int MailboxCount(const DovecotServer& dovecot) { return lt::MailboxCount(dovecot.Port()); }

class ControlMailboxTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    AddList("alpha");
    ASSERT_TRUE(g_Settings.SetControlPopName(" box "));
    ASSERT_TRUE(g_Settings.SetControlPassword(DovecotServer::kPassword));
  }
  // dovecot with these messages, in a folder of this test's own (so its mail files can be found).
  void StartDovecot(const std::vector<std::string>& messages) {
    dovecot_.reset();
    std::string error;
    dovecot_ = lt::StartMailbox(mailRoot_, messages, &error);
    ASSERT_TRUE(dovecot_) << error;
    ASSERT_TRUE(g_Settings.SetPOP3Server(dovecot_->Server()));
  }
  // The mail files of the mailbox, in the order they were put there.
  std::vector<std::filesystem::path> MailFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mailRoot_.path()))
      if (entry.is_regular_file() && entry.path().parent_path().parent_path().filename() == "Maildir" &&
          (entry.path().parent_path().filename() == "new" || entry.path().parent_path().filename() == "cur"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    return files;
  }
  std::vector<lt::ParsedReply> Replies() { return lt::ParseReplies(sink_, 1, sink_.MessageCount()); }

  merrowtide::testing::TempDir mailRoot_{"control-mailbox"};
  std::unique_ptr<DovecotServer> dovecot_;
  ControlMailboxMemory memory_;
};

TEST_F(ControlMailboxTest, APassDispatchesAndDeletesEveryMessage) {
  std::string big;  // 10 MiB of lines that are no commands, then one command
  big.reserve(10 * 1024 * 1024 + 100);
  while (big.size() < 10 * 1024 * 1024) big += std::string(99, 'y') + "\n";
  StartDovecot({ControlMail("ann@example.org", "help\n"), ControlMail("bob@example.org", "quit\nhelp\n"),
                ControlMail("mailer-daemon@example.org", "help\n"), ControlMail("cat@example.org", big + "help\n"),
                ControlMail("a@x.example;b@y.example", "help\n")});
  RunControlPass(memory_, runtime_);
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Field("To"), "ann@example.org");
  EXPECT_EQ(replies[1].Field("To"), "cat@example.org");
  EXPECT_EQ(replies[1].Field("Subject"), "Help for Merrowtide");
  EXPECT_EQ(MailboxCount(*dovecot_), 0);
  const long bigLines = std::count(big.begin(), big.end(), '\n') + 1;
  EXPECT_NE(Log().find("Received message from cat@example.org to control@lists.test with " +
                       std::to_string(bigLines) + " lines."),
            std::string::npos)
      << Log();

  // Without a POP account of its own the control user's name is the account; a server that
  // cannot be reached skips the pass.
  ASSERT_TRUE(g_Settings.SetControlPopName(""));
  ASSERT_TRUE(g_Settings.SetControlUserName("box"));
  StartDovecot({ControlMail("dan@example.org", "help\n")});
  RunControlPass(memory_, runtime_);
  EXPECT_EQ(sink_.MessageCount(), 3);
  EXPECT_EQ(MailboxCount(*dovecot_), 0);
  const uint16_t gone = dovecot_->Port();
  dovecot_.reset();
  ASSERT_TRUE(g_Settings.SetPOP3Server("127.0.0.1:" + std::to_string(gone)));
  RunControlPass(memory_, runtime_);
  EXPECT_NE(Log().find("Failed to connect to POP3 server \"127.0.0.1:" + std::to_string(gone) + "\""),
            std::string::npos);
}

TEST_F(ControlMailboxTest, AMessageThatCannotBeRetrievedStaysAndIsReportedOnce) {
  StartDovecot({ControlMail("ann@example.org", "help\n"), ControlMail("bob@example.org", "help\n"),
                ControlMail("cat@example.org", "help\n")});
  std::vector<std::filesystem::path> files = MailFiles();
  ASSERT_EQ(files.size(), 3u);
  // The server can list the message but not read it.
  const std::filesystem::path unreadable = lt::MakeUnreadable(files[1]);

  // However many passes: the message is never thrown away unread, and the log tells of it once.
  const size_t logFrom = LogTexts().size();
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    RunControlPass(memory_, runtime_);
    EXPECT_EQ(sink_.MessageCount(), 2);  // the others are answered once, in the first pass
    EXPECT_EQ(MailboxCount(*dovecot_), 1);
  }
  const std::vector<std::string> lines = LogTexts(logFrom);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Control message 2 could not be retrieved.  It stays in the mailbox."),
            1)
      << Log();
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Field("To"), "ann@example.org");
  EXPECT_EQ(replies[1].Field("To"), "cat@example.org");
}

// A message handled in a pass whose deletions never became final (the connection was lost before
// QUIT) is recognised by its unique id at the next pass: deleted, not answered a second time.
TEST_F(ControlMailboxTest, AMessageHandledBeforeALostConnectionIsNotAnsweredAgain) {
  StartDovecot({ControlMail("ann@example.org", "help\n"), ControlMail("bob@example.org", "help\n")});
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(
      {"/usr/bin/python3", "-c",
       "import poplib, sys\n"
       "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
       "p.user('box'); p.pass_('secret'); print(p.uidl(1).split()[2].decode()); p.quit()\n",
       std::to_string(dovecot_->Port())},
      {}, true);
  ASSERT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  memory_.dispatched.insert(merrowtide::base::TrimBlanks(run.output));
  RunControlPass(memory_, runtime_);
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Field("To"), "bob@example.org");
  EXPECT_EQ(MailboxCount(*dovecot_), 0);
  // Once the mailbox no longer holds it, the id is forgotten.
  RunControlPass(memory_, runtime_);
  EXPECT_TRUE(memory_.dispatched.empty());
}

// The real program: a subscribe to a list that demands confirmation, the server stopped, and the
// confirmation mailed to the restarted server, which still knows the code.
TEST_F(ControlMailboxTest, ASubscribeIsConfirmedAcrossARestart) {
  AddList("guarded");
  UpdateList("guarded", [](CListRecord& l) { l.m_ConfirmSub = true; });
  std::string out;
  ASSERT_EQ(merrowtide::testenv::Run({MERROWTIDE_PROGRAM, "-regserver"}, &out,
                                     {"NOTIFY_SOCKET=", "DISPLAY=", "WAYLAND_DISPLAY="}),
            0)
      << out;
  const std::string suppressions = instance_->Root() + "/lsan.supp";
  merrowtide::testing::WriteFile(suppressions, "leak:psqlodbca.so\n");
  auto run = [&](const std::string& mail, int repliesExpected) {
    StartDovecot({mail});
    merrowtide::testing::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({MERROWTIDE_PROGRAM},
                             {"NOTIFY_SOCKET=", "DISPLAY=", "WAYLAND_DISPLAY=", "LSAN_OPTIONS=suppressions=" + suppressions},
                             true, &error))
        << error;
    EXPECT_TRUE(Eventually([&] { return sink_.MessageCount() >= repliesExpected; }, 20s)) << Log();
    // The pass ends with QUIT, which makes the deletion final.
    EXPECT_TRUE(Eventually([&] { return MailboxCount(*dovecot_) == 0; }, 20s));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0) << server.ReadAll(1s);
  };

  run(ControlMail("Nan <nan@example.org>", "subscribe guarded\n"), 1);
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Field("Subject"), "Subscribe confirmation");
  const std::string code = lt::ConfirmationCode(replies[0].body);
  ASSERT_EQ(code.size(), 8u) << replies[0].body;
  struct stat st {};
  ASSERT_EQ(::stat(CConfirmationStore::FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Subscription("nan@example.org", "guarded"));

  run(ControlMail("nan@example.org", "confirm " + code + "\n"), 2);
  replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].Field("To"), "nan@example.org");
  EXPECT_EQ(replies[1].Field("Subject"), "Welcome to guarded");
  EXPECT_TRUE(Subscription("nan@example.org", "guarded"));
}

}  // namespace
