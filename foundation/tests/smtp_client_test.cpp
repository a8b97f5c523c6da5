#include "foundation/net/smtp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/tests/recording_client.h"
#include "testing/scripted_peer.h"
#include "testing/smtp_sink.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using Peer = merrowtide::testing::ScriptedPeer;

// The stop event of the client under test. A script sets it where the client waits for a reply
// that never comes, which ends the wait exactly as the reply time-out does, without its 300 s.
merrowtide::Event& StopEvent() {
  static merrowtide::Event event(merrowtide::Event::Mode::Manual);
  return event;
}
Peer::Step TimeOut() {
  return Peer::Call([] { StopEvent().Set(); });
}

class RecordingSmtpClient : public Recording<CSmtpClient> {
 public:
  using Recording<CSmtpClient>::Recording;
  void OnMessageSent() override { ++sent; }
  int sent = 0;
};

// The data as it must reach the server's store: CRLF line ends, the last line always ended.
std::string OnTheWire(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  if (!text.empty() && text.back() != '\n') out += "\r\n";
  return out;
}

std::string LargeMessage(size_t bytes) {
  std::string text = "From: list@example.org\nSubject: large\n\n";
  for (size_t line = 0; text.size() < bytes; ++line) {
    if (line % 50 == 0) {
      text += "\n";
      continue;
    }
    std::string body(40 + line % 37, static_cast<char>('a' + line % 26));
    if (line % 7 == 0) body = "." + body;  // dot-leading lines all through
    text += body + "\n";
  }
  return text;
}

// A scripted server that accepts one message and records what it got.
std::vector<Peer::Step> OneMessageScript(const std::string& marker) {
  return {Peer::Send("220 scripted\r\n"), Peer::Line(), Peer::Send("250 hi\r\n"),
          Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
          Peer::Line(), Peer::Send("354 go\r\n"), Peer::Until(marker), Peer::Send("250 kept\r\n"),
          Peer::Line(), Peer::Send("221 bye\r\n")};
}

// What the peer received after "DATA\r\n".
std::string DataOf(const std::string& received) {
  size_t at = received.find("DATA\r\n");
  if (at == std::string::npos) return "";
  std::string data = received.substr(at + 6);
  size_t quit = data.rfind("QUIT\r\n");
  return quit == std::string::npos ? data : data.substr(0, quit);
}

class SmtpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(m_sink.Start({"rcpt:bad@x:550 No such user", "rcpt:big@x:552 Mailbox full",
                              "rcpt:busy@x:450 Mailbox busy",
                              "mail:tempfail@x:421 Service not available",
                              "mail:refused@x:553 Sender refused",
                              "data:toolarge@x:552 Message too big",
                              "data:later@x:451 Try again later",
                              "data:rejected@x:554 Rejected"},
                             &error))
        << error;
  }
  merrowtide::testing::SmtpSink m_sink;
};

}  // namespace

TEST_F(SmtpSinkTest, MessagesArriveByteIdenticalOverOneSession) {
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"small", "From: a@x\nTo: b@x\nSubject: hello\n\nBody line\n"},
      {"dot-leading", ".starts with a dot\n..two dots\n.\nmid . dot\n...\n"},
      {"no final line end", "Subject: x\n\nno line end at the end"},
      {"empty", ""},
      {"five MiB", LargeMessage(5 * 1024 * 1024)},
  };
  RecordingSmtpClient client;
  ASSERT_TRUE(client.Connect(m_sink.Server(), "client.example.org"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in blocks, as a retrieved message is: a large one lives in a temporary file.
    CMessageText text;
    for (size_t at = 0; at < c.text.size(); at += 8192)
      ASSERT_TRUE(text.Append(std::string_view(c.text).substr(at, 8192)));
    ASSERT_TRUE(client.Send("list@example.org", "member@example.com", text));
    ++n;
    EXPECT_TRUE(m_sink.Message(n) == OnTheWire(c.text)) << "first bytes: " << m_sink.Message(n).substr(0, 80);
    EXPECT_EQ(m_sink.Envelope(n), (std::vector<std::string>{"list@example.org", "member@example.com"}));
  }
  EXPECT_EQ(client.sent, n);
  client.Quit();
  EXPECT_FALSE(client.IsOpen());
}

