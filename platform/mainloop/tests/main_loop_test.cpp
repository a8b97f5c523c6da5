// The main loop, plain and over Qt (offscreen): calls sent from many threads come back each with
// its own result and run on the loop thread; a call sent from the loop thread runs at once; the
// order of calls, Quit before Run, and the release of senders when the loop ends.
#include "platform/mainloop/main_loop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/mainloop/qt_main_loop.h"
#include "platform/mainloop/tests/qt_environment.h"

namespace {

using merrowtide::mainloop::MainLoop;
using merrowtide::mainloop::PlainMainLoop;
using merrowtide::mainloop::QtMainLoop;
using namespace std::chrono_literals;

const auto* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new merrowtide::testing::QtEnvironment("mainloop_tests"));

enum class Kind { Plain, Qt };
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::Plain ? "plain" : "Qt"); }

class MainLoopTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<MainLoop> MakeLoop() {
    if (GetParam() == Kind::Plain) return std::make_unique<PlainMainLoop>();
    int argc = 0;
    return std::make_unique<QtMainLoop>(argc, nullptr);
  }
};

TEST_P(MainLoopTest, SendFromEightWorkersReturnsEachItsOwnResult) {
  auto loop = MakeLoop();
  const std::thread::id loopThread = std::this_thread::get_id();
  constexpr int kWorkers = 8;
  constexpr int kCalls = 200;
  std::latch start(kWorkers);
  std::atomic<int> wrong{0};
  std::atomic<int> offLoop{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      start.arrive_and_wait();  // all eight send at once
      for (int i = 0; i < kCalls; ++i) {
        std::string got = loop->Send([&, w, i] {
          if (inside.fetch_add(1) != 0) overlapped.fetch_add(1);
          if (std::this_thread::get_id() != loopThread) offLoop.fetch_add(1);
          std::string s = std::to_string(w) + ":" + std::to_string(i);
          inside.fetch_sub(1);
          return s;
        });
        if (got != std::to_string(w) + ":" + std::to_string(i)) wrong.fetch_add(1);
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : workers) t.join();
    loop->Quit(7);
  });
  EXPECT_EQ(loop->Run(), 7);
  closer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(offLoop.load(), 0);
  EXPECT_EQ(overlapped.load(), 0) << "sent calls must run one at a time";
}

TEST_P(MainLoopTest, SendOnTheLoopThreadRunsAtOnce) {
  auto loop = MakeLoop();
  // Before Run: nothing pumps yet, and still the loop thread's own call cannot wait on itself.
  EXPECT_EQ(loop->Send([] { return 41; }), 41);
  std::vector<int> order;
  loop->Post([&] {
    // Inside a queued call: a Send runs inline, ahead of the call posted just before it.
    loop->Post([&] { order.push_back(2); });
    order.push_back(loop->Send([&] { return 1; }));
    loop->Quit(0);
  });
  EXPECT_EQ(loop->Run(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Waits (bounded) until the loop holds n queued calls.
bool WaitPending(MainLoop& loop, size_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (loop.Pending() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_P(MainLoopTest, CallsRunInQueueOrderAndQuitBeforeRunIsKept) {
  auto loop = MakeLoop();
  std::vector<int> order;
  int sentResult = 0;
  loop->Post([&] { order.push_back(1); });
  std::thread sender([&] {
    sentResult = loop->Send([&] {
      order.push_back(2);
      return 2;
    });
  });
  ASSERT_TRUE(WaitPending(*loop, 2));
  loop->Post([&] { order.push_back(3); });
  loop->Quit(5);
  loop->Post([&] { order.push_back(99); });  // behind the quit: never runs
  EXPECT_EQ(loop->Run(), 5);
  sender.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sentResult, 2);
  EXPECT_TRUE(loop->HasEnded());
  EXPECT_FALSE(loop->Post([] {}));
}

TEST_P(MainLoopTest, EndingLoopReleasesBlockedSendersWithoutRunningTheirCalls) {
  auto loop = MakeLoop();
  std::atomic<int> ran{0};
  std::future<int> blocked;
  loop->Post([&] {
    loop->Quit(3);
    // The send is queued behind the quit while the loop is still alive: it blocks until the end.
    blocked = std::async(std::launch::async, [&] {
      return loop->Send([&] {
        ran.fetch_add(1);
        return 9;
      });
    });
    EXPECT_TRUE(WaitPending(*loop, 2));
  });
  EXPECT_EQ(loop->Run(), 3);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0) << "a call that never ran answers with a zero result";
  EXPECT_EQ(ran.load(), 0);
  // After the end a send returns at once.
  std::string late = std::async(std::launch::async, [&] {
                       return loop->Send([] { return std::string("ran"); });
                     }).get();
  EXPECT_EQ(late, "");
}

TEST_P(MainLoopTest, ExceptionOfASentCallReachesTheSender) {
  auto loop = MakeLoop();
  std::thread worker([&] {
    EXPECT_THROW(loop->Send([]() -> int { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    loop->Send([] {});  // the loop goes on serving
    loop->Quit(0);
  });
  EXPECT_EQ(loop->Run(), 0);
  worker.join();
}

INSTANTIATE_TEST_SUITE_P(Loops, MainLoopTest, ::testing::Values(Kind::Plain, Kind::Qt),
                         [](const auto& info) {
                           return info.param == Kind::Plain ? std::string("Plain")
                                                            : std::string("Qt");
                         });

// A modal dialog runs a loop of its own; sent calls must still be served meanwhile.
TEST(QtMainLoop, SentCallsAreServedInsideANestedLoop) {
  int argc = 0;
  QtMainLoop loop(argc, nullptr);
  bool servedInNested = false;
  loop.Post([&] {
    QEventLoop nested;
    std::thread worker([&] {
      servedInNested = loop.Send([&] {
        bool inNested = nested.isRunning();
        nested.quit();
        return inNested;
      });
    });
    nested.exec();
    worker.join();
    loop.Quit(0);
  });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_TRUE(servedInNested);
}

TEST(MainLoopChoice, QtOnlyWhenInteractiveWithADisplay) {
  int argc = 0;
  // The test runs with QT_QPA_PLATFORM=offscreen, which counts as a display.
  ASSERT_TRUE(merrowtide::mainloop::HasDisplay());
  auto service = merrowtide::mainloop::CreateMainLoop(false, argc, nullptr);
  EXPECT_NE(dynamic_cast<PlainMainLoop*>(service.get()), nullptr);
  service.reset();
  auto interactive = merrowtide::mainloop::CreateMainLoop(true, argc, nullptr);
  EXPECT_NE(dynamic_cast<QtMainLoop*>(interactive.get()), nullptr);
}

}  // namespace
