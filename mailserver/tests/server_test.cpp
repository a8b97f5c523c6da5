// The mail server program end to end: SMTP dialogues, the relay decision, delivery through the
// router into mailboxes and retrieval by POP3, with Python's smtplib and poplib, swaks and
// fetchmail as the clients, and hostile peers.
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "datastore/message.h"
#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "interfaces/smtp_status.h"
#include "mailserver/mail_globals.h"
#include "mailserver/pop3_session.h"
#include "mailserver/smtp_session.h"
#include "mailserver/tests/dialogue.h"
#include "mailserver/tests/server_env.h"
#include "platform/base/process.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail::test {
namespace {

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    env_ = ServerEnv::Get(&error);
    ASSERT_NE(env_, nullptr) << error;
    ASSERT_TRUE(env_->Setup({"--user", "alice@example.test", "Secret1", "--user", "bob@example.test", "pw2",
                             "--user", "nopass@example.test", "", "--alias", "al@example.test",
                             "alice@example.test", "--list", "demo", "listpw"}));
    if (!env_->Running()) {
      ASSERT_TRUE(env_->Start(&error)) << error;
    }
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr) {
      EXPECT_EQ(env_->Stop(), 0);
    }
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    ASSERT_TRUE(env_->Running());
  }

  static ServerEnv* env_;
  testing::TempDir work_{"mailtest"};
};
ServerEnv* Server::env_ = nullptr;

