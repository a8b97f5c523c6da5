// The admission policy on its own, with real sockets (socket pairs) for the connections whose
// places are taken and a clock of the test's own: shares per address, eviction of the pending
// connection silent longest, established connections that stay (the gateway) or make way when
// silent, trickling or of an address with too many places (the mail servers), privileged
// connections, and the back-off turns after failed logins.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/admission/admission.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::admission {
namespace {

using base::UniqueFd;

// One connection: the server's end (whose number the admission gets) and the peer's.
struct Connection {
  UniqueFd server, peer;
  Place place;
  Connection() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      server.reset(pair[0]);
      peer.reset(pair[1]);
    }
  }
  // The server's end was shut down: the peer reads the end of the stream at once.
  bool ShutDown() const {
    char c;
    return ::recv(peer.get(), &c, 1, MSG_DONTWAIT) == 0;
  }
};

constexpr uint32_t kA = 1, kB = 2, kC = 3;

struct Step {
  // kAdvance moves the clock on by `who` milliseconds; kHeard, kReceiving and kWorking
  // (connection `who`) and kReceived (`who` bytes of data on connection `on`) report activity.
  enum Kind {
    kConnect,
    kConnectPrivileged,
    kEstablish,
    kClose,
    kAdvance,
    kHeard,
    kReceiving,
    kWorking,
    kReceived
  } kind;
  uint32_t who;  // kConnect: the address; kAdvance: milliseconds; kReceived: bytes; else a connection
  Admission::Verdict verdict;  // kConnect: expected verdict; kEstablish: kAdmitted = true
  std::vector<size_t> shutDown = {};  // connections whose sockets are shut down after the step
  size_t on = 0;                      // kReceived: the connection (in connect order)
};

struct Case {
  const char* name;
  Limits limits;
  std::vector<Step> steps;
};

Limits Mail(size_t places, size_t perAddress) {
  return Limits{places, places, places, perAddress, perAddress, std::chrono::milliseconds(1000)};
}

// The gateway's kind: few pending places and a per-address share of them only.
Limits Gateway(size_t pending, size_t established, size_t pendingPerAddress) {
  return Limits{pending + established, pending, established, kUnlimited, pendingPerAddress,
                std::chrono::milliseconds(1000)};
}

// The mail servers' kind: established connections make way once silent for a second.
Limits MailGivingWay(size_t places, size_t perAddress) {
  Limits l = Mail(places, perAddress);
  l.establishedGiveWay = true;
  l.quietBeforeGivingWay = std::chrono::milliseconds(1000);
  l.minDataRate = 1000;
  return l;
}