TEST_F(SmtpSinkTest, RecipientListSkipsBlanksAndEmptyEntries) {
  CSmtpClient client;
  ASSERT_TRUE(client.Connect(m_sink.Server(), "client.example.org"));
  ASSERT_TRUE(client.Send("<list@example.org>", " a@x;;\tb@x;", CMessageText("Subject: s\n\nx\n")));
  EXPECT_EQ(m_sink.Envelope(1), (std::vector<std::string>{"list@example.org", "a@x", "b@x"}));
}

// Each refusal gives its code, the server's reply code and whether a later try may succeed, and
// the session stays usable for the next message.
TEST_F(SmtpSinkTest, RefusalsGiveTheirCodesAndResetTheTransaction) {
  struct Case {
    std::string from, to;
    int code;
    int reply;
    bool temporary;
    std::string logged;  // "" when the refusal is coded and not logged
  };
  const std::string server = "SMTP Server \"" + m_sink.Server() + "\": ";
  const std::vector<Case> cases = {
      // At RCPT TO.
      {"a@x", "bad@x", SMTP_ERR_BADRECIPIENT, 550, false, ""},
      {"a@x", "b@x;big@x;c@x", SMTP_ERR_TOOLARGE, 552, false, ""},
      {"a@x", "busy@x", 0, 450, true, server + "RCPT TO failed error: \"450 Mailbox busy\""},
      // At the end of the data.
      {"toolarge@x", "b@x", SMTP_ERR_TOOLARGE, 552, false, ""},
      {"later@x", "b@x", 0, 451, true, server + "Sending message failed error: \"451 Try again later\""},
      {"rejected@x", "b@x", 0, 554, false, server + "Sending message failed error: \"554 Rejected\""},
      // At MAIL FROM.
      {"tempfail@x", "b@x", 0, 421, true, server + "MAIL FROM: failed error: \"421 Service not available\""},
      {"refused@x", "b@x", 0, 553, false, server + "MAIL FROM: failed error: \"553 Sender refused\""},
  };
  RecordingSmtpClient client;
  ASSERT_TRUE(client.Connect(m_sink.Server(), "client.example.org"));
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    client.lines.clear();
    EXPECT_FALSE(client.Send(c.from, c.to, "Subject: refused\n\nx\n"));
    EXPECT_EQ(client.GetErrorCode(), c.code);
    EXPECT_EQ(client.LastReplyCode(), c.reply);
    EXPECT_EQ(client.IsTemporaryFailure(), c.temporary);
    if (c.logged.empty())
      EXPECT_TRUE(client.lines.empty());
    else
      EXPECT_TRUE(client.Logged(c.logged)) << (client.lines.empty() ? "" : client.lines[0]);
    EXPECT_EQ(m_sink.MessageCount(), delivered);  // nothing went through
    ASSERT_TRUE(client.Send("a@x", "after@x", "Subject: after\n\nok\n"));
    ++delivered;
    EXPECT_EQ(client.GetErrorCode(), 0);
    EXPECT_EQ(client.LastReplyCode(), 250);
    EXPECT_FALSE(client.IsTemporaryFailure());
    EXPECT_EQ(m_sink.Envelope(delivered), (std::vector<std::string>{"a@x", "after@x"}));
  }
}