TEST_F(Server, SmtpDialogues) {
  const std::string bigLine = "NOOP " + std::string(1 << 20, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;
  };
  const std::vector<Case> cases = {
      {"EHLO is not understood, HELO is",
       {{"EHLO client\r\n", "500 'EHLO client': command not understood\r\n"},
        {"HELO localhost\r\n", "250 example.test, Hello localhost, pleased to meet you.\r\n"},
        {"helo other\r\n", "250 example.test, Hello localhost, why do you call yourself other?\r\n"}}},
      {"sequence errors",
       {{"RCPT TO:<alice@example.test>\r\n", "503 Need MAIL before RCPT.\r\n"},
        {"DATA\r\n", "503 Need MAIL command.\r\n"},
        {"MAIL FROM:<x@y>\r\n", "250 <x@y>... Sender ok.\r\n"},
        {"DATA\r\n", "503 Need RCPT (recipient) command.\r\n"},
        {"MAIL FROM:<x@y>\r\n", "503 Use RSET to start over.\r\n"},
        {"RCPT <alice@example.test>\r\n", "501 Syntax error in parameters. \r\n"},
        {"RCPT TO:<nobody@example.test>\r\n", "550 <nobody@example.test>... No such user here\r\n"},
        {"RCPT TO:<nopass@example.test>\r\n", "550 <nopass@example.test>... No such user here\r\n"},
        {"DATA\r\n", "503 Need RCPT (recipient) command.\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},
        {"MAIL <x@y>\r\n", "501 Syntax error in parameters.\r\n"}}},
      {"help and noop",
       {{"help mail\r\n", "214-Arguments:\r\n214-  MAIL FROM:<sender-path>\r\n214-    <sender-path> = Senders email address\r\n214 End of HELP info\r\n"},
        {"HELP nothing\r\n", "214-Commands:\r\n"},
        {"NOOP\r\n", "200 NOOP command successful.\r\n"}}},
      {"limits: 1 MiB line, NUL, long path; the session keeps serving",
       {{bigLine, "500 Line too long.\r\n"},
        {"NOOP\r\n", "200 NOOP command successful.\r\n"},
        {std::string("NO\0OP\r\n", 7), "500 Syntax error, NUL byte in command.\r\n"},
        {"MAIL FROM:<" + std::string(300, 'a') + "@y>\r\n", "501 Path too long.\r\n"},
        {"MAIL FROM:<a\x01@y>\r\n", "501 Syntax error in parameters.\r\n"},
        // 512 octets with the CR LF are taken, 513 are not (RFC 5321 4.5.3.1.4).
        {"NOOP " + std::string(505, 'y') + "\r\n", "200 NOOP command successful.\r\n"},
        {"NOOP " + std::string(506, 'y') + "\r\n", "500 Line too long.\r\n"},
        {"NOOP\r\n", "200 NOOP command successful.\r\n"}}},
      {"an empty message and two commands in one packet",
       {{"MAIL FROM:<x@y>\r\nRCPT TO:<alice@example.test>\r\n", "250 <x@y>... Sender ok.\r\n"},
        {"", "250 <alice@example.test>... Recipient ok\r\n"},
        {"DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
        {".\r\n", "250 Message accepted for delivery\r\n"},
        {"QUIT\r\n", "221 closing connection\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue(c.steps, env_->smtpPort);
  }
}

// The server keeps empty spool files made ahead for MAIL. Those taken are made up for once their
// transaction is answered (while the client prepares the next), so every transaction of a client
// that sends one after another finds a file ready.
TEST_F(Server, ReadySpoolFilesAreMadeUpAfterEachTransaction) {
  const std::vector<std::pair<std::string, std::string>> transaction = {
      {"HELO localhost\r\n", "250 example.test, Hello localhost, pleased to meet you.\r\n"},
      {"MAIL FROM:<x@y>\r\n", "250 <x@y>... Sender ok.\r\n"},
      {"RCPT TO:<alice@example.test>\r\n", "250 <alice@example.test>... Recipient ok\r\n"},
      {"DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
      {"Subject: ready\r\n\r\nbody\r\n.\r\n", "250 Message accepted for delivery\r\n"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Dialogue(transaction, env_->smtpPort);
    const std::string incoming = env_->storage + "/incoming";
    EXPECT_TRUE(testing::Eventually([&] { return ReadyFiles(incoming) == 4; })) << ReadyFiles(incoming);
  }
}

// Every command given in a state that does not take it gets its refusal, before its argument is
// looked at, and leaves the state as it was (the last step of each case shows it). Commands the
// session does not take at all get the not-understood reply in every state.
TEST_F(Server, CommandsInTheWrongStateAreRefused) {
  ASSERT_TRUE(env_->Setup({"--user", "wanda@example.test", "WandaPw"}));
  using Steps = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string state;
    uint16_t port;
    Steps setup, refused, after;
  };
  using Smtp = CSmtpSession::State;
  using Pop3 = CPop3Session::State;
  const auto smtpState = [](Smtp s) { return std::string("SMTP ") + CSmtpSession::StateName(s); };
  const auto pop3State = [](Pop3 s) { return std::string("POP3 ") + CPop3Session::StateName(s); };
  const std::string needMail = "503 Need MAIL before RCPT.\r\n", needMailForData = "503 Need MAIL command.\r\n",
                    useRset = "503 Use RSET to start over.\r\n", badSequence = "-ERR Bad sequence of commands.\r\n";
  const Steps mail = {{"MAIL FROM:<x@y>\r\n", "250 <x@y>... Sender ok.\r\n"}};
  const Steps rcpt = {{"RCPT TO:<alice@example.test>\r\n", "250 <alice@example.test>... Recipient ok\r\n"}};
  const Steps login = {{"USER wanda\r\n", "+OK\r\n"}, {"PASS WandaPw\r\n", "+OK User wanda@example.test logged in.\r\n"}};
  const auto join = [](Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint16_t smtp = env_->smtpPort, pop3 = env_->pop3Port;
  const std::vector<Case> cases = {
      {smtpState(Smtp::Idle), smtp, {},
       {{"RCPT TO:<alice@example.test>\r\n", needMail}, {"RCPT <alice@example.test>\r\n", needMail},
        {"DATA\r\n", needMailForData}, {"data now\r\n", needMailForData}},
       mail},
      {smtpState(Smtp::SenderGiven), smtp, mail,
       {{"MAIL FROM:<z@y>\r\n", useRset}, {"MAIL <z@y>\r\n", useRset}, {"MAIL\r\n", useRset},
        {"DATA\r\n", "503 Need RCPT (recipient) command.\r\n"}},
       rcpt},
      {smtpState(Smtp::RecipientAccepted), smtp, join(mail, rcpt),
       {{"MAIL FROM:<z@y>\r\n", useRset}, {"mail junk\r\n", useRset}},
       {{"RSET\r\n", "250 Reset State\r\n"}}},
      {smtpState(Smtp::Idle) + " after RSET", smtp, join(join(mail, rcpt), {{"RSET\r\n", "250 Reset State\r\n"}}),
       {{"RCPT TO:<alice@example.test>\r\n", needMail}, {"DATA\r\n", needMailForData}},
       mail},
      {pop3State(Pop3::Authorization), pop3, {},
       {{"STAT\r\n", badSequence}, {"LIST\r\n", badSequence}, {"LIST 1\r\n", badSequence},
        {"RETR\r\n", badSequence}, {"RETR 1\r\n", badSequence}, {"TOP\r\n", badSequence},
        {"TOP 1 0\r\n", badSequence}, {"UIDL\r\n", badSequence}, {"UIDL 1\r\n", badSequence},
        {"DELE\r\n", badSequence}, {"DELE 1\r\n", badSequence}, {"NOOP\r\n", badSequence},
        {"RSET\r\n", badSequence}, {"USER\r\n", "-ERR 'USER': command not understood\r\n"},
        {"APOP wanda x\r\n", "-ERR 'APOP wanda x': command not understood\r\n"}},
       {{"USER wanda\r\n", "+OK\r\n"}}},
      {pop3State(Pop3::Transaction), pop3, login,
       {{"USER wanda\r\n", badSequence}, {"USER\r\n", badSequence}, {"PASS WandaPw\r\n", badSequence},
        {"PASS\r\n", badSequence}, {"APOP wanda x\r\n", "-ERR 'APOP wanda x': command not understood\r\n"}},
       {{"STAT\r\n", "+OK 0 0\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Dialogue(join(join(c.setup, c.refused), c.after), c.port);
  }
}

// From an address that may not relay, only local mailboxes are accepted, however the recipient
// is spelled.
TEST_F(Server, RelayTricksAreRefused) {
  struct Case {
    const char* recipient;
    const char* reply;
  };
  const std::vector<Case> cases = {
      // Refused for good (a temporary code makes a relaying peer retry for days), same text.
      {"<someone@elsewhere.test>", "550 5.7.1 <someone@elsewhere.test>... Relaying denied\r\n"},
      {"<user%elsewhere.test@example.test>", "550 "},
      {"<@example.test:u@elsewhere.test>", "550 5.7.1 "},
      {"<elsewhere.test!u@example.test>", "550 "},
      {"<u@[10.1.2.3]>", "550 5.7.1 "},
      // Not a domain: not a path either. Nor a quoted local part holding "@", whose domain would
      // depend on the "@" it is split at.
      {"<\"u@elsewhere.test\"@example.test>", "501 "},
      {"<alice@example.test.>", "501 "},
      {"<u@elsewhere.test.>", "501 "},
      {"<alice@EXAMPLE.test>", "250 "},
      {"<ALICE@example.test>", "250 "},
      {"<u@ELSEWHERE.TEST>", "550 5.7.1 "},
      {"someone@elsewhere.test", "550 5.7.1 someone@elsewhere.test... Relaying denied\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    Dialogue({{"MAIL FROM:<x@y>\r\n", "250 "},
              {std::string("RCPT TO:") + c.recipient + "\r\n", c.reply},
              {"QUIT\r\n", "221 "}},
             env_->smtpPort, "127.0.0.2");
  }
  // The same remote recipient from the loopback address, and from an address an AllowRelay
  // value names.
  Dialogue({{"MAIL FROM:<x@y>\r\n", "250 "}, {"RCPT TO:<someone@elsewhere.test>\r\n", "250 "}, {"RSET\r\n", "250 "}},
           env_->smtpPort);
  // Other cases of this process take 127.0.0.3 for a client of no standing.
  struct Unrelay {
    ~Unrelay() {
      registry::Key key;
      if (key.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY "\\AllowRelay", KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        EXPECT_EQ(RegDeleteValue(key.get(), "127.0.0.3"), ERROR_SUCCESS);
      }
    }
  } unrelay;
  ASSERT_TRUE(env_->Setup({"--relay", "127.0.0.3"}));
  Dialogue({{"MAIL FROM:<x@y>\r\n", "250 "}, {"RCPT TO:<someone@elsewhere.test>\r\n", "250 "}, {"RSET\r\n", "250 "}},
           env_->smtpPort, "127.0.0.3");
}

// What was sent is what POP3 gives back, byte for byte, after the fields the server puts first.
// A user's password is one of its properties: when they cannot be read, the user is not taken
// for one without a mailbox (550, a failed login) but asked about again later.
TEST_F(Server, AnUnreadablePasswordIsATemporaryFailure) {
  testenv::Instance* instance = testenv::Instance::Get(nullptr);
  ASSERT_NE(instance, nullptr);
  testenv::Rows rows;
  std::string error;
  ASSERT_TRUE(instance->Query("ALTER TABLE userprop RENAME TO userprop_away", &rows, &error)) << error;
  const std::vector<std::pair<std::string, std::string>> smtp = {
      {"HELO localhost\r\n", "250 "},
      {"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
      {"RCPT TO:<alice@example.test>\r\n", "451 "},
      {"RCPT TO:<al@example.test>\r\n", "451 "},  // the alias's user, read by id
      {"QUIT\r\n", "221 "}};
  Dialogue(smtp, env_->smtpPort);
  Dialogue({{"USER alice@example.test\r\n", "+OK"}, {"PASS Secret1\r\n", "-ERR [SYS/TEMP]"}}, env_->pop3Port);
  ASSERT_TRUE(instance->Query("ALTER TABLE userprop_away RENAME TO userprop", &rows, &error)) << error;
  Dialogue({{"HELO localhost\r\n", "250 "},
            {"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
            {"RCPT TO:<alice@example.test>\r\n", "250 "},
            {"RCPT TO:<al@example.test>\r\n", "250 "}},
           env_->smtpPort);
}

// Lookups that fail while the database itself answers (here: those of users, whose properties
// cannot be read), taking turns with lookups that succeed: each recipient gets its answer, and
// the log tells of at most one outage and its end, not of one for every turn.
TEST_F(Server, LookupsThatFailNowAndThenAreLoggedAsOneOutage) {
  testenv::Instance* instance = testenv::Instance::Get(nullptr);
  ASSERT_NE(instance, nullptr);
  const std::string logPath = env_->storage + "/smtp.log";
  const size_t logBefore = ReadFileBytes(logPath).size();
  testenv::Rows rows;
  std::string error;
  ASSERT_TRUE(instance->Query("ALTER TABLE userprop RENAME TO userprop_away", &rows, &error)) << error;
  std::vector<std::pair<std::string, std::string>> steps = {{"HELO localhost\r\n", "250 "},
                                                            {"MAIL FROM:<x@elsewhere.test>\r\n", "250 "}};
  for (int turn = 0; turn < 5; ++turn) {
    steps.push_back({"RCPT TO:<alice@example.test>\r\n", "451 "});
    steps.push_back({"RCPT TO:<nobody@example.test>\r\n", "550 "});
  }
  steps.push_back({"QUIT\r\n", "221 "});
  Dialogue(steps, env_->smtpPort);
  ASSERT_TRUE(instance->Query("ALTER TABLE userprop_away RENAME TO userprop", &rows, &error)) << error;
  Dialogue({{"MAIL FROM:<x@elsewhere.test>\r\n", "250 "}, {"RCPT TO:<alice@example.test>\r\n", "250 "}},
           env_->smtpPort);
  const std::string log = ReadFileBytes(logPath).substr(logBefore);
  auto count = [&](const std::string& line) {
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // None at all when another case of this process logged an outage within the last minute.
  EXPECT_LE(count("The database does not answer"), 1) << log;
  EXPECT_EQ(count("The database answers again."), count("The database does not answer")) << log;
}

TEST_F(Server, DeliveryAndRetrievalAreByteIdentical) {
  struct Case {
    const char* name;
    std::string sent;      // the message as the client sends it (before dot-stuffing)
    std::string expected;  // what a reader gets back
  };
  std::string big;
  for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " of the big one\r\n";
  const std::string head = "From: Bob <bob@elsewhere.test>\r\nTo: alice@example.test\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n";
  const std::vector<Case> cases = {
      {"plain", head + "Message-ID: <plain@t>\r\nSubject: hi\r\n\r\nHello.\r\n", ""},
      {"8-bit", head + "Message-ID: <8bit@t>\r\nSubject: caf\xc3\xa9\r\n\r\nLatin-1 \xe9\xff and UTF-8 \xe2\x82\xac.\r\n", ""},
      {"dot-leading lines", head + "Message-ID: <dots@t>\r\n\r\n.one\r\n..two\r\n.\r\nend\r\n", ""},
      {"5 MiB", head + "Message-ID: <big@t>\r\n\r\n" + big, ""},
      {"bare LF", head + "Message-ID: <lf@t>\r\n\r\nfirst\nsecond\r\n",
       head + "Message-ID: <lf@t>\r\n\r\nfirst\r\nsecond\r\n"},
      // format=flowed and signed text need their trailing blanks; a bare CR is data.
      {"trailing blanks, bare CR, a lone dot, an empty Subject",
       head + "Message-ID: <exact@t>\r\nSubject: \r\n\r\nflowed \r\nsigned  \r\nbare\rCR\r\n.\r\n..\r\nend \r\n", ""},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    files.push_back(work_ / ("m" + std::to_string(i) + ".eml"));
    testing::WriteFile(files.back(), cases[i].sent);
  }
  std::string out;
  std::vector<std::string> args{"send", "--port", std::to_string(env_->smtpPort), "--sender", "bob@elsewhere.test",
                                "--to", "bob@example.test"};
  args.insert(args.end(), files.begin(), files.end());
  ASSERT_EQ(env_->Client(args, &out), 0) << out;
  std::string accepted;
  for (size_t i = 0; i < cases.size(); ++i) accepted += "250\n";
  EXPECT_EQ(out, accepted);
  ASSERT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "bob", "--password", "pw2",
                          "--count", std::to_string(cases.size()), "--out", work_ / "got", "--delete"},
                         &out),
            0)
      << out;
  ASSERT_EQ(out.substr(0, out.find('\n') + 1), "fetched " + std::to_string(cases.size()) + "\n") << out;
  // The router may take spool files in any order, so the mailbox order need not be the sending
  // order: each message is found by its Message-ID.
  std::map<std::string, std::string> byId;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got = ReadFileBytes(work_ / ("got/" + std::to_string(i + 1) + ".eml"));
    const size_t at = got.find("Message-ID: <");
    const size_t end = at == std::string::npos ? at : got.find('>', at);
    ASSERT_NE(end, std::string::npos) << got.substr(0, 300);
    byId[got.substr(at, end - at)] = got;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& want = cases[i].expected.empty() ? cases[i].sent : cases[i].expected;
    const size_t at = want.find("Message-ID: <");
    const std::string& got = byId[want.substr(at, want.find('>', at) - at)];
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // The deletions were committed at QUIT: the mailbox is gone.
  EXPECT_FALSE(std::filesystem::exists(env_->storage + "/users/bob@example.test.msg"));
}

// An alias and a list address land in the mailboxes of the user and of the list.
TEST_F(Server, AliasesAndListMailboxes) {
  const std::string msg = "From: x@elsewhere.test\r\nMessage-ID: <alias@t>\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\nfor the alias\r\n";
  testing::WriteFile(work_ / "a.eml", msg);
  std::string out;
  ASSERT_TRUE(env_->Setup({"--user", "erin@example.test", "ErinPw", "--alias", "er@example.test", "erin@example.test"}));
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@elsewhere.test", "--to",
                          "er@example.test,DEMO@example.test", work_ / "a.eml"},
                         &out),
            0)
      << out;
  ASSERT_EQ(out, "250\n");
  ASSERT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "erin", "--password",
                          "erinpw", "--count", "1", "--out", work_ / "alice", "--delete"},
                         &out),
            0)
      << out;
  EXPECT_EQ(ReadFileBytes(work_ / "alice/1.eml"), msg);
  // The list's mailbox is a virtual user: its name and its password.
  ASSERT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "demo@example.test",
                          "--password", "listpw", "--count", "1", "--out", work_ / "list", "--delete"},
                         &out),
            0)
      << out;
  EXPECT_EQ(ReadFileBytes(work_ / "list/1.eml"), msg);
}