using V = Admission::Verdict;
constexpr uint32_t kD = 4, kE = 5;
const Case kCases[] = {
    {"an address beyond its share is refused, and only that address",
     Mail(10, 2),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAddressFull},
      {Step::kConnect, kB, V::kAdmitted},
      // An established connection still counts toward its address's share...
      {Step::kEstablish, 0, V::kAdmitted},
      {Step::kConnect, kA, V::kAddressFull},
      // ...until it ends.
      {Step::kClose, 0, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted}}},
    {"when full, a new connection takes the place of the oldest pending one",
     Mail(3, 3),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kEstablish, 1, V::kAdmitted},
      {Step::kConnect, kC, V::kAdmitted, {0}},
      {Step::kConnect, kC, V::kAdmitted, {0, 2}},
      // The evicted connection's own end changes nothing any more.
      {Step::kClose, 0, V::kAdmitted, {0, 2}},
      {Step::kEstablish, 2, V::kFull, {0, 2}},
      {Step::kEstablish, 3, V::kAdmitted, {0, 2}},
      {Step::kEstablish, 4, V::kAdmitted, {0, 2}},
      // Every place is established: nobody makes way.
      {Step::kConnect, kA, V::kFull, {0, 2}}}},
    {"the gateway's kind: the pending places are full before the places are",
     Gateway(2, 2, 2),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAddressFull},
      {Step::kEstablish, 0, V::kAdmitted},
      // Established connections count toward no share: the address may try again.
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted, {1}},
      {Step::kEstablish, 3, V::kAdmitted, {1}},
      // The established places are full: a login finished now is not let in.
      {Step::kEstablish, 2, V::kFull, {1}},
      {Step::kConnect, kC, V::kAdmitted, {1}},
      {Step::kConnect, kC, V::kAdmitted, {1, 2}}}},
    {"mail: a client silent for a second makes way, busy clients do not",
     MailGivingWay(3, 3),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kConnect, kC, V::kAdmitted},
      {Step::kEstablish, 0, V::kAdmitted},
      {Step::kEstablish, 1, V::kAdmitted},
      {Step::kEstablish, 2, V::kAdmitted},
      {Step::kAdvance, 500, V::kAdmitted},
      // Nobody silent long enough, and no address with more places than the newcomer's but one.
      {Step::kConnect, kD, V::kFull},
      {Step::kAdvance, 800, V::kAdmitted},
      {Step::kHeard, 1, V::kAdmitted},
      {Step::kHeard, 2, V::kAdmitted},
      // 1.3 s of silence: the first one goes, in whatever state.
      {Step::kConnect, kD, V::kAdmitted, {0}},
      {Step::kEstablish, 3, V::kAdmitted, {0}},
      {Step::kConnect, kE, V::kFull, {0}}}},
    {"mail: data that trickles in is silence; the silent longest goes first",
     MailGivingWay(3, 3),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kConnect, kC, V::kAdmitted},
      {Step::kEstablish, 0, V::kAdmitted},
      {Step::kEstablish, 1, V::kAdmitted},
      {Step::kEstablish, 2, V::kAdmitted},
      // Connection 0 receives 100 bytes a second (a tenth of the minimum rate), connection 1 its
      // data at full speed, connection 2 nothing after its last command.
      {Step::kAdvance, 600, V::kAdmitted},
      {Step::kHeard, 2, V::kAdmitted},
      {Step::kReceived, 60, V::kAdmitted, {}, 0},
      {Step::kReceived, 600, V::kAdmitted, {}, 1},
      {Step::kAdvance, 600, V::kAdmitted},
      {Step::kReceived, 60, V::kAdmitted, {}, 0},
      {Step::kReceived, 600, V::kAdmitted, {}, 1},
      {Step::kAdvance, 600, V::kAdmitted},
      {Step::kReceived, 60, V::kAdmitted, {}, 0},
      {Step::kReceived, 600, V::kAdmitted, {}, 1},
      // Silence now: 0 about 1.6 s, 1 none, 2 1.2 s.
      {Step::kConnect, kD, V::kAdmitted, {0}},
      {Step::kConnect, kE, V::kAdmitted, {0, 2}},
      {Step::kEstablish, 3, V::kAdmitted, {0, 2}},
      {Step::kEstablish, 4, V::kAdmitted, {0, 2}},
      {Step::kConnect, kE, V::kFull, {0, 2}}}},
    {"mail: when everyone is busy, the address with the most places gives one up",
     MailGivingWay(4, 4),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kEstablish, 0, V::kAdmitted},
      {Step::kEstablish, 1, V::kAdmitted},
      {Step::kEstablish, 2, V::kAdmitted},
      {Step::kEstablish, 3, V::kAdmitted},
      {Step::kAdvance, 100, V::kAdmitted},
      {Step::kHeard, 2, V::kAdmitted},
      {Step::kAdvance, 50, V::kAdmitted},
      {Step::kHeard, 0, V::kAdmitted},
      // A's quietest (1) makes way for C; then A holds two, B one: B's newcomer is refused (no
      // turn-taking), D's is not.
      {Step::kConnect, kC, V::kAdmitted, {1}},
      {Step::kEstablish, 4, V::kAdmitted, {1}},
      {Step::kConnect, kB, V::kFull, {1}},
      {Step::kConnect, kD, V::kAdmitted, {1, 2}}}},
    {"mail: a connection at work makes way for nobody, not even for a privileged one",
     MailGivingWay(3, 3),
     {{Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAdmitted},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kEstablish, 0, V::kAdmitted},
      {Step::kEstablish, 1, V::kAdmitted},
      {Step::kEstablish, 2, V::kAdmitted},
      // 0 has its message stored; 1 and 2 send their data faster than the minimum rate.
      {Step::kWorking, 0, V::kAdmitted},
      {Step::kReceiving, 1, V::kAdmitted},
      {Step::kReceiving, 2, V::kAdmitted},
      {Step::kAdvance, 2000, V::kAdmitted},
      {Step::kReceived, 3000, V::kAdmitted, {}, 1},
      {Step::kReceived, 3000, V::kAdmitted, {}, 2},
      // A holds the most places, but both are at work: a stranger is refused, a privileged
      // newcomer let in beyond the places.
      {Step::kConnect, kC, V::kFull},
      {Step::kConnectPrivileged, kC, V::kAdmitted},
      {Step::kAdvance, 5000, V::kAdmitted},
      // Silent for five seconds, 1 makes way; 0 is still being worked on, however long.
      {Step::kConnect, kD, V::kAdmitted, {1}},
      {Step::kEstablish, 4, V::kAdmitted, {1}},
      // Once answered, 0 is silent like any other: it goes when it is the one silent longest.
      {Step::kAdvance, 100, V::kAdmitted, {1}},
      {Step::kHeard, 0, V::kAdmitted, {1}},
      {Step::kAdvance, 100, V::kAdmitted, {1}},
      {Step::kHeard, 4, V::kAdmitted, {1}},
      {Step::kAdvance, 1500, V::kAdmitted, {1}},
      {Step::kConnect, kE, V::kAdmitted, {1, 2}},
      {Step::kConnect, kE, V::kAdmitted, {0, 1, 2}}}},
    {"mail: privileged clients pass their address's share, never make way, and find a place",
     MailGivingWay(3, 1),
     {{Step::kConnectPrivileged, kA, V::kAdmitted},
      {Step::kConnectPrivileged, kA, V::kAdmitted},
      {Step::kConnect, kA, V::kAddressFull},
      {Step::kConnect, kB, V::kAdmitted},
      {Step::kEstablish, 2, V::kAdmitted},
      {Step::kHeard, 2, V::kAdmitted},
      // B is busy: a stranger is refused, a privileged newcomer is let in beyond the places and
      // nobody is cut off for it.
      {Step::kConnect, kC, V::kFull},
      {Step::kConnectPrivileged, kC, V::kAdmitted},
      // Once silent for long, B makes way for a stranger, who makes way in turn while pending.
      {Step::kAdvance, 5000, V::kAdmitted},
      {Step::kConnect, kD, V::kAdmitted, {2}},
      {Step::kConnect, kE, V::kAdmitted, {2, 4}},
      // Only privileged ones pending and a busy one: a stranger is refused.
      {Step::kEstablish, 5, V::kAdmitted, {2, 4}},
      {Step::kHeard, 5, V::kAdmitted, {2, 4}},
      {Step::kConnect, kD, V::kFull, {2, 4}},
      {Step::kConnectPrivileged, kD, V::kAdmitted, {2, 4}}}},
};

