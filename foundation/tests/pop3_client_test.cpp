/*
 * Tests CPop3Client against a real dovecot server and against scripted peers that send exact byte
 * sequences. The server tests cover whole sessions, while the scripts bring about refusals, closed
 * connections, missing answers and awkward block boundaries. A script takes one Line for a command
 * it expects, so its steps must follow the order in which the client sends. Tables of cases mostly
 * check the same things: the result, LastReply, IsTemporaryFailure and whether the session
 * survives. Tests that share StopEvent reset it before connecting, because an earlier case may
 * have left it set.
 */
#include "foundation/net/pop3_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/tests/recording_client.h"
#include "testing/dovecot.h"
#include "testing/scripted_peer.h"
#include "testing/support.h"

namespace {

using Peer = merrowtide::testing::ScriptedPeer;
using merrowtide::testing::DovecotServer;

// The stop event of the client under test. A script sets it where the client waits for an
// answer that never comes, which ends the wait exactly as the time-out does, without its length.
merrowtide::Event& StopEvent() {
  // One event serves all the tests that call this function, so its state carries over from one
  // test to the next until Reset.
  static merrowtide::Event event(merrowtide::Event::Mode::Manual);
  return event;
}
// Placed in a script where a reply is due. The tables follow it with Hold and not Close, so the
// client's wait ends through the event and not through a lost connection.
Peer::Step TimeOut() {
  return Peer::Call([] { StopEvent().Set(); });
}

// Counts the OnMessageRetrieved calls, to be compared with the number of messages fetched.
class RecordingPop3Client : public Recording<CPop3Client> {
 public:
  using Recording<CPop3Client>::Recording;
  void OnMessageRetrieved() override { ++retrieved; }
  int retrieved = 0;
};

std::string BigMessage(size_t bytes) {
  std::string text = "From: big@example.org\nSubject: big\n\n";
  for (size_t line = 0; text.size() < bytes; ++line) {
    std::string body(30 + line % 45, static_cast<char>('A' + line % 26));
    if (line % 11 == 0) body = "." + body;
    if (line % 97 == 0) body = ".";
    text += body + "\n";
  }
  return text;
}

// The same texts are loaded into the server and compared with what comes back. They cover a plain
// message, lines of dots, 3,145,851 bytes or slightly more that need many reads, and an empty
// body. Indexes start at 0 and POP3 numbers at 1, so Mailbox()[1] is message 2.
const std::vector<std::string>& Mailbox() {
  static const std::vector<std::string> messages = {
      "From: a@example.org\nSubject: one\n\nHello\n",
      "From: b@example.org\nSubject: dots\n\n.\n..two\n...three\n.\nend\n",
      BigMessage(3 * 1024 * 1024 + 123),
      "From: c@example.org\nSubject: headers only\n\n",
  };
  return messages;
}

// googletest makes a new fixture object for each test, so each gets its own server and a full
// mailbox. Deletions in one test cannot be seen by another.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing server is reported
    // here and not as a failed connection.
    ASSERT_TRUE(DovecotServer::Available()) << "dovecot-pop3d is not installed";
    std::string error;
    ASSERT_TRUE(m_server.Start(Mailbox(), &error)) << error;
  }
  DovecotServer m_server;
};

// A POP3 session opening that the scripted peers below share.
std::vector<Peer::Step> LoggedIn(std::vector<Peer::Step> rest) {
  // The two Line steps take USER and PASS. What the caller passes in begins with the first command
  // after the login.
  std::vector<Peer::Step> steps = {Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("+OK\r\n"),
                                   Peer::Line(), Peer::Send("+OK logged in\r\n")};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

}  // namespace

