#include "foundation/smtp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "foundation/tests/peers.h"
#include "foundation/tests/recording_client.h"
#include "foundation/tests/scripted_peer.h"

namespace {

using Peer = ScriptedPeer;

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
                              "mail:tempfail@x:421 Service not available",
                              "data:toolarge@x:552 Message too big"},
                             &error))
        << error;
  }
  peers::SmtpSink m_sink;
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

// Each refusal gives its code, and the session stays usable for the next message.
TEST_F(SmtpSinkTest, RefusalsGiveTheirCodesAndResetTheTransaction) {
  struct Case {
    std::string from, to;
    int code;
    std::string logged;  // "" when the refusal is coded and not logged
  };
  const std::vector<Case> cases = {
      {"a@x", "bad@x", SMTP_ERR_BADRECIPIENT, ""},
      {"a@x", "b@x;big@x;c@x", SMTP_ERR_TOOLARGE, ""},
      {"toolarge@x", "b@x", SMTP_ERR_TOOLARGE, ""},
      {"tempfail@x", "b@x", 0, "SMTP Server \"" + m_sink.Server() + "\": MAIL FROM: failed error: \"421 Service not available\""},
  };
  RecordingSmtpClient client;
  ASSERT_TRUE(client.Connect(m_sink.Server(), "client.example.org"));
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    client.lines.clear();
    EXPECT_FALSE(client.Send(c.from, c.to, "Subject: refused\n\nx\n"));
    EXPECT_EQ(client.GetErrorCode(), c.code);
    if (c.logged.empty())
      EXPECT_TRUE(client.lines.empty());
    else
      EXPECT_TRUE(client.Logged(c.logged)) << (client.lines.empty() ? "" : client.lines[0]);
    EXPECT_EQ(m_sink.MessageCount(), delivered);  // nothing went through
    ASSERT_TRUE(client.Send("a@x", "after@x", "Subject: after\n\nok\n"));
    ++delivered;
    EXPECT_EQ(client.GetErrorCode(), 0);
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
}

namespace {

struct ConnectCase {
  std::string name;
  std::vector<Peer::Step> script;
  bool ok;
  int code;
  bool quitSent;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class SmtpConnectTest : public ::testing::TestWithParam<ConnectCase> {};

}  // namespace

TEST_P(SmtpConnectTest, GreetingAndHelo) {
  const ConnectCase& c = GetParam();
  Peer peer(c.script);
  RecordingSmtpClient client;
  EXPECT_EQ(client.Connect(peer.Server(), "client.example.org"), c.ok);
  EXPECT_EQ(client.GetErrorCode(), c.code);
  EXPECT_EQ(client.IsOpen(), c.ok);
  client.Quit();
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received().find("QUIT\r\n") != std::string::npos, c.quitSent) << peer.Received();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpConnectTest,
    ::testing::Values(
        ConnectCase{"TwoLineGreetingIsOneGreeting",
                    {Peer::Send("220-first line\r\n220 second line\r\n"), Peer::Line(),
                     Peer::Send("250 hello\r\n"), Peer::Line(), Peer::Send("221 bye\r\n")},
                    true, 0, true},
        ConnectCase{"BareCodeEndsAReply",
                    {Peer::Send("220\r\n"), Peer::Line(), Peer::Send("250\r\n"), Peer::Line(),
                     Peer::Send("221\r\n")},
                    true, 0, true},
        ConnectCase{"GreetingRefused", {Peer::Send("554 go away\r\n"), Peer::Hold()}, false,
                    SMTP_ERR_GREETING, false},
        ConnectCase{"ClosedAfterGreeting", {Peer::Send("220 hi\r\n"), Peer::Close()}, false,
                    SMTP_ERR_HELO, false},
        ConnectCase{"HeloRefused",
                    {Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("501 bad name\r\n"),
                     Peer::Line(), Peer::Send("221 bye\r\n")},
                    false, SMTP_ERR_HELO, true}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST(SmtpClientTest, UnreachableServerIsAConnectError) {
  RecordingSmtpClient client;
  std::string server = "127.0.0.1:" + std::to_string(peers::FreePort());
  EXPECT_FALSE(client.Connect(server, "client.example.org"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_CONNECT);
  EXPECT_TRUE(client.Logged("Failed to connect to SMTP server \"" + server + "\""));
  EXPECT_FALSE(client.Connect("127.0.0.1:notaport", "client.example.org"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_CONNECT);
}

// Exact bytes after DATA: dot-stuffing, line ends, trailing blanks, and a terminator that never
// adds a blank line.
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
      {"a  \r\nb c \n", "a\r\nb c\r\n.\r\n"},
      {"a\rb\n", "ab\r\n.\r\n"},
      {"mid . dot\n", "mid . dot\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Peer peer(OneMessageScript(c.text.empty() ? ".\r\n" : "\r\n.\r\n"));
    CSmtpClient client;
    ASSERT_TRUE(client.Connect(peer.Server(), "h"));
    ASSERT_TRUE(client.Send("a@x", "b@x", c.text));
    client.Quit();
    ASSERT_TRUE(peer.WaitDone(20000));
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
  ASSERT_TRUE(peer.WaitDone(20000));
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
  };
  Peer peer({Peer::Send("220 hi\r\n"), Peer::Line(), Peer::Send("250 hi\r\n"), Peer::Line(),
             Peer::Send("221 bye\r\n")});
  RecordingSmtpClient client;
  ASSERT_TRUE(client.Connect(peer.Server(), "h"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_FALSE(client.Send(c.from, c.to, "x\n"));
    EXPECT_EQ(client.GetErrorCode(), c.code);
  }
  EXPECT_FALSE(client.MailFrom("a@x\r\nQUIT"));
  EXPECT_FALSE(client.RcptTo("b@x\r\nQUIT"));
  EXPECT_EQ(client.GetErrorCode(), SMTP_ERR_BADRECIPIENT);
  client.Quit();
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received(), "HELO h\r\nQUIT\r\n");

  Peer untouched({Peer::Send("220 hi\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(untouched.Server(), "h\r\nMAIL FROM:<e@x>"));
  EXPECT_TRUE(untouched.Received().empty());
}

TEST(SmtpClientTest, AnIncompleteTextIsNeverSent) {
  peers::TempDir tmp;
  peers::ScopedEnv tmpdir("TMPDIR", tmp.Path());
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
  client.Quit();
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received().find("DATA"), std::string::npos) << peer.Received();
}

TEST(SmtpClientTest, AStopRequestEndsAWaitForASilentServer) {
  Peer peer({Peer::Hold()});
  merrowtide::Event stop(merrowtide::Event::Mode::Manual);
  bool connected = true;
  int code = 0;
  std::thread worker([&] {
    merrowtide::SetThreadStopEvent(&stop);
    CSmtpClient client;
    connected = client.Connect(peer.Server(), "h");
    code = client.GetErrorCode();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.Set();
  worker.join();  // the 300 s reply wait would otherwise hold it (and the test's time-out)
  EXPECT_FALSE(connected);
  EXPECT_EQ(code, SMTP_ERR_GREETING);
}