TEST(Admission, PlacesSharesAndEviction) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = Clock::now();
    auto admission = Admission::Create(c.limits, {}, [&now] { return now; });
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      switch (step.kind) {
        case Step::kAdvance:
          now += std::chrono::milliseconds(step.who);
          break;
        case Step::kHeard:
          ASSERT_LT(step.who, conns.size());
          conns[step.who]->place.Heard();
          break;
        case Step::kWorking:
          ASSERT_LT(step.who, conns.size());
          conns[step.who]->place.Working();
          break;
        case Step::kReceiving:
          ASSERT_LT(step.who, conns.size());
          conns[step.who]->place.Receiving();
          break;
        case Step::kReceived:
          ASSERT_LT(step.on, conns.size());
          conns[step.on]->place.Received(step.who);
          break;
        case Step::kConnect:
        case Step::kConnectPrivileged: {
          auto conn = std::make_unique<Connection>();
          ASSERT_TRUE(conn->server);
          EXPECT_EQ(admission->Admit(step.who, conn->server.get(), &conn->place, step.kind == Step::kConnectPrivileged),
                    step.verdict);
          EXPECT_EQ(static_cast<bool>(conn->place), step.verdict == V::kAdmitted);
          if (step.verdict == V::kAdmitted) conns.push_back(std::move(conn));
          break;
        }
        case Step::kEstablish:
          ASSERT_LT(step.who, conns.size());
          EXPECT_EQ(conns[step.who]->place.Establish(), step.verdict == V::kAdmitted);
          break;
        case Step::kClose:
          ASSERT_LT(step.who, conns.size());
          conns[step.who]->place.Release();
          break;
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        const bool evicted =
            std::find(step.shutDown.begin(), step.shutDown.end(), i) != step.shutDown.end();
        EXPECT_EQ(conns[i]->ShutDown(), evicted) << "connection " << i;
        if (conns[i]->place) {
          EXPECT_EQ(conns[i]->place.Evicted(), evicted) << "connection " << i;
        }
      }
    }
    conns.clear();
    EXPECT_EQ(admission->Pending(), 0u);
    EXPECT_EQ(admission->Established(), 0u);
  }
}