TEST_F(Server, Pop3Dialogues) {
  // Two messages for carol, delivered first.
  ASSERT_TRUE(env_->Setup({"--user", "carol@example.test", "CarolPw"}));
  std::string out;
  for (int i = 0; i < 2; ++i) {
    testing::WriteFile(work_ / "c.eml", "From: x@y\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\nMessage-ID: <c" +
                                            std::to_string(i) + "@t>\r\n\r\nbody line 1\r\nbody line 2\r\n");
    ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@y", "--to",
                            "carol@example.test", work_ / "c.eml"},
                           &out),
              0);
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(env_->storage + "/users/carol@example.test.msg") &&
                   std::filesystem::file_size(env_->storage + "/users/carol@example.test.msg.idx") == 8; },
      std::chrono::seconds(30)));

  const std::string login = "USER carol\r\n";
  // Failed logins: one reply whether or not the account exists.
  Dialogue({{"STAT\r\n", "-ERR Bad sequence of commands.\r\n"},
            {"USER nobody\r\n", "+OK\r\n"},
            {"PASS x\r\n", "-ERR User nobody@example.test cannot log in, authorization failed.\r\n"},
            {login, "+OK\r\n"},
            {"PASS wrong\r\n", "-ERR User carol@example.test cannot log in, authorization failed.\r\n"},
            {"USER nopass\r\n", "+OK\r\n"},
            {"PASS \r\n", "-ERR User nopass@example.test cannot log in, authorization failed.\r\n"},
            {"APOP carol x\r\n", "-ERR 'APOP carol x': command not understood\r\n"},
            {"QUIT\r\n", "+OK POP3 server closing connection.\r\n"}},
           env_->pop3Port);

  {
    Conversation c(env_->pop3Port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Reply().substr(0, 30), "+OK POP3 Service Version 2.2 [");
    c.Send(login);
    c.Reply();
    c.Send("PASS CAROLPW\r\n");
    EXPECT_EQ(c.Reply(), "+OK User carol@example.test logged in.\r\n");
    // A second session for the same account is told the maildrop is in use (RFC 2449), not that
    // it is empty, and stays unauthenticated.
    Dialogue({{login, "+OK"},
              {"PASS carolpw\r\n", "-ERR [IN-USE] Mailbox of carol@example.test is in use, try again later.\r\n"},
              {"STAT\r\n", "-ERR Bad sequence of commands.\r\n"},
              {"QUIT\r\n", "+OK"}},
             env_->pop3Port);
    c.Send("STAT\r\n");
    std::string stat = c.Reply();
    EXPECT_EQ(stat.substr(0, 6), "+OK 2 ");
    struct Step {
      const char* send;
      const char* reply;
    };
    for (const Step& s : std::vector<Step>{{"RETR 0\r\n", "-ERR no such message.\r\n"},
                                           {"RETR 3\r\n", "-ERR no such message.\r\n"},
                                           {"RETR x\r\n", "-ERR no such message.\r\n"},
                                           {"RETR\r\n", "-ERR Bad parameters passed to RETR.\r\n"},
                                           {"LIST 7\r\n", "-ERR no such message.\r\n"},
                                           {"DELE 0\r\n", "-ERR No such message.\r\n"},
                                           {"DELE\r\n", "-ERR Too few arguments for DELE.\r\n"},
                                           {"TOP 1\r\n", "-ERR Too few arguments for the top command.\r\n"},
                                           {"TOP 1 -1\r\n", "-ERR Invalid arguments passed to top command.\r\n"},
                                           {"TOP 1 1234567890\r\n", "-ERR Invalid arguments passed to top command.\r\n"},
                                           {"DELE 1\r\n", "+OK Message marked as deleted.\r\n"},
                                           {"DELE 1\r\n", "-ERR Message already marked as deleted.\r\n"},
                                           {"RETR 1\r\n", "-ERR no such message.\r\n"},
                                           {"STAT\r\n", "+OK 1 "},
                                           {"NOOP\r\n", "+OK\r\n"},
                                           {"USER x\r\n", "-ERR Bad sequence of commands.\r\n"}}) {
      SCOPED_TRACE(s.send);
      c.Send(s.send);
      EXPECT_EQ(c.Reply().substr(0, std::strlen(s.reply)), s.reply);
    }
    c.Send("TOP 2 0\r\n");
    std::string top = c.ReadUntil(".\r\n");
    EXPECT_NE(top.find("Message-ID: <c1@t>\r\n\r\n.\r\n"), std::string::npos) << top;
    EXPECT_EQ(top.find("body line"), std::string::npos);
    c.Send("TOP 2 1\r\n");
    top = c.ReadUntil(".\r\n");
    EXPECT_NE(top.find("\r\n\r\nbody line 1\r\n.\r\n"), std::string::npos) << top;
    c.Send("UIDL\r\n");
    std::string uidl = c.ReadUntil(".\r\n");
    EXPECT_EQ(uidl.substr(0, 7), "+OK\r\n2 ") << uidl;
    // The connection drops with message 1 marked: nothing is removed (RFC 1939, no QUIT).
  }
  ASSERT_TRUE(testing::Eventually([&] {
    Conversation c(env_->pop3Port);
    c.Reply();
    c.Send(login);
    c.Reply();
    c.Send("PASS CarolPw\r\n");
    c.Reply();
    c.Send("STAT\r\n");
    return c.Reply().substr(0, 6) == "+OK 2 ";
  }));
  // DELE, RSET, QUIT keeps both; DELE of both, QUIT removes the files.
  Dialogue({{login, "+OK"}, {"PASS CarolPw\r\n", "+OK"}, {"DELE 1\r\n", "+OK"}, {"RSET\r\n", "+OK maildrop has 2 messages ("},
            {"QUIT\r\n", "+OK"}},
           env_->pop3Port);
  Dialogue({{login, "+OK"}, {"PASS CarolPw\r\n", "+OK"}, {"STAT\r\n", "+OK 2 "}, {"DELE 1\r\n", "+OK"},
            {"DELE 2\r\n", "+OK"}, {"QUIT\r\n", "+OK POP3 server closing connection.\r\n"}},
           env_->pop3Port);
  EXPECT_FALSE(std::filesystem::exists(env_->storage + "/users/carol@example.test.msg"));
  EXPECT_FALSE(std::filesystem::exists(env_->storage + "/users/carol@example.test.msg.idx"));
}

