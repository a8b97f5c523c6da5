#include "foundation/net/buffered_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/scripted_peer.h"
#include "testing/support.h"

namespace {

using Peer = merrowtide::testing::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// Lets a test shrink the kernel's send buffer so a large send takes many partial writes.
class TestSocket : public CBufferedSocket {
 public:
  void SetSendBuffer(int bytes) { setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
};


struct LineCase {
  std::string name;
  std::string wire;
  int size;
  std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTest : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(ReadLineTest, SplitsLinesAsTheClientsExpect) {
  const LineCase& c = GetParam();
  Peer peer({Peer::Send(c.wire), Peer::Close()});
  CBufferedSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  std::vector<char> buf(static_cast<size_t>(c.size));
  for (const std::string& expected : c.lines) {
    ASSERT_TRUE(s.ReadLine(buf.data(), c.size, 10));
    EXPECT_EQ(std::string(buf.data()), expected);
  }
  // The peer has closed: the next read fails and the socket is marked closed.
  EXPECT_FALSE(s.ReadLine(buf.data(), c.size, 10));
  EXPECT_FALSE(s.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(
        LineCase{"CrLf", "abc\r\nnext\n", 100, {"abc", "next"}},
        LineCase{"TwoCrKeepOne", "a\r\r\n", 100, {"a\r"}},
        LineCase{"BareLfIsEmpty", "\n\nx\n", 100, {"", "", "x"}},
        LineCase{"NulDropped", std::string("a\0b\n", 4), 100, {"ab"}},
        // A line of exactly size - 1 bytes comes without its LF, which then reads as an empty line.
        LineCase{"ExactlySizeMinusOne", "abc\nd\n", 4, {"abc", "", "d"}},
        LineCase{"LongLineContinues", "abcdefg\n", 4, {"abc", "def", "g"}},
        LineCase{"LongerThanTheReceiveBuffer", std::string(3000, 'z') + "\n", 4000,
                 {std::string(3000, 'z')}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(BufferedSocketTest, ReadReturnsWhatIsWaitingWithoutWaitingForMore) {
  Peer peer({Peer::Send(std::string(100, 'q')), Peer::Hold()});
  CBufferedSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  char buf[8192];
  auto start = Clock::now();
  EXPECT_EQ(s.Read(buf, sizeof buf, 60000), 100);
  // Bounded far below the 60 s time-out: the call must not wait for the rest.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(s.IsOpen());
}

TEST(BufferedSocketTest, TimedOutLineLeavesTheSocketOpenWithTheWaitCode) {
  Peer peer({Peer::Send("partial"), Peer::Hold()});
  CBufferedSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  char buf[64];
  EXPECT_FALSE(s.ReadLine(buf, sizeof buf, 1));
  EXPECT_EQ(s.GetLastError(), static_cast<int>(CBufferedSocket::kWaitTimeout));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.WaitReadable(0), CBufferedSocket::kWaitTimeout);
  s.Close();
  EXPECT_EQ(s.WaitReadable(0), CBufferedSocket::kWaitNoSocket);
  EXPECT_FALSE(s.Close());
}

// A worker blocked in a long read ends promptly once its stop event is set, whether the event is
// the socket's own or the thread's.
TEST(BufferedSocketTest, StopEventEndsABlockedReadAtOnce) {
  for (bool threadEvent : {false, true}) {
    SCOPED_TRACE(threadEvent ? "thread stop event" : "socket stop event");
    merrowtide::testing::SilentListener listener;
    merrowtide::Event stop(merrowtide::Event::Mode::Manual);
    bool result = true;
    int error = 0;
    std::atomic<pid_t> connected{0};
    std::thread worker([&] {
      CBufferedSocket s;
      if (threadEvent)
        merrowtide::SetThreadStopEvent(&stop);
      else
        s.SetStopEvent(&stop);
      if (!s.Connect("127.0.0.1", listener.Port())) return;
      connected = merrowtide::testing::ThreadId();
      char buf[64];
      result = s.ReadLine(buf, sizeof buf, 3600);
      error = s.GetLastError();
    });
    // The stop must end the read's wait, not come before it: once connected, the worker's next
    // wait is the read's.
    EXPECT_TRUE(merrowtide::testing::Eventually([&] { return connected.load() != 0; }));
    EXPECT_TRUE(merrowtide::testing::WaitsInPoll(connected.load())) << "the read never waited";
    auto start = Clock::now();
    stop.Set();
    worker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<int>(CBufferedSocket::kWaitTimeout));
  }
}

TEST(BufferedSocketTest, LargeSendArrivesWholeThroughASmallSendBuffer) {
  std::string data(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 51);
  data += "<END>";
  Peer peer({Peer::Until("<END>")});
  TestSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  s.SetSendBuffer(4096);
  ASSERT_TRUE(s.Send(data));
  s.Close();
  ASSERT_TRUE(peer.WaitDone(std::chrono::seconds(30)));
  EXPECT_TRUE(peer.Received() == data);
}

// A peer that stops reading holds a sender no longer than the send time-out. (A watchdog sets the
// stop event after a minute, so a send without a time limit fails the test instead of hanging it.)
TEST(BufferedSocketTest, ASendToAPeerThatStopsReadingEndsAtItsTimeLimit) {
  Peer peer({Peer::Hold()});
  merrowtide::Event stop(merrowtide::Event::Mode::Manual);
  TestSocket s;
  s.SetStopEvent(&stop);
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  s.SetSendBuffer(4096);
  s.SetSendTimeout(500);
  std::thread watchdog([&] { (void)stop.Wait(60000); });
  EXPECT_FALSE(s.Send(std::string(32 * 1024 * 1024, 'x')));
  EXPECT_EQ(s.GetLastError(), ETIMEDOUT);
  EXPECT_FALSE(s.IsOpen());
  stop.Set();
  watchdog.join();
}

// ReadLine's limit is per byte, so a peer that trickles keeps it waiting; ReadLineWithin's is for
// the whole line.
TEST(BufferedSocketTest, AWholeLineLimitIsNotStretchedByATrickle) {
  auto trickle = [] {
    return std::vector<Peer::Step>{Peer::Send("2"), Peer::Pause(400), Peer::Send("2"), Peer::Pause(400),
                                   Peer::Send("0 hi\r\n"), Peer::Hold()};
  };
  char buf[64];
  {
    Peer peer(trickle());
    CBufferedSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
    EXPECT_FALSE(s.ReadLineWithin(buf, sizeof buf, 600));
    EXPECT_EQ(s.GetLastError(), static_cast<int>(CBufferedSocket::kWaitTimeout));
  }
  {
    Peer peer(trickle());
    CBufferedSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
    ASSERT_TRUE(s.ReadLine(buf, sizeof buf, 1));
    EXPECT_STREQ(buf, "220 hi");
  }
  {
    Peer peer({Peer::Send("250 ok\r\n"), Peer::Hold()});
    CBufferedSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
    ASSERT_TRUE(s.ReadLineWithin(buf, sizeof buf, 5000));
    EXPECT_STREQ(buf, "250 ok");
  }
}

TEST(BufferedSocketTest, SendingToAClosedPeerFailsWithoutKillingTheProcess) {
  Peer peer({Peer::Close()});
  CBufferedSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  ASSERT_TRUE(peer.WaitDone());
  bool sent = true;
  for (int i = 0; i < 100 && sent; ++i) {
    sent = s.Send(std::string(65536, 'x'));
    if (sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(sent);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.Send("more"));
  char c;
  EXPECT_FALSE(s.GetByte(&c));
}

TEST(BufferedSocketTest, ConnectRefusalsAndAddresses) {
  CBufferedSocket s;
  uint16_t closedPort = merrowtide::testing::FreePort();
  EXPECT_FALSE(s.Connect("127.0.0.1", closedPort));
  EXPECT_EQ(s.GetLastError(), ECONNREFUSED);
  EXPECT_FALSE(s.IsOpen());
  for (const char* refused : {"0.0.0.0", "255.255.255.255"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(s.Connect(refused, closedPort));
  }
  Peer peer({Peer::Send("hi\n"), Peer::Close()});
  ASSERT_TRUE(s.Connect("localhost", peer.Port()));  // by name
  char buf[16];
  ASSERT_TRUE(s.ReadLine(buf, sizeof buf, 10));
  EXPECT_STREQ(buf, "hi");
}