// Threads admitting, establishing and leaving at once, with evictions among them: every place
// comes back, whoever gives it up first.
TEST(Admission, ManyThreadsGiveEveryPlaceBack) {
  auto admission = Admission::Create(Mail(16, 8));
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Connection conn;
        if (admission->Admit(static_cast<uint32_t>(t % 3), conn.server.get(), &conn.place) !=
            V::kAdmitted)
          continue;
        ++admitted;
        if (i % 3 == 0) (void)conn.place.Establish();
        if (i % 5 == 0) (void)conn.place.Evicted();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(admission->Pending(), 0u);
  EXPECT_EQ(admission->Established(), 0u);
}

// ---- Back-off -----------------------------------------------------------------------------

// Waits far longer than any test takes, so that the turns computed do not depend on its speed;
// nothing here waits for them.
const BackoffLimits kLimits{std::chrono::seconds(10), std::chrono::seconds(40), std::chrono::minutes(15), 4};

using std::chrono::seconds;

// A span of time that an event fell into: from just before it to just after it.
struct Span {
  Clock::time_point from, to;
  bool Holds(Clock::time_point t, Clock::duration after) const { return t >= from + after && t <= to + after; }
};

template <typename Fn>
Span Around(Fn fn) {
  Span s;
  s.from = Clock::now();
  fn();
  s.to = Clock::now();
  return s;
}

TEST(Backoff, FailuresMakeLaterLoginsTakeTurns) {
  Backoff b(kLimits);
  Clock::time_point start;
  int failures = -1;
  // Nothing remembered: at once, and as often as asked.
  for (int i = 0; i < 3; ++i) {
    Span call = Around([&] { ASSERT_TRUE(b.Turn("address 1", Backoff::Beyond::kRefuse, &start, &failures)); });
    EXPECT_TRUE(call.Holds(start, {}));
    EXPECT_EQ(failures, 0);
  }
  Span failed = Around([&] { b.Failed("address 1"); });
  // One failure: the next login waits 10 s, the one after it 10 s more, and so on up to the
  // bound of 40 s; the turn after that is refused, or waits the bound (for an account).
  for (int turn = 1; turn <= 4; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(b.Turn("address 1", Backoff::Beyond::kRefuse, &start, &failures));
    EXPECT_TRUE(failed.Holds(start, seconds(10 * turn)));
    EXPECT_EQ(failures, 1);
  }
  EXPECT_FALSE(b.Turn("address 1", Backoff::Beyond::kRefuse, &start, &failures));
  Span call = Around([&] { ASSERT_TRUE(b.Turn("address 1", Backoff::Beyond::kWaitTheBound, &start, &failures)); });
  EXPECT_TRUE(call.Holds(start, seconds(40)));
  // Other keys are not touched.
  call = Around([&] { ASSERT_TRUE(b.Turn("account x", Backoff::Beyond::kRefuse, &start, &failures)); });
  EXPECT_TRUE(call.Holds(start, {}));
  // A success forgets.
  b.Succeeded("address 1");
  call = Around([&] { ASSERT_TRUE(b.Turn("address 1", Backoff::Beyond::kRefuse, &start, &failures)); });
  EXPECT_TRUE(call.Holds(start, {}));
  EXPECT_EQ(failures, 0);
}

TEST(Backoff, WaitsDoubleUpToTheBoundAndMemoryIsBounded) {
  Clock::time_point start;
  int failures = 0;
  const int waits[] = {10, 20, 40, 40};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    Backoff b(kLimits);
    for (int k = 0; k < i; ++k) b.Failed("k");
    Span last = Around([&] { b.Failed("k"); });
    ASSERT_TRUE(b.Turn("k", Backoff::Beyond::kRefuse, &start, &failures));
    EXPECT_EQ(failures, i + 1);
    EXPECT_TRUE(last.Holds(start, seconds(waits[i])));
  }
  // Four keys at most: the quietest is forgotten for a fifth.
  Backoff b(kLimits);
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) b.Failed(key);
  ASSERT_TRUE(b.Turn("k1", Backoff::Beyond::kRefuse, &start, &failures));
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(b.Turn("k5", Backoff::Beyond::kRefuse, &start, &failures));
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace merrowtide::admission