// swaks delivers and fetchmail retrieves (fetchmail hands each message to its delivery program
// with LF line ends): the message comes back as it was sent.
TEST_F(Server, SwaksAndFetchmail) {
  if (::access("/usr/bin/swaks", X_OK) != 0 || ::access("/usr/bin/fetchmail", X_OK) != 0)
    GTEST_SKIP() << "swaks or fetchmail is not installed (scripts/install-deps installs them)";
  ASSERT_TRUE(env_->Setup({"--user", "frank@example.test", "FrankPw"}));
  const std::string sent =
      "From: x@elsewhere.test\r\nTo: frank@example.test\r\nMessage-ID: <swaks@t>\r\n"
      "Date: Wed, 16 Dec 2026 10:00:00 GMT\r\nSubject: s\r\n\r\nfirst\r\n.leading dot\r\n8-bit \xe9\xff";
  testing::WriteFile(work_ / "s.eml", sent);
  base::RunResult swaks = base::RunProgram(
      {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(env_->smtpPort), "--protocol", "SMTP", "--from",
       "x@elsewhere.test", "--to", "frank@example.test", "--data", "@" + (work_ / "s.eml"), "--silent", "2"},
      {}, true);
  ASSERT_TRUE(swaks.started);
  ASSERT_EQ(swaks.exitCode, 0) << swaks.output;
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(env_->storage + "/users/frank@example.test.msg"); },
      std::chrono::seconds(30)));
  std::filesystem::create_directories(work_ / "fm");
  testing::WriteFile(work_ / "fetchmailrc",
                     "poll 127.0.0.1 protocol pop3 port " + std::to_string(env_->pop3Port) +
                         " auth password user \"frank\" password \"FrankPw\" sslproto '' mda \"/bin/sh -c 'cat > " +
                         (work_ / "fm") + "/msg'\" no keep\n");
  ASSERT_EQ(::chmod((work_ / "fetchmailrc").c_str(), 0600), 0);
  base::RunResult fetch = base::RunProgram(
      {"/usr/bin/fetchmail", "-f", work_ / "fetchmailrc", "--invisible", "--nosyslog", "--pidfile",
       work_ / "fetchmail.pid", "--idfile", work_ / "fetchids"},
      [&] {
        base::SpawnOptions options;
        options.env = {"HOME=" + work_.path()};
        return options;
      }(),
      true);
  ASSERT_TRUE(fetch.started);
  ASSERT_EQ(fetch.exitCode, 0) << fetch.output;
  std::string got = ReadFileBytes(work_ / "fm/msg");
  // The fields the server puts first, then the message as sent (in LF form).
  size_t start = got.find("\tby example.test");
  ASSERT_NE(start, std::string::npos) << got;
  start = got.find("\n", got.find("\twith SMTP id", start)) + 1;
  // swaks ends the data with its own CR LF before the "." line.
  std::string expected = sent + "\r\n";
  NormalizeLineEnds(expected);
  EXPECT_TRUE(got.substr(start) == expected) << got.substr(start);
  EXPECT_FALSE(std::filesystem::exists(env_->storage + "/users/frank@example.test.msg"));
}