// The list server drives transactions itself and goes on past a refused member.
TEST_F(SmtpSinkTest, ADrivenTransactionContinuesAfterARefusedRecipient) {
  CSmtpClient client;
  ASSERT_TRUE(client.Connect(m_sink.Server(), "client.example.org"));
  ASSERT_TRUE(client.MailFrom("list@x"));
  EXPECT_FALSE(client.RcptTo("bad@x"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_BADRECIPIENT);
  ASSERT_TRUE(client.RcptTo("good@x"));
  EXPECT_EQ(client.GetErrorCode(), 0);
  ASSERT_TRUE(client.Data(CMessageText("Subject: d\n\nbody\n")));
  EXPECT_EQ(m_sink.Envelope(1), (std::vector<std::string>{"list@x", "good@x"}));
  // A later failure without a code does not report the earlier one.
  EXPECT_FALSE(client.Send("a@x", "bad@x", "x\n"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_BADRECIPIENT);
  EXPECT_FALSE(client.MailFrom("tempfail@x"));
  EXPECT_EQ(client.GetErrorCode(), 0);
  EXPECT_EQ(client.LastReplyCode(), 421);
  EXPECT_TRUE(client.IsTemporaryFailure());
  // A success clears the failure.
  ASSERT_TRUE(client.MailFrom("list@x"));
  EXPECT_EQ(client.LastReplyCode(), 250);
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_FALSE(client.RcptTo("big@x"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_TOOLARGE);
  EXPECT_EQ(client.LastReplyCode(), 552);
  EXPECT_FALSE(client.IsTemporaryFailure());
}

namespace {

struct ConnectCase {
  std::string name;
  std::vector<Peer::Step> script;
  bool ok;
  int code;
  int reply;
  bool temporary;
  bool quitSent;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class SmtpConnectTest : public ::testing::TestWithParam<ConnectCase> {};

}  // namespace

TEST_P(SmtpConnectTest, GreetingAndHelo) {
  const ConnectCase& c = GetParam();
  StopEvent().Reset();
  Peer peer(c.script);
  RecordingSmtpClient client;
  client.SetStopEvent(&StopEvent());
  EXPECT_EQ(client.Connect(peer.Server(), "client.example.org"), c.ok);
  EXPECT_EQ(client.GetErrorCode(), c.code);
  EXPECT_EQ(client.LastReplyCode(), c.reply);
  EXPECT_EQ(client.IsTemporaryFailure(), c.temporary);
  EXPECT_EQ(client.IsOpen(), c.ok);
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received().find("QUIT\r\n") != std::string::npos, c.quitSent) << peer.Received();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpConnectTest,
    ::testing::Values(
        ConnectCase{"TwoLineGreetingIsOneGreeting",
                    {Peer::Send("220-first line\r\n220 second line\r\n"), Peer::Line(),
                     Peer::Send("250 hello\r\n"), Peer::Line(), Peer::Send("221 bye\r\n")},
                    true, 0, 250, false, true},
        ConnectCase{"BareCodeEndsAReply",
                    {Peer::Send("220\r\n"), Peer::Line(), Peer::Send("250\r\n"), Peer::Line(),
                     Peer::Send("221\r\n")},
                    true, 0, 250, false, true},
        // The greeting.
        ConnectCase{"GreetingRefused", {Peer::Send("554 go away\r\n"), Peer::Hold()}, false,
                    SMTP_ERR_GREETING, 554, false, false},
        ConnectCase{"GreetingBusy", {Peer::Send("421 too busy\r\n"), Peer::Hold()}, false,
                    SMTP_ERR_GREETING, 421, true, false},
        ConnectCase{"NoGreetingInTime", {TimeOut(), Peer::Hold()}, false, SMTP_ERR_GREETING, 0,
                    true, false},
        ConnectCase{"ClosedBeforeGreeting", {Peer::Close()}, false, SMTP_ERR_GREETING, 0, true,
                    false},
        // HELO.
        ConnectCase{"ClosedAfterGreeting", {Peer::Send("220 hi\r\n"), Peer::Close()}, false,
                    SMTP_ERR_HELO, 0, true, false},
        ConnectCase{"NoHeloReplyInTime",
                    {Peer::Send("220 hi\r\n"), Peer::Line(), TimeOut(), Peer::Hold()}, false,
                    SMTP_ERR_HELO, 0, true, true},
        ConnectCase{"HeloRefused",
                    {Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("501 bad name\r\n"),
                     Peer::Line(), Peer::Send("221 bye\r\n")},
                    false, SMTP_ERR_HELO, 501, false, true},
        ConnectCase{"HeloDeferred",
                    {Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("421 shutting down\r\n"),
                     Peer::Line(), Peer::Send("221 bye\r\n")},
                    false, SMTP_ERR_HELO, 421, true, true}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

namespace {

// A session that has said HELO, then rest.
std::vector<Peer::Step> Greeted(std::vector<Peer::Step> rest) {
  std::vector<Peer::Step> steps = {Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("250 hi\r\n")};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

struct TransactionCase {
  std::string name;
  std::vector<Peer::Step> script;  // after HELO
  int reply;
  bool temporary;
};

void PrintTo(const TransactionCase& c, std::ostream* os) { *os << c.name; }

class SmtpTransactionTest : public ::testing::TestWithParam<TransactionCase> {};

}  // namespace

// A server that goes silent or away in the middle of a transaction leaves a failure worth
// retrying, with no reply code; an unexpected answer leaves one that is not.
TEST_P(SmtpTransactionTest, FailuresWithoutAUsableReply) {
  const TransactionCase& c = GetParam();
  StopEvent().Reset();
  Peer peer(Greeted(c.script));
  RecordingSmtpClient client;
  client.SetStopEvent(&StopEvent());
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));
  EXPECT_FALSE(client.Send("a@x", "b@x;c@x", "Subject: s\n\nbody\n"));
  EXPECT_EQ(client.GetErrorCode(), 0);
  EXPECT_EQ(client.LastReplyCode(), c.reply);
  EXPECT_EQ(client.IsTemporaryFailure(), c.temporary);
  StopEvent().Set();  // the peer answers nothing more: QUIT need not wait for a reply
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SmtpTransactionTest,
    ::testing::Values(
        TransactionCase{"NoMailReplyInTime", {Peer::Line(), TimeOut(), Peer::Hold()}, 0, true},
        TransactionCase{"ClosedAtMail", {Peer::Line(), Peer::Close()}, 0, true},
        TransactionCase{"ClosedAtSecondRecipient",
                        {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                         Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Close()},
                        0, true},
        TransactionCase{"ClosedAtData",
                        {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                         Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
                         Peer::Line(), Peer::Close()},
                        0, true},
        TransactionCase{"ClosedBeforeTheDataWasAcknowledged",
                        {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                         Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
                         Peer::Line(), Peer::Send("354 go\r\n"), Peer::Until("\r\n.\r\n"),
                         Peer::Close()},
                        0, true},
        TransactionCase{"NoAcknowledgementOfTheDataInTime",
                        {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                         Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
                         Peer::Line(), Peer::Send("354 go\r\n"), Peer::Until("\r\n.\r\n"),
                         TimeOut(), Peer::Hold()},
                        0, true},
        // Replies outside the protocol are no reason to try again.
        TransactionCase{"DataAnsweredWithoutGoAhead",
                        {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                         Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
                         Peer::Line(), Peer::Send("250 what data\r\n"), Peer::Line(),
                         Peer::Send("250 reset\r\n"), Peer::Hold()},
                        250, false},
        TransactionCase{"ReplyOutOfRange",
                        {Peer::Line(), Peer::Send("650 odd\r\n"), Peer::Line(),
                         Peer::Send("250 reset\r\n"), Peer::Hold()},
                        650, false}),
    [](const ::testing::TestParamInfo<TransactionCase>& info) { return info.param.name; });

namespace {

struct LateReplyCase {
  std::string name;
  std::vector<Peer::Step> script;  // after HELO, up to the command whose reply comes late
  std::string late;
  int reply;  // the code the failed operation keeps
};

void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.name; }

class SmtpLateReplyTest : public ::testing::TestWithParam<LateReplyCase> {};

}  // namespace

// A reply that does not come in time ends the session: nothing more goes out on it (no RSET, no
// QUIT), and the reply, when it comes after all, is never read as the answer to a later command.
TEST_P(SmtpLateReplyTest, ATimedOutReplyEndsTheSession) {
  const LateReplyCase& c = GetParam();
  StopEvent().Reset();
  merrowtide::Event failed(merrowtide::Event::Mode::Manual);
  merrowtide::Event lateSent(merrowtide::Event::Mode::Manual);
  Peer* self = nullptr;
  std::string atTimeOut;
  std::vector<Peer::Step> script = c.script;
  script.push_back(Peer::Call([&] {
    atTimeOut = self->Received();
    StopEvent().Set();
  }));
  script.push_back(Peer::Call([&] { (void)failed.Wait(20000); }));  // the wait has ended
  script.push_back(Peer::Send(c.late));
  script.push_back(Peer::Call([&] { lateSent.Set(); }));
  Peer peer(Greeted(script));
  self = &peer;
  RecordingSmtpClient client;
  client.SetStopEvent(&StopEvent());
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));

  EXPECT_FALSE(client.Send("a@x", "b@x", "Subject: s\n\nbody\n"));
  EXPECT_EQ(client.LastReplyCode(), c.reply);
  EXPECT_TRUE(client.IsTemporaryFailure());
  EXPECT_FALSE(client.IsConnected());
  StopEvent().Reset();
  failed.Set();
  ASSERT_TRUE(lateSent.Wait(20000));

  EXPECT_FALSE(client.MailFrom("second@x"));
  EXPECT_EQ(client.LastReplyCode(), 0);
  EXPECT_TRUE(client.IsTemporaryFailure());
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), atTimeOut);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SmtpLateReplyTest,
    ::testing::Values(
        LateReplyCase{"Mail", {Peer::Line()}, "250 sender ok\r\n", 0},
        LateReplyCase{"MailReplyCutShort", {Peer::Line(), Peer::Send("250-sender\r\n")},
                      "250 ok\r\n", 0},
        LateReplyCase{"Recipient", {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line()},
                      "250 recipient ok\r\n", 0},
        LateReplyCase{"Data",
                      {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                       Peer::Send("250 ok\r\n"), Peer::Line()},
                      "354 go ahead\r\n", 0},
        LateReplyCase{"EndOfData",
                      {Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
                       Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("354 go\r\n"),
                       Peer::Until("\r\n.\r\n")},
                      "250 kept\r\n", 0},
        // The RSET after a refusal: the refusal stays the operation's reply.
        LateReplyCase{"ResetAfterARefusal",
                      {Peer::Line(), Peer::Send("451 later\r\n"), Peer::Line()},
                      "250 reset\r\n", 451}),
    [](const ::testing::TestParamInfo<LateReplyCase>& info) { return info.param.name; });