// Reads the whole mailbox in one session, then asks for a number beyond its end to show that a
// refusal leaves the session usable.
TEST_F(DovecotTest, RetrievesEveryMessageByteIdentical) {
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(m_server.Server(), DovecotServer::kUser, DovecotServer::kPassword));
  EXPECT_EQ(client.LastReply().rfind("+OK", 0), 0u) << client.LastReply();
  ASSERT_EQ(client.Stat(), static_cast<int>(Mailbox().size()));
  for (size_t i = 0; i < Mailbox().size(); ++i) {
    SCOPED_TRACE(i + 1);
    CMessageText text;
    ASSERT_TRUE(client.Retrieve(static_cast<int>(i + 1), &text));
    // EXPECT_TRUE on a comparison, with the lengths as the message, keeps a mismatch from printing
    // megabytes of text.
    EXPECT_TRUE(text.ToString() == Mailbox()[i]) << "length " << text.GetLength() << " vs " << Mailbox()[i].size();
  }
  // Checked before the refused retrieval below, so it covers the successful ones alone.
  EXPECT_EQ(client.retrieved, static_cast<int>(Mailbox().size()));
  // A message that does not exist is refused; the session goes on.
  CMessageText none;
  EXPECT_FALSE(client.Retrieve(99, &none));
  EXPECT_EQ(none.GetLength(), 0);
  EXPECT_EQ(client.LastReply().rfind("-ERR", 0), 0u) << client.LastReply();
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_TRUE(client.Logged("\" from \"retr 99\" command for account \"box\""));
  // A correct count after the refusal shows that replies still line up with commands.
  EXPECT_EQ(client.Stat(), static_cast<int>(Mailbox().size()));
  client.Quit();
  EXPECT_FALSE(client.IsConnected());
}

// Needs two sessions: the first marks messages and quits, the second sees what the server really
// removed.
TEST_F(DovecotTest, DeletionTakesEffectAtQuit) {
  {
    CPop3Client client;
    ASSERT_TRUE(client.Connect(m_server.Server(), "box", "secret"));
    ASSERT_TRUE(client.Delete(1));
    ASSERT_TRUE(client.Delete(3));
    // The refusal must not end the session, or the Quit below could not commit the two earlier
    // marks.
    EXPECT_FALSE(client.Delete(3));  // already marked
    EXPECT_FALSE(client.IsTemporaryFailure());
    client.Quit();
  }
  CPop3Client client;
  ASSERT_TRUE(client.Connect(m_server.Server(), "box", "secret"));
  // Messages 2 and 4 remain and are renumbered 1 and 2 in the new session, hence indexes 1 and 3
  // below.
  ASSERT_EQ(client.Stat(), 2);
  CMessageText text;
  ASSERT_TRUE(client.Retrieve(1, &text));
  EXPECT_EQ(text.ToString(), Mailbox()[1]);
  ASSERT_TRUE(client.Retrieve(2, &text));
  EXPECT_EQ(text.ToString(), Mailbox()[3]);
}

// The log has to show that USER and PASS were sent and how the server answered, while the password
// itself stays out of it.
TEST_F(DovecotTest, AWrongPasswordFailsAndIsNeverShown) {
  RecordingPop3Client client(true);
  EXPECT_FALSE(client.Connect(m_server.Server(), "box", "not-the-secret"));
  EXPECT_FALSE(client.IsConnected());
  // dovecot answers "-ERR [AUTH] ...": wrong credentials stay wrong.
  EXPECT_EQ(client.LastReply().rfind("-ERR", 0), 0u) << client.LastReply();
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_TRUE(client.Logged("\" after PASS <hidden> for user \"box\" from POP3 server \"" + m_server.Server() + "\""));
  EXPECT_TRUE(client.Logged("SND: pass <hidden>"));
  EXPECT_TRUE(client.Logged("SND: user box"));
  // Goes through all recorded lines, because a leak could sit in any of them and not just in those
  // checked above.
  for (const std::string& line : client.lines) EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
}

// The peer holds the connection open after its refusal, so a client that went on with PASS would
// be noticed.
TEST(Pop3ClientTest, RefusedUserClosesWithoutSendingThePassword) {
  Peer peer({Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("-ERR no such user\r\n"), Peer::Hold()});
  RecordingPop3Client client;
  EXPECT_FALSE(client.Connect(peer.Server(), "who", "secret"));
  ASSERT_TRUE(peer.WaitDone());
  // An exact comparison: it rules out a PASS and also a QUIT after the refused USER.
  EXPECT_EQ(peer.Received(), "user who\r\n");
  EXPECT_TRUE(client.Logged("Received \"-ERR no such user\" after USER \"who\" from POP3 server \"" + peer.Server() + "\""));
}