// Hostile peers each get a clear answer, and the server goes on serving everyone else.
TEST_F(Server, HostilePeersDoNotStopTheServer) {
  // A client that stalls in the middle of DATA holds only its own transaction.
  Conversation staller(env_->smtpPort);
  ASSERT_TRUE(staller.connected());
  staller.Reply();
  staller.Send("MAIL FROM:<s@y>\r\nRCPT TO:<alice@example.test>\r\nDATA\r\n");
  staller.Reply();
  staller.Reply();
  EXPECT_EQ(staller.Reply().substr(0, 4), "354 ");
  staller.Send("Subject: never finished\r\n\r\nhalf a messa");

  // 10,000 recipients in one transaction, each answered.
  {
    Conversation c(env_->smtpPort);
    ASSERT_TRUE(c.connected());
    c.Reply();
    std::string batch = "MAIL FROM:<x@y>\r\n";
    for (int i = 0; i < 10000; ++i) batch += "RCPT TO:<nobody" + std::to_string(i) + "@example.test>\r\n";
    ASSERT_TRUE(c.Send(batch));
    EXPECT_EQ(c.Reply().substr(0, 4), "250 ");
    int refused = 0;
    for (int i = 0; i < 10000; ++i) refused += c.Reply().substr(0, 4) == "550 ";
    EXPECT_EQ(refused, 10000);
    c.Send("QUIT\r\n");
    EXPECT_EQ(c.Reply(), "221 closing connection\r\n");
  }

  // 1,000 idle connections, from another address than the clients' (each answered, by a greeting
  // or by the refusal of an address beyond its share).
  std::vector<std::unique_ptr<Conversation>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Conversation>(i % 2 == 0 ? env_->smtpPort : env_->pop3Port, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (auto& c : idle) EXPECT_FALSE(c->Reply().empty());

  // Still serving: a message goes through while all of that is open.
  testing::WriteFile(work_ / "h.eml", "From: x@y\r\nMessage-ID: <hostile@t>\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\nstill here\r\n");
  std::string out;
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@y", "--to",
                          "dave@example.test", work_ / "h.eml"},
                         &out),
            0);
  EXPECT_EQ(out.substr(0, 4), "ERR ");  // dave has no mailbox yet
  ASSERT_TRUE(env_->Setup({"--user", "dave@example.test", "d"}));
  ASSERT_EQ(env_->Client({"send", "--port", std::to_string(env_->smtpPort), "--sender", "x@y", "--to",
                          "dave@example.test", work_ / "h.eml"},
                         &out),
            0);
  EXPECT_EQ(out, "250\n");
  ASSERT_EQ(env_->Client({"fetch", "--port", std::to_string(env_->pop3Port), "--user", "dave", "--password", "d",
                          "--count", "1", "--out", work_ / "dave", "--delete"},
                         &out),
            0)
      << out;
  EXPECT_EQ(out.substr(0, 10), "fetched 1\n");
  idle.clear();

  // The staller goes away: its unfinished transaction leaves no file behind.
  staller = Conversation(0);
  EXPECT_TRUE(testing::Eventually([&] { return FilesBesidesReadyOnes(env_->storage + "/incoming").empty(); }));
}

}  // namespace
}  // namespace merrowtide::mail::test