// A server that cannot be named or reached gives the connect error, worth retrying (the server
// may come back, or its setting be fixed).
TEST(SmtpClientTest, UnreachableServerIsAConnectError) {
  const std::string closed = "127.0.0.1:" + std::to_string(merrowtide::testing::FreePort());
  for (const std::string& server :
       {closed, std::string("127.0.0.1:notaport"), std::string("127.0.0.1:0"),
        std::string("127.0.0.1:65536"), std::string(":2525"), std::string("")}) {
    SCOPED_TRACE(server);
    RecordingSmtpClient client;
    EXPECT_FALSE(client.Connect(server, "client.example.org"));
    EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_CONNECT);
    EXPECT_EQ(client.LastReplyCode(), 0);
    EXPECT_TRUE(client.IsTemporaryFailure());
    EXPECT_TRUE(client.Logged("Failed to connect to SMTP server \"" + server + "\""));
  }
}

// Exact bytes after DATA: dot-stuffing and line ends, every other byte as given, and a terminator
// that never adds a blank line.
TEST(SmtpClientTest, DataIsTransformedAndTerminatedExactly) {
  struct Case {
    std::string text, wire;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"", ".\r\n"},
      {"\n", "\r\n.\r\n"},
      {".x\n.\nend\n", "..x\r\n..\r\nend\r\n.\r\n"},
      // Trailing blanks (format=flowed, signatures) and a bare CR are data.
      {"a  \r\nb c \n", "a  \r\nb c \r\n.\r\n"},
      {"a\rb\n", "a\rb\r\n.\r\n"},
      {"Subject: \r\n\r\nbody", "Subject: \r\n\r\nbody\r\n.\r\n"},
      {"mid . dot\n", "mid . dot\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Peer peer(OneMessageScript(c.text.empty() ? ".\r\n" : "\r\n.\r\n"));
    CSmtpClient client;
    ASSERT_TRUE(client.Connect(peer.Server(), "h"));
    ASSERT_TRUE(client.Send("a@x", "b@x", c.text));
    client.Quit();
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(DataOf(peer.Received()), c.wire);
  }
}