TEST(Pop3ClientTest, LoginFailuresAndRefusedArguments) {
  RecordingPop3Client client;
  // FreePort has closed its socket again, so nothing should be listening there and the connection
  // is refused.
  std::string closed = "127.0.0.1:" + std::to_string(merrowtide::testing::FreePort());
  EXPECT_FALSE(client.Connect(closed, "box", "pw"));
  EXPECT_TRUE(client.Logged("Failed to connect to POP3 server \"" + closed + "\" for account \"box\""));
  EXPECT_TRUE(client.IsTemporaryFailure());
  // No line arrived, so there is no reply to report.
  EXPECT_EQ(client.LastReply(), "");
  EXPECT_FALSE(client.Connect("127.0.0.1:0", "box", "pw"));
  EXPECT_TRUE(client.IsTemporaryFailure());

  // The connection itself succeeds here; it is the greeting that is negative, which gets a log
  // message of its own.
  Peer noBanner({Peer::Send("-ERR busy\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(noBanner.Server(), "box", "pw"));
  EXPECT_TRUE(client.Logged("Did not receive banner from POP3 server \"" + noBanner.Server() + "\" for account \"box\""));

  // A password or user with a line break would carry a command of its own: refused unsent, and
  // no later try would do better.
  Peer untouched({Peer::Send("+OK ready\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(untouched.Server(), "box", "pw\r\ndele 1"));
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_FALSE(client.Connect(untouched.Server(), "box\nquit", "pw"));
  EXPECT_FALSE(client.IsTemporaryFailure());
  // Together with the checks above, this shows that the arguments are refused before a single
  // command goes out, although the peer is ready to talk.
  EXPECT_TRUE(untouched.Received().empty());
  for (const std::string& line : client.lines) EXPECT_EQ(line.find("dele 1"), std::string::npos) << line;
}

namespace {

// One row of the login table: what the peer does, and what the client must report afterwards.
struct LoginCase {
  // Used as the test's name suffix, so it may hold only letters, digits and underscores and must
  // be unique in its table.
  std::string name;
  std::vector<Peer::Step> script;
  bool ok;
  std::string reply;  // LastReply() afterwards
  // Expected value of IsTemporaryFailure, which is false after a successful login too.
  bool temporary;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoginCase. A failing row is then shown by name and not as raw bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class Pop3LoginTest : public ::testing::TestWithParam<LoginCase> {};

// The opening up to the answer to PASS, which is answer.
std::vector<Peer::Step> PassAnswered(std::vector<Peer::Step> answer) {
  // Stops one step short of LoggedIn, so a row can refuse, delay or drop the connection exactly
  // where the reply to PASS is due.
  std::vector<Peer::Step> steps = {Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("+OK\r\n"),
                                   Peer::Line()};
  steps.insert(steps.end(), answer.begin(), answer.end());
  return steps;
}

}  // namespace

// Whether a failed login may succeed later: no answer may come later; an -ERR only when the
// server says so with a response code.
TEST_P(Pop3LoginTest, TemporaryOrPermanent) {
  const LoginCase& c = GetParam();
  // A row with TimeOut leaves the event set, which would end this row's first wait before the peer
  // had answered.
  StopEvent().Reset();
  Peer peer(c.script);
  RecordingPop3Client client;
  // Has to come before Connect, since some rows stop the wait for the greeting.
  client.SetStopEvent(&StopEvent());
  EXPECT_EQ(client.Connect(peer.Server(), "box", "pw"), c.ok);
  EXPECT_EQ(client.IsConnected(), c.ok);
  // Read before Quit, which in the successful row exchanges one more command and reply.
  EXPECT_EQ(client.LastReply(), c.reply);
  EXPECT_EQ(client.IsTemporaryFailure(), c.temporary);
  // In the LoggedIn row this sends the QUIT that the script's last Line waits for; without it the
  // peer would not finish.
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
}

// An -ERR is temporary here with [IN-USE] or [SYS/TEMP], and permanent with [AUTH], [SYS/PERM] or
// no code. The match takes whole code parts: [SYS/TEMP/DISK] counts as SYS/TEMP with a detail,
// while [IN-USER] merely begins like IN-USE and does not count. When no answer comes, through a
// close or a time-out, the failure is temporary and LastReply is empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, Pop3LoginTest,
    ::testing::Values(
        LoginCase{"LoggedIn", PassAnswered({Peer::Send("+OK logged in\r\n"), Peer::Line(),
                                            Peer::Send("+OK bye\r\n")}),
                  true, "+OK logged in", false},
        // The greeting.
        LoginCase{"BannerRefused", {Peer::Send("-ERR busy\r\n"), Peer::Hold()}, false, "-ERR busy",
                  false},
        LoginCase{"ClosedBeforeBanner", {Peer::Close()}, false, "", true},
        LoginCase{"NoBannerInTime", {TimeOut(), Peer::Hold()}, false, "", true},
        // USER.
        LoginCase{"UserUnknown",
                  {Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("-ERR no such user\r\n"),
                   Peer::Hold()},
                  false, "-ERR no such user", false},
        LoginCase{"UserInUse",
                  {Peer::Send("+OK ready\r\n"), Peer::Line(),
                   Peer::Send("-ERR [IN-USE] mailbox locked\r\n"), Peer::Hold()},
                  false, "-ERR [IN-USE] mailbox locked", true},
        LoginCase{"ClosedAtUser", {Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Close()}, false,
                  "", true},
        // PASS.
        LoginCase{"PassRefused", PassAnswered({Peer::Send("-ERR wrong\r\n"), Peer::Hold()}), false,
                  "-ERR wrong", false},
        LoginCase{"PassAuth", PassAnswered({Peer::Send("-ERR [AUTH] bad password\r\n"), Peer::Hold()}),
                  false, "-ERR [AUTH] bad password", false},
        LoginCase{"PassInUse",
                  PassAnswered({Peer::Send("-ERR [IN-USE] another session\r\n"), Peer::Hold()}),
                  false, "-ERR [IN-USE] another session", true},
        LoginCase{"PassSysTemp", PassAnswered({Peer::Send("-ERR [SYS/TEMP] try later\r\n"), Peer::Hold()}),
                  false, "-ERR [SYS/TEMP] try later", true},
        LoginCase{"PassSysTempDetail",
                  PassAnswered({Peer::Send("-ERR [SYS/TEMP/DISK] full\r\n"), Peer::Hold()}), false,
                  "-ERR [SYS/TEMP/DISK] full", true},
        LoginCase{"PassSysPerm", PassAnswered({Peer::Send("-ERR [SYS/PERM] closed\r\n"), Peer::Hold()}),
                  false, "-ERR [SYS/PERM] closed", false},
        // A response code stands right after "-ERR"; the same word later in the text is none.
        LoginCase{"InUseOnlyInTheText",
                  PassAnswered({Peer::Send("-ERR mailbox [IN-USE]\r\n"), Peer::Hold()}), false,
                  "-ERR mailbox [IN-USE]", false},
        LoginCase{"NotACodeButAPrefix",
                  PassAnswered({Peer::Send("-ERR [IN-USER] odd\r\n"), Peer::Hold()}), false,
                  "-ERR [IN-USER] odd", false},
        LoginCase{"ClosedAtPass", PassAnswered({Peer::Close()}), false, "", true},
        LoginCase{"NoPassAnswerInTime", PassAnswered({TimeOut(), Peer::Hold()}), false, "", true}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

namespace {

// Lets the tables name a command as data; a switch in the test turns it into the call.
enum class Operation { Stat, Retrieve, Delete };

// A row for a command that fails after a good login. There is no field for success, as all the
// rows expect failure.
struct OperationCase {
  std::string name;
  Operation operation;
  std::vector<Peer::Step> script;  // after the login
  // Expected LastReply. It is "+OK" where the status line came through and the message after it
  // did not.
  std::string reply;
  bool temporary;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class Pop3OperationTest : public ::testing::TestWithParam<OperationCase> {};

}  // namespace

// After the login an -ERR is final, whatever it says; a missing or cut-off answer is not.
TEST_P(Pop3OperationTest, FailuresAreTemporaryOrPermanent) {
  const OperationCase& c = GetParam();
  StopEvent().Reset();
  Peer peer(LoggedIn(c.script));
  RecordingPop3Client client;
  client.SetStopEvent(&StopEvent());
  // Fatal, because without a login the operation would fail for a reason the row does not mean to
  // test.
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  CMessageText text;
  switch (c.operation) {
    case Operation::Stat:
      // Stat reports failure as 0, which an empty mailbox gives as well. The reply and the
      // temporary flag checked below tell the cases apart.
      EXPECT_EQ(client.Stat(), 0);
      break;
    case Operation::Retrieve:
      EXPECT_FALSE(client.Retrieve(1, &text));
      break;
    case Operation::Delete:
      EXPECT_FALSE(client.Delete(1));
      break;
  }
  // Both checks must precede Quit, so that they describe the operation and not the end of the
  // session.
  EXPECT_EQ(client.LastReply(), c.reply);
  EXPECT_EQ(client.IsTemporaryFailure(), c.temporary);
  StopEvent().Set();  // the peer answers nothing more: QUIT need not wait for a reply
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
}

// RetrieveRefused carries [IN-USE] and is still permanent, while the same code during login is
// temporary: the codes count only there. RetrievalCutOff and RetrievalStalled show the other side,
// where a "+OK" was received but the failure is temporary because the message did not arrive
// complete.
INSTANTIATE_TEST_SUITE_P(
    Answers, Pop3OperationTest,
    ::testing::Values(
        OperationCase{"StatRefused", Operation::Stat,
                      {Peer::Line(), Peer::Send("-ERR not now\r\n"), Peer::Hold()}, "-ERR not now",
                      false},
        OperationCase{"ClosedAtStat", Operation::Stat, {Peer::Line(), Peer::Close()}, "", true},
        OperationCase{"RetrieveRefused", Operation::Retrieve,
                      {Peer::Line(), Peer::Send("-ERR [IN-USE] no such message\r\n"), Peer::Hold()},
                      "-ERR [IN-USE] no such message", false},
        OperationCase{"ClosedAtRetrieve", Operation::Retrieve, {Peer::Line(), Peer::Close()}, "",
                      true},
        OperationCase{"NoRetrieveStatusInTime", Operation::Retrieve,
                      {Peer::Line(), TimeOut(), Peer::Hold()}, "", true},
        OperationCase{"RetrievalCutOff", Operation::Retrieve,
                      {Peer::Line(), Peer::Send("+OK\r\nFirst line\r\n"), Peer::Close()}, "+OK",
                      true},
        OperationCase{"RetrievalStalled", Operation::Retrieve,
                      {Peer::Line(), Peer::Send("+OK\r\nFirst line\r\n"), TimeOut(), Peer::Hold()},
                      "+OK", true},
        OperationCase{"DeleteRefused", Operation::Delete,
                      {Peer::Line(), Peer::Send("-ERR already deleted\r\n"), Peer::Hold()},
                      "-ERR already deleted", false},
        OperationCase{"ClosedAtDelete", Operation::Delete, {Peer::Line(), Peer::Close()}, "", true}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

namespace {

// Pairs a command whose status comes too late with a following command that could mistake this
// status for its own.
struct LateStatusCase {
  std::string name;
  Operation first;   // answered late
  std::string late;  // its status, sent after the client gave up
  Operation second;  // would take the late status as its own on a session kept open
};

void PrintTo(const LateStatusCase& c, std::ostream* os) { *os << c.name; }

class Pop3LateStatusTest : public ::testing::TestWithParam<LateStatusCase> {};

// Runs operation on message 1; true when it succeeded.
bool RunOperation(CPop3Client& client, Operation operation) {
  CMessageText text;
  switch (operation) {
    case Operation::Stat:
      // A count of 0 is taken as failure, so this works only with a mailbox that holds messages.
      // The late status in the table reports 2.
      return client.Stat() != 0;
    case Operation::Retrieve:
      return client.Retrieve(1, &text);
    case Operation::Delete:
      return client.Delete(1);
  }
  return false;
}

}  // namespace

// A status line that does not come in time ends the session without QUIT (which would commit
// deletions): nothing more goes out, and the status, when it comes after all, is never read as
// the answer to a later command.
TEST_P(Pop3LateStatusTest, ATimedOutStatusEndsTheSession) {
  // Client and peer take turns through three events. StopEvent ends the client's wait, failed
  // tells the peer that the operation has returned, and lateSent tells the test that the late
  // status is on its way. Without this order the status could arrive early and be accepted as a
  // proper answer.
  const LateStatusCase& c = GetParam();
  StopEvent().Reset();
  merrowtide::Event failed(merrowtide::Event::Mode::Manual);
  merrowtide::Event lateSent(merrowtide::Event::Mode::Manual);
  // Lets the script's lambda reach the peer it belongs to. It is set right after construction and
  // before the client connects; the lambda runs only once a command has come in.
  Peer* self = nullptr;
  // Holds what the peer had received when the wait was cut short, for the comparison at the end.
  std::string atTimeOut;
  Peer peer(LoggedIn({Peer::Line(), Peer::Call([&] {
                        atTimeOut = self->Received();
                        StopEvent().Set();
                      }),
                      Peer::Call([&] { (void)failed.Wait(20000); }),  // the wait has ended
                      Peer::Send(c.late), Peer::Call([&] { lateSent.Set(); })}));
  self = &peer;
  RecordingPop3Client client;
  client.SetStopEvent(&StopEvent());
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));

  EXPECT_FALSE(RunOperation(client, c.first));
  EXPECT_EQ(client.LastReply(), "");
  EXPECT_TRUE(client.IsTemporaryFailure());
  EXPECT_FALSE(client.IsConnected());
  // Left set, the event could make the second operation fail by itself and hide a session that was
  // wrongly kept open.
  StopEvent().Reset();
  failed.Set();
  // Makes sure the late status has been sent before the next command is tried, so there is
  // something to misread.
  ASSERT_TRUE(lateSent.Wait(20000));

  // On an open session the "+OK" already waiting would make this succeed.
  EXPECT_FALSE(RunOperation(client, c.second));
  EXPECT_EQ(client.LastReply(), "");
  EXPECT_TRUE(client.IsTemporaryFailure());
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  // No byte followed the timed-out command: neither the second command nor a QUIT.
  EXPECT_EQ(peer.Received(), atTimeOut);
}

// In the first row a session kept open would let Delete read "+OK 2 320" and report a deletion
// that did not happen.
INSTANTIATE_TEST_SUITE_P(
    Commands, Pop3LateStatusTest,
    ::testing::Values(
        LateStatusCase{"Stat", Operation::Stat, "+OK 2 320\r\n", Operation::Delete},
        LateStatusCase{"Delete", Operation::Delete, "+OK message 1 deleted\r\n", Operation::Stat},
        LateStatusCase{"Retrieve", Operation::Retrieve, "+OK 120 octets\r\n", Operation::Delete}),
    [](const ::testing::TestParamInfo<LateStatusCase>& info) { return info.param.name; });

// Stat has no separate error value, so a refusal or an unreadable count must come out as 0 and not
// as a stray number.
TEST(Pop3ClientTest, StatReadsTheCountOrZero) {
  struct Case {
    std::string reply;
    int count;
  };
  // "+OK 7 1234" gives 7, the first number, and not the size after it. A missing number, a word
  // and 3000 nines, far beyond an int, all give 0.
  const std::vector<Case> cases = {
      {"+OK 7 1234", 7}, {"+OK 0 0", 0}, {"-ERR not now", 0},
      {"+OK", 0},        {"+OK lots", 0}, {"+OK " + std::string(3000, '9'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer peer(LoggedIn({Peer::Line(), Peer::Send(c.reply + "\r\n"), Peer::Line(), Peer::Send("+OK bye\r\n")}));
    // Declared after the peer and so destroyed first, while the peer is still there to answer.
    CPop3Client client;
    ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
    EXPECT_EQ(client.Stat(), c.count);
  }
}

namespace {

// One message as it travels and as the caller should get it. The parts decide where one received
// block ends and the next begins.
struct RetrCase {
  std::string name;
  std::vector<std::string> parts;  // sent with a pause between, so they arrive as separate blocks
  // The expected result, with LF line ends, stuffing removed and the final dot line left out.
  std::string text;
};

void PrintTo(const RetrCase& c, std::ostream* os) { *os << c.name; }

class Pop3RetrieveTest : public ::testing::TestWithParam<RetrCase> {};

}  // namespace

TEST_P(Pop3RetrieveTest, UndoesTheTransferForm) {
  const RetrCase& c = GetParam();
  // The status line is a step of its own; the message data follows in the parts.
  std::vector<Peer::Step> steps = {Peer::Line(), Peer::Send("+OK message follows\r\n")};
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) steps.push_back(Peer::Pause(30));
    steps.push_back(Peer::Send(c.parts[i]));
  }
  // Takes one more command after the message, for the Stat that closes the test.
  steps.push_back(Peer::Line());
  steps.push_back(Peer::Send("+OK 1 2\r\n"));
  Peer peer(LoggedIn(steps));
  CPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  CMessageText text;
  ASSERT_TRUE(client.Retrieve(1, &text));
  EXPECT_EQ(text.ToString(), c.text);
  // If the client had stopped before the end line or read past it, this reply would be misread or
  // missing and the count would not be 1.
  EXPECT_EQ(client.Stat(), 1);  // still in step
}

// A line start loses a dot only when another dot follows: "...x" becomes "..x", but ".y" stays
// ".y". The state must survive block ends: in DotSplitFromItsLine "." and ".x" join to "..x",
// giving ".x", and the last "." ends the message only once "\r\n" arrives. Just the CR directly
// before an LF belongs to the line end, so "c\r\r\n" becomes "c\r\n". In "\r.x" the dot is not at
// a line start and is kept. BareLfLines accepts plain LF, for the end line too.
INSTANTIATE_TEST_SUITE_P(
    Data, Pop3RetrieveTest,
    ::testing::Values(
        RetrCase{"StuffedLines", {"a\r\n..\r\n...x\r\n.y\r\n.\r\n"}, "a\n.\n..x\n.y\n"},
        RetrCase{"Empty", {".\r\n"}, ""},
        RetrCase{"EndLineInItsOwnBlock", {"abc\r\n", ".\r\n"}, "abc\n"},
        RetrCase{"DotSplitFromItsLine", {"abc\r\n.", ".x\r\n.", "\r\n"}, "abc\n.x\n"},
        RetrCase{"CrSplitFromLf", {"abc\r", "\n.\r", "\n"}, "abc\n"},
        // A CR that ends no line is the message's own, wherever the block ends.
        RetrCase{"BareCrKept", {"a\rb\r\nc\r\r\n\r.x\r\n.\r\n"}, "a\rb\nc\r\n\r.x\n"},
        RetrCase{"BareCrAtBlockEnd", {"a\r", "b\r", "\r", "\n.\r\n"}, "a\rb\r\n"},
        RetrCase{"BareCrAfterStuffedDot", {"..\r", "x\r\n.\r\n"}, ".\rx\n"},
        RetrCase{"BareLfLines", {"a\nb\n.\n"}, "a\nb\n"}),
    [](const ::testing::TestParamInfo<RetrCase>& info) { return info.param.name; });

// A retrieval cut off in the middle is a failure, and the session is dropped without QUIT (which
// would commit deletions): the rest of the answer could otherwise be read as the next reply.
TEST(Pop3ClientTest, AnInterruptedRetrievalFailsAndDropsTheSession) {
  // The partial message contains a line beginning with "+OK". If the session were kept, the next
  // command could take it for its answer.
  Peer peer(LoggedIn({Peer::Line(), Peer::Send("+OK\r\n"), Peer::Line(), Peer::Send("+OK 100 octets\r\nFirst line\r\n+OK looks like a status\r\n"), Peer::Close()}));
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  // Leaves a deletion pending, so that a QUIT after the failure would have an effect on the
  // mailbox.
  ASSERT_TRUE(client.Delete(1));
  // Starts with old content to show that a failed retrieval empties the text and leaves neither
  // this nor the partial message in it.
  CMessageText text("stale");
  EXPECT_FALSE(client.Retrieve(2, &text));
  EXPECT_EQ(text.GetLength(), 0);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Logged("POP client: Error during receive from remote (timeout or remote abort)."));
  EXPECT_FALSE(client.Delete(2));  // nothing more goes over the dropped session
  ASSERT_TRUE(peer.WaitDone());
  // The client writes its commands in lower case, as "user who" above shows, so this spelling is
  // the one to look for.
  EXPECT_EQ(peer.Received().find("quit"), std::string::npos);
}

// Stops the client while it waits inside a message body. A second thread sets the event, since the
// test's own thread is blocked in Retrieve.
TEST(Pop3ClientTest, AStopRequestEndsAStalledRetrieval) {
  const std::vector<Peer::Step> script =
      LoggedIn({Peer::Line(), Peer::Send("+OK\r\npart of a message\r\n"), Peer::Hold()});
  // Adds up the text of the Send steps: 11 + 5 + 15 for the login and 24 for the partial message
  // make 55 bytes. Once that many have arrived, nothing more will come.
  uint64_t sent = 0;
  for (const Peer::Step& step : script) sent += step.kind == Peer::Step::kSend ? step.text.size() : 0;
  Peer peer(script);
  merrowtide::Event stop(merrowtide::Event::Mode::Manual);
  RecordingPop3Client client;
  client.SetStopEvent(&stop);
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  // Taken on the thread that will call Retrieve; inside the lambda it would name the stopper
  // instead.
  const pid_t retrieving = merrowtide::testing::ThreadId();
  // The stop must come in the middle of the message: once the client has read all the peer sends,
  // its next wait is for the rest.
  std::thread stopper([&] {
    // Both conditions are needed: all bytes must have reached the client's side, and none may
    // still be waiting to be read.
    EXPECT_TRUE(merrowtide::testing::Eventually([&] {
      const merrowtide::testing::Received r = merrowtide::testing::ReceivedFrom(peer.Port());
      return r.bytes == sent && r.unread == 0;
    }));
    // Reading everything does not yet mean waiting. This confirms that the thread has gone into
    // its poll before the stop is set.
    EXPECT_TRUE(merrowtide::testing::WaitsInPoll(retrieving)) << "the retrieval never waited";
    // Reached even when the checks above fail, as they are not fatal; otherwise Retrieve would sit
    // out its full wait.
    stop.Set();
  });
  CMessageText text;
  EXPECT_FALSE(client.Retrieve(1, &text));  // would otherwise wait 300 s for the next block
  // The stopper uses local variables by reference and must end before they do.
  stopper.join();
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(peer.WaitDone());
  // The stop drops the session in the same way as a lost connection, without a QUIT.
  EXPECT_EQ(peer.Received().find("quit"), std::string::npos);
}

// Here the connection closes before the status line, and not in the middle of the message as in
// the interrupted retrieval above.
TEST(Pop3ClientTest, NoStatusLineAfterRetrIsAFailure) {
  Peer peer(LoggedIn({Peer::Line(), Peer::Close()}));
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  CMessageText text;
  // Message 4 is an arbitrary number that the log line below must repeat.
  EXPECT_FALSE(client.Retrieve(4, &text));
  EXPECT_TRUE(client.Logged("POP3 Server \"" + peer.Server() + "\": Never received reply from \"retr 4\" command for account \"box\""));
  EXPECT_FALSE(client.IsConnected());
}