namespace merrowtide::mail::test {
namespace {

bool IncomingEmpty(const std::string& storage) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(storage + "/incoming", ec))
    if (e.path().filename().string().rfind("SMT", 0) == 0) return false;
  return true;
}

std::vector<std::string> MessageIds(const std::string& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string text = ReadFileBytes(e.path().string());
    size_t at = text.find("Message-ID: ");
    if (at == std::string::npos) continue;
    ids.push_back(text.substr(at + 12, text.find("\r\n", at) - at - 12));
  }
  return ids;
}

// kill -9 in the middle of 20 parallel sessions, then a restart: every message that got its 250
// is in the mailbox exactly once, and no message is there twice.
TEST(Restart, KilledServerLosesAndDoublesNothing) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  ASSERT_TRUE(env->Setup({"--user", "kim@example.test", "KimPw"}));
  if (!env->Running()) {
    ASSERT_TRUE(env->Start(&error)) << error;
  }
  testing::TempDir work("restart");
  const std::string acked = work / "acked.txt";
  testing::ChildProcess load;
  ASSERT_TRUE(load.Start({"/usr/bin/python3", testing::SourceDir() + "/mailserver/tests/mail_client.py", "parallel",
                          "--port", std::to_string(env->smtpPort), "--sender", "load@elsewhere.test", "--to",
                          "kim@example.test", "--sessions", "20", "--messages", "100", "--out", acked},
                         {}, true, &error))
      << error;
  auto lines = [&] {
    std::string text = ReadFileBytes(acked);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(testing::Eventually([&] { return lines() >= 500 || load.HasExited(); }, std::chrono::seconds(120)))
      << load.ReadAll(std::chrono::seconds(5));
  env->Kill();
  ASSERT_GE(load.Wait(std::chrono::seconds(120)), 0);

  std::vector<std::string> wanted;
  {
    std::string text = ReadFileBytes(acked);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      wanted.push_back(line.substr(0, line.find(' ')));
      pos = nl + 1;
    }
  }
  ASSERT_GE(wanted.size(), 500u);
  ASSERT_LT(wanted.size(), 2000u) << "the kill came too late to test anything";

  ASSERT_TRUE(env->Start(&error)) << error;
  ASSERT_TRUE(testing::Eventually([&] { return IncomingEmpty(env->storage); }, std::chrono::seconds(120)));
  // The transactions the kill cut off left no partial spool files behind.
  for (const auto& e : std::filesystem::directory_iterator(env->storage + "/incoming"))
    EXPECT_NE(e.path().filename().string().rfind(".SMT", 0), 0u) << e.path();
  std::string out;
  ASSERT_EQ(env->Client({"fetch", "--port", std::to_string(env->pop3Port), "--user", "kim", "--password", "KimPw",
                         "--count", std::to_string(wanted.size()), "--out", work / "got"},
                        &out),
            0)
      << out;
  std::vector<std::string> got = MessageIds(work / "got");
  std::map<std::string, int> seen;
  for (const std::string& id : got) ++seen[id];
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " delivered " << n << " times";
  for (const std::string& id : wanted) EXPECT_EQ(seen.count(id), 1u) << id << " got 250 and was lost";
  EXPECT_EQ(env->Stop(), 0);
}

}  // namespace
}  // namespace merrowtide::mail::test