TEST(SmtpClientTest, LongTextGoesOutInBlocksOfAtMost3072Bytes) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  Peer peer(OneMessageScript("\r\n.\r\n"));
  RecordingSmtpClient client(true);
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));
  ASSERT_TRUE(client.Send("a@x", "b@x", text));
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  std::string blocks;
  int count = 0;
  for (const std::string& line : client.lines) {
    if (line.rfind("SND: ", 0) == 0 || line.rfind("RCV: ", 0) == 0 || line.rfind("Opening", 0) == 0) continue;
    EXPECT_LE(line.size(), 3072u);
    blocks += line;
    ++count;
  }
  EXPECT_GE(count, 4);
  EXPECT_EQ(blocks + ".\r\n", DataOf(peer.Received()));
  EXPECT_EQ(blocks, OnTheWire(text));
  EXPECT_TRUE(client.Logged("Opening SMTP connection with \"" + peer.Server() + "\""));
  EXPECT_TRUE(client.Logged("SND: MAIL FROM:<a@x>"));
  EXPECT_TRUE(client.Logged("RCV: 354 go"));
}

// The exchanger operations send a text already in transmission form: byte for byte but for a
// bare LF, which becomes CR LF, and with the "." line added only where the text lacks it,
// whatever the pieces the text comes in.
TEST(SmtpClientTest, APreparedTextGoesOutAsGivenAndEndsOnce) {
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += (i % 9 == 0 ? ".." : "") + std::string(61, static_cast<char>('a' + i % 26)) + "\n";
  std::string longWire;
  for (char c : longText) longWire += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string text, wire;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\r\n.\r\n", "a\r\nb\r\n.\r\n"},
      {"..x\r\n", "..x\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"", ".\r\n"},
      {".\r\n", ".\r\n"},
      {"a  \r\nx\ry\r\n.\r\n", "a  \r\nx\ry\r\n.\r\n"},
      {"end\n.\n", "end\r\n.\r\n"},
      {longText, longWire + ".\r\n"},
  };
  in_addr loopback{};
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &loopback), 1);
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.text.substr(0, 20) + " in pieces of " + std::to_string(piece));
      Peer peer(OneMessageScript(c.wire == ".\r\n" ? ".\r\n" : "\r\n.\r\n"));
      CSmtpClient client;
      ASSERT_TRUE(client.Connect(loopback, peer.Port(), "mx", "h"));
      std::vector<DeliveryResult> results;
      ASSERT_TRUE(client.Send("a@x", {"b@x"}, [&](const CSmtpClient::Writer& write) {
        for (size_t at = 0; at < c.text.size(); at += piece)
          if (!write(std::string_view(c.text).substr(at, piece))) return false;
        return true;
      }, &results));
      ASSERT_EQ(results.size(), 1u);
      EXPECT_TRUE(results[0].Is(DeliveryOutcome::Delivered));
      client.Quit();
      ASSERT_TRUE(peer.WaitDone());
      EXPECT_EQ(DataOf(peer.Received()), c.wire);
    }
  }
}

