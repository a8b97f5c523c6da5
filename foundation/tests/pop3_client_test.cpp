#include "foundation/pop3_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/tests/peers.h"
#include "foundation/tests/recording_client.h"
#include "foundation/tests/scripted_peer.h"

namespace {

using Peer = ScriptedPeer;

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

const std::vector<std::string>& Mailbox() {
  static const std::vector<std::string> messages = {
      "From: a@example.org\nSubject: one\n\nHello\n",
      "From: b@example.org\nSubject: dots\n\n.\n..two\n...three\n.\nend\n",
      BigMessage(3 * 1024 * 1024 + 123),
      "From: c@example.org\nSubject: headers only\n\n",
  };
  return messages;
}

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers::DovecotServer::Available()) << "dovecot-pop3d is not installed";
    std::string error;
    ASSERT_TRUE(m_server.Start(Mailbox(), &error)) << error;
  }
  peers::DovecotServer m_server;
};

// A POP3 session opening that the scripted peers below share.
std::vector<Peer::Step> LoggedIn(std::vector<Peer::Step> rest) {
  std::vector<Peer::Step> steps = {Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("+OK\r\n"),
                                   Peer::Line(), Peer::Send("+OK logged in\r\n")};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

}  // namespace

TEST_F(DovecotTest, RetrievesEveryMessageByteIdentical) {
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(m_server.Server(), peers::DovecotServer::kUser,
                             peers::DovecotServer::kPassword));
  ASSERT_EQ(client.Stat(), static_cast<int>(Mailbox().size()));
  for (size_t i = 0; i < Mailbox().size(); ++i) {
    SCOPED_TRACE(i + 1);
    CMessageText text;
    ASSERT_TRUE(client.Retrieve(static_cast<int>(i + 1), &text));
    EXPECT_TRUE(text.ToString() == Mailbox()[i]) << "length " << text.GetLength() << " vs " << Mailbox()[i].size();
  }
  EXPECT_EQ(client.retrieved, static_cast<int>(Mailbox().size()));
  // A message that does not exist is refused; the session goes on.
  CMessageText none;
  EXPECT_FALSE(client.Retrieve(99, &none));
  EXPECT_EQ(none.GetLength(), 0);
  EXPECT_TRUE(client.Logged("\" from \"retr 99\" command for account \"box\""));
  EXPECT_EQ(client.Stat(), static_cast<int>(Mailbox().size()));
  client.Quit();
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(DovecotTest, DeletionTakesEffectAtQuit) {
  {
    CPop3Client client;
    ASSERT_TRUE(client.Connect(m_server.Server(), "box", "secret"));
    ASSERT_TRUE(client.Delete(1));
    ASSERT_TRUE(client.Delete(3));
    EXPECT_FALSE(client.Delete(3));  // already marked
    client.Quit();
  }
  CPop3Client client;
  ASSERT_TRUE(client.Connect(m_server.Server(), "box", "secret"));
  ASSERT_EQ(client.Stat(), 2);
  CMessageText text;
  ASSERT_TRUE(client.Retrieve(1, &text));
  EXPECT_EQ(text.ToString(), Mailbox()[1]);
  ASSERT_TRUE(client.Retrieve(2, &text));
  EXPECT_EQ(text.ToString(), Mailbox()[3]);
}

TEST_F(DovecotTest, AWrongPasswordFailsAndIsNeverShown) {
  RecordingPop3Client client(true);
  EXPECT_FALSE(client.Connect(m_server.Server(), "box", "not-the-secret"));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Logged("\" after PASS <hidden> for user \"box\" from POP3 server \"" + m_server.Server() + "\""));
  EXPECT_TRUE(client.Logged("SND: pass <hidden>"));
  EXPECT_TRUE(client.Logged("SND: user box"));
  for (const std::string& line : client.lines) EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
}

TEST(Pop3ClientTest, RefusedUserClosesWithoutSendingThePassword) {
  Peer peer({Peer::Send("+OK ready\r\n"), Peer::Line(), Peer::Send("-ERR no such user\r\n"), Peer::Hold()});
  RecordingPop3Client client;
  EXPECT_FALSE(client.Connect(peer.Server(), "who", "secret"));
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received(), "user who\r\n");
  EXPECT_TRUE(client.Logged("Received \"-ERR no such user\" after USER \"who\" from POP3 server \"" + peer.Server() + "\""));
}