namespace merrowtide::mail::test {
namespace {

// Past the cap on open sessions a connection gets a clear "try later" and is closed, and the
// server goes on serving once sessions end. The statistics object, created by its ProgID from
// this other process, shows what the server counted.
TEST(Limits, ConnectionCapAndStatistics) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  if (env->Running()) {
    ASSERT_EQ(env->Stop(), 0);
  }
  ASSERT_TRUE(env->Setup({"--max-connections", "4"}));
  ASSERT_TRUE(env->Start(&error)) << error;

  CLSID clsid{};
  ASSERT_EQ(com::CLSIDFromProgID("Merrowtide.SmtpStatus", &clsid), S_OK);
  com::ComPtr<ISmtpStatus> status;
  ASSERT_EQ(com::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, ISmtpStatus::kIID, status.put_void()), S_OK);
  int32_t before = 0;
  ASSERT_EQ(status->get_TotalConnections(&before), S_OK);

  // Four clients from four addresses (each address has one place of the four), each past its
  // first command, so none of them makes way for a newcomer.
  std::vector<std::unique_ptr<Conversation>> open;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    open.push_back(std::make_unique<Conversation>(env->smtpPort, source));
    EXPECT_EQ(open.back()->Reply().substr(0, 4), "220 ");
    ASSERT_TRUE(open.back()->Send("NOOP\r\n"));
    EXPECT_EQ(open.back()->Reply().substr(0, 4), "200 ");
  }
  Conversation refused(env->smtpPort, "127.0.0.5");
  EXPECT_EQ(refused.Reply(), "421 example.test Too many connections, try again later.\r\n");
  EXPECT_TRUE(refused.Closed());
  Conversation refusedPop(env->pop3Port);  // each server has its own cap
  EXPECT_EQ(refusedPop.Reply().substr(0, 4), "+OK ");

  int32_t current = 0, total = 0;
  EXPECT_TRUE(testing::Eventually([&] { return status->get_CurrentConnections(&current) == S_OK && current == 4; }));
  ASSERT_EQ(status->get_TotalConnections(&total), S_OK);
  EXPECT_EQ(total, before + 4);

  open.clear();
  EXPECT_TRUE(testing::Eventually([&] {
    Conversation again(env->smtpPort, "127.0.0.5");
    return again.Reply().substr(0, 4) == "220 ";
  }));
  status = nullptr;
  EXPECT_EQ(env->Stop(), 0);
  ASSERT_TRUE(env->Setup({"--max-connections", "1000"}));
}