// Arguments that could carry a command of their own never reach the wire.
TEST(SmtpClientTest, LineBreaksAndNulInArgumentsAreRefusedBeforeSending) {
  struct Case {
    std::string from, to;
    int code;
  };
  const std::vector<Case> cases = {
      {"a@x\r\nRCPT TO:<evil@x>", "b@x", 0},
      {"a@x", "b@x\nDATA", SMTP_ERR_BADRECIPIENT},
      {"a@x", "good@x;b@x\rRSET", SMTP_ERR_BADRECIPIENT},
      {"a@x", std::string("c@x\0d", 5), SMTP_ERR_BADRECIPIENT},
      {std::string(3000, 'l') + "@x", "b@x", 0},
      // Not an address: a ">", blanks, parameters or control characters would reach the command.
      {"a@x", "b@x> NOTIFY=NEVER", SMTP_ERR_BADRECIPIENT},
      {"<a@x> SIZE=1", "b@x", 0},
      {"a@x SIZE=1", "b@x", 0},
      {"a@x", "b c@x", SMTP_ERR_BADRECIPIENT},
      {"a@x", "Joe <b@x>", SMTP_ERR_BADRECIPIENT},
      {"a@x", "<>", SMTP_ERR_BADRECIPIENT},
      {"a@x", "b@x\x01", SMTP_ERR_BADRECIPIENT},
  };
  Peer peer({Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("250 hi\r\n"), Peer::Line(),
             Peer::Send("221 bye\r\n")});
  RecordingSmtpClient client;
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_FALSE(client.Send(c.from, c.to, "x\n"));
    EXPECT_EQ(client.GetErrorCode(), c.code);
    // Refused before sending: no reply, and no later try would do better.
    EXPECT_EQ(client.LastReplyCode(), 0);
    EXPECT_FALSE(client.IsTemporaryFailure());
  }
  EXPECT_FALSE(client.MailFrom("a@x\r\nQUIT"));
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_FALSE(client.RcptTo("b@x\r\nQUIT"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_BADRECIPIENT);
  EXPECT_FALSE(client.IsTemporaryFailure());
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received(), "HELO h\r\nQUIT\r\n");

  Peer untouched({Peer::Send("220 hi\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(untouched.Server(), "h\r\nMAIL FROM:<e@x>"));
  EXPECT_FALSE(client.IsTemporaryFailure());
  EXPECT_TRUE(untouched.Received().empty());
}

// RFC 5321 4.5.3.2: a greeting that trickles in, or a server that stops reading the data, holds
// the client no longer than the limit for that step; the failure is temporary and the session is
// closed. (The limits are shortened here; the stop event ends a wait that would have no limit.)
TEST(SmtpClientTest, EveryStepHasItsTimeLimit) {
  SmtpTimeouts shortLimits;
  shortLimits.greetingMs = shortLimits.commandMs = shortLimits.dataStartMs = shortLimits.dataBlockMs =
      shortLimits.dataEndMs = 700;
  StopEvent().Reset();
  std::thread watchdog([] { (void)StopEvent().Wait(60000); });
  {
    Peer peer({Peer::Send("2"), Peer::Pause(400), Peer::Send("2"), Peer::Pause(400), Peer::Send("0 late\r\n"),
               Peer::Hold()});
    RecordingSmtpClient client;
    client.SetStopEvent(&StopEvent());
    client.SetTimeouts(shortLimits);
    EXPECT_FALSE(client.Connect(peer.Server(), "h"));
    EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_GREETING);
    EXPECT_TRUE(client.IsTemporaryFailure());
  }
  {
    Peer peer({Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("250 hi\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"),
               Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("354 go\r\n"), Peer::Hold()});
    RecordingSmtpClient client;
    client.SetStopEvent(&StopEvent());
    client.SetTimeouts(shortLimits);
    ASSERT_TRUE(client.Connect(peer.Server(), "h"));
    EXPECT_FALSE(client.Send("a@x", "b@x", std::string(32 * 1024 * 1024, 'x')));
    EXPECT_TRUE(client.IsTemporaryFailure());
    EXPECT_FALSE(client.IsConnected());
  }
  EXPECT_FALSE(StopEvent().IsSet()) << "a step waited without its limit";
  StopEvent().Set();
  watchdog.join();
  StopEvent().Reset();
}

TEST(SmtpClientTest, AnIncompleteTextIsNeverSent) {
  merrowtide::testing::TempDir tmp;
  merrowtide::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 30000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CMessageText text;
  for (int i = 0; i < 8; ++i) (void)text.Append(std::string(8192, 'm'));  // checked below
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(text.Failed());

  Peer peer({Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("250 hi\r\n"), Peer::Line(),
             Peer::Send("250 ok\r\n"), Peer::Line(), Peer::Send("250 ok\r\n"), Peer::Line(),
             Peer::Send("221 bye\r\n")});
  CSmtpClient client;
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));
  EXPECT_FALSE(client.Send("a@x", "b@x", text));
  // The message is sound; a later try, with the temporary folder working again, can send it.
  EXPECT_TRUE(client.IsTemporaryFailure());
  EXPECT_EQ(client.LastReplyCode(), 0);
  client.Quit();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(peer.Received().find("DATA"), std::string::npos) << peer.Received();
}

TEST(SmtpClientTest, AStopRequestEndsAWaitForASilentServer) {
  std::atomic<bool> accepted{false};
  Peer peer({Peer::Call([&] { accepted = true; }), Peer::Hold()});
  merrowtide::Event stop(merrowtide::Event::Mode::Manual);
  bool connected = true;
  int code = 0;
  bool temporary = false;
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = merrowtide::testing::ThreadId();
    merrowtide::SetThreadStopEvent(&stop);
    CSmtpClient client;
    connected = client.Connect(peer.Server(), "h");
    code = client.GetErrorCode();
    temporary = client.IsTemporaryFailure();
  });
  // The stop must end the wait for the greeting: once the connection is made, the client's next
  // wait is that one.
  EXPECT_TRUE(merrowtide::testing::Eventually([&] { return accepted.load() && tid.load() != 0; }));
  EXPECT_TRUE(merrowtide::testing::WaitsInPoll(tid.load())) << "the client never waited for the greeting";
  stop.Set();
  worker.join();  // the 300 s reply wait would otherwise hold it (and the test's time-out)
  EXPECT_FALSE(connected);
  EXPECT_EQ(code, SMTP_ERR_GREETING);
  EXPECT_TRUE(temporary);
}