TEST(Pop3ClientTest, LoginFailuresAndRefusedArguments) {
  RecordingPop3Client client;
  std::string closed = "127.0.0.1:" + std::to_string(peers::FreePort());
  EXPECT_FALSE(client.Connect(closed, "box", "pw"));
  EXPECT_TRUE(client.Logged("Failed to connect to POP3 server \"" + closed + "\" for account \"box\""));

  Peer noBanner({Peer::Send("-ERR busy\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(noBanner.Server(), "box", "pw"));
  EXPECT_TRUE(client.Logged("Did not receive banner from POP3 server \"" + noBanner.Server() + "\" for account \"box\""));

  // A password or user with a line break would carry a command of its own: refused unsent.
  Peer untouched({Peer::Send("+OK ready\r\n"), Peer::Hold()});
  EXPECT_FALSE(client.Connect(untouched.Server(), "box", "pw\r\ndele 1"));
  EXPECT_FALSE(client.Connect(untouched.Server(), "box\nquit", "pw"));
  EXPECT_TRUE(untouched.Received().empty());
  for (const std::string& line : client.lines) EXPECT_EQ(line.find("dele 1"), std::string::npos) << line;
}

TEST(Pop3ClientTest, StatReadsTheCountOrZero) {
  struct Case {
    std::string reply;
    int count;
  };
  const std::vector<Case> cases = {
      {"+OK 7 1234", 7}, {"+OK 0 0", 0}, {"-ERR not now", 0},
      {"+OK", 0},        {"+OK lots", 0}, {"+OK " + std::string(3000, '9'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer peer(LoggedIn({Peer::Line(), Peer::Send(c.reply + "\r\n"), Peer::Line(), Peer::Send("+OK bye\r\n")}));
    CPop3Client client;
    ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
    EXPECT_EQ(client.Stat(), c.count);
  }
}

namespace {

struct RetrCase {
  std::string name;
  std::vector<std::string> parts;  // sent with a pause between, so they arrive as separate blocks
  std::string text;
};

void PrintTo(const RetrCase& c, std::ostream* os) { *os << c.name; }

class Pop3RetrieveTest : public ::testing::TestWithParam<RetrCase> {};

}  // namespace

TEST_P(Pop3RetrieveTest, UndoesTheTransferForm) {
  const RetrCase& c = GetParam();
  std::vector<Peer::Step> steps = {Peer::Line(), Peer::Send("+OK message follows\r\n")};
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) steps.push_back(Peer::Pause(30));
    steps.push_back(Peer::Send(c.parts[i]));
  }
  steps.push_back(Peer::Line());
  steps.push_back(Peer::Send("+OK 1 2\r\n"));
  Peer peer(LoggedIn(steps));
  CPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  CMessageText text;
  ASSERT_TRUE(client.Retrieve(1, &text));
  EXPECT_EQ(text.ToString(), c.text);
  EXPECT_EQ(client.Stat(), 1);  // still in step
}

INSTANTIATE_TEST_SUITE_P(
    Data, Pop3RetrieveTest,
    ::testing::Values(
        RetrCase{"StuffedLines", {"a\r\n..\r\n...x\r\n.y\r\n.\r\n"}, "a\n.\n..x\n.y\n"},
        RetrCase{"Empty", {".\r\n"}, ""},
        RetrCase{"EndLineInItsOwnBlock", {"abc\r\n", ".\r\n"}, "abc\n"},
        RetrCase{"DotSplitFromItsLine", {"abc\r\n.", ".x\r\n.", "\r\n"}, "abc\n.x\n"},
        RetrCase{"CrSplitFromLf", {"abc\r", "\n.\r", "\n"}, "abc\n"},
        RetrCase{"BareLfLines", {"a\nb\n.\n"}, "a\nb\n"}),
    [](const ::testing::TestParamInfo<RetrCase>& info) { return info.param.name; });

// A retrieval cut off in the middle is a failure, and the session is dropped without QUIT (which
// would commit deletions): the rest of the answer could otherwise be read as the next reply.
TEST(Pop3ClientTest, AnInterruptedRetrievalFailsAndDropsTheSession) {
  Peer peer(LoggedIn({Peer::Line(), Peer::Send("+OK\r\n"), Peer::Line(), Peer::Send("+OK 100 octets\r\nFirst line\r\n+OK looks like a status\r\n"), Peer::Close()}));
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  ASSERT_TRUE(client.Delete(1));
  CMessageText text("stale");
  EXPECT_FALSE(client.Retrieve(2, &text));
  EXPECT_EQ(text.GetLength(), 0);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Logged("POP client: Error during receive from remote (timeout or remote abort)."));
  EXPECT_FALSE(client.Delete(2));  // nothing more goes over the dropped session
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received().find("quit"), std::string::npos);
}

TEST(Pop3ClientTest, AStopRequestEndsAStalledRetrieval) {
  Peer peer(LoggedIn({Peer::Line(), Peer::Send("+OK\r\npart of a message\r\n"), Peer::Hold()}));
  merrowtide::Event stop(merrowtide::Event::Mode::Manual);
  RecordingPop3Client client;
  client.SetStopEvent(&stop);
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
  });
  CMessageText text;
  EXPECT_FALSE(client.Retrieve(1, &text));  // would otherwise wait 300 s for the next block
  stopper.join();
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(peer.WaitDone(20000));
  EXPECT_EQ(peer.Received().find("quit"), std::string::npos);
}

TEST(Pop3ClientTest, NoStatusLineAfterRetrIsAFailure) {
  Peer peer(LoggedIn({Peer::Line(), Peer::Close()}));
  RecordingPop3Client client;
  ASSERT_TRUE(client.Connect(peer.Server(), "box", "pw"));
  CMessageText text;
  EXPECT_FALSE(client.Retrieve(4, &text));
  EXPECT_TRUE(client.Logged("POP3 Server \"" + peer.Server() + "\": Never received reply from \"retr 4\" command for account \"box\""));
  EXPECT_FALSE(client.IsConnected());
}