// A router that cannot write a mailbox stops the server with a failure status instead of idling
// without mail service; the message stays in the spool and is delivered after the restart.
TEST(Limits, RouterFailureEndsTheProcessAndLosesNothing) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  if (env->Running()) {
    ASSERT_EQ(env->Stop(), 0);
  }
  ASSERT_TRUE(env->Setup({"--user", "gina@example.test", "GinaPw"}));
  const std::string users = env->storage + "/users";
  std::filesystem::create_directories(users);
  std::filesystem::rename(users, users + ".away");
  testing::WriteFile(users, "not a folder");  // every mailbox open now fails
  ASSERT_TRUE(env->Start(&error)) << error;
  testing::TempDir work("routerfail");
  testing::WriteFile(work / "g.eml", "From: x@y\r\nMessage-ID: <gina@t>\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\nkept\r\n");
  std::string out;
  ASSERT_EQ(env->Client({"send", "--port", std::to_string(env->smtpPort), "--sender", "x@y", "--to",
                         "gina@example.test", work / "g.eml"},
                        &out),
            0)
      << out;
  EXPECT_EQ(out, "250\n");
  EXPECT_TRUE(testing::Eventually([&] { return env->HasExited(); }, std::chrono::seconds(30)));
  EXPECT_EQ(env->Stop(), 109);

  std::filesystem::remove(users);
  std::filesystem::rename(users + ".away", users);
  ASSERT_TRUE(env->Start(&error)) << error;
  ASSERT_EQ(env->Client({"fetch", "--port", std::to_string(env->pop3Port), "--user", "gina", "--password", "GinaPw",
                         "--count", "1", "--out", work / "got", "--delete"},
                        &out),
            0)
      << out;
  EXPECT_EQ(out.substr(0, 10), "fetched 1\n");
  EXPECT_EQ(ReadFileBytes(work / "got/1.eml"),
            "From: x@y\r\nMessage-ID: <gina@t>\r\nDate: Wed, 16 Dec 2026 10:00:00 GMT\r\n\r\nkept\r\n");
  EXPECT_EQ(env->Stop(), 0);
}

// A stop that comes while the send manager is still starting its send threads ends the program
// cleanly: the threads it adds meanwhile are waited for, not left running past the end.
TEST(Limits, AStopRightAfterTheStartEndsCleanly) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  if (env->Running()) {
    ASSERT_EQ(env->Stop(), 0);
  }
  g_Settings = CListSettings();
  const uint32_t before = g_Settings.GetTotalSendThreads();
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(2000));  // slow to start, so the stop finds it at work
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(env->Start(&error)) << error;
    EXPECT_EQ(env->Stop(), 0);
  }
  ASSERT_TRUE(g_Settings.SetTotalSendThreads(before));
}

// With no list in the database at all (ctest runs each test in a fresh instance), local users,
// aliases and unknown names are still answered for good: an empty list table is not a failure.
TEST(NoLists, RecipientsAreAnsweredWithoutAnyList) {
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  ASSERT_NE(env, nullptr) << error;
  ASSERT_TRUE(env->Setup({"--user", "nora@example.test", "NoraPw", "--alias", "no@example.test", "nora@example.test"}));
  if (!env->Running()) {
    ASSERT_TRUE(env->Start(&error)) << error;
  }
  Conversation c(env->smtpPort);
  ASSERT_TRUE(c.connected());
  ASSERT_FALSE(c.Reply().empty());
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"HELO localhost\r\n", "250 "},
      {"MAIL FROM:<x@elsewhere.test>\r\n", "250 "},
      {"RCPT TO:<no@example.test>\r\n", "250 <no@example.test>... Recipient ok\r\n"},
      {"RCPT TO:<nora@example.test>\r\n", "250 <nora@example.test>... Recipient ok\r\n"},
      {"RCPT TO:<nobody@example.test>\r\n", "550 <nobody@example.test>... No such user here\r\n"},
  };
  for (const auto& [send, expect] : steps) {
    SCOPED_TRACE(send);
    ASSERT_TRUE(c.Send(send));
    std::string reply = c.Reply();
    EXPECT_EQ(reply.substr(0, expect.size()), expect) << reply;
  }
}

}  // namespace
}  // namespace merrowtide::mail::test
