#include "platform/sync/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using merrowtide::Event;
using merrowtide::kInfinite;

namespace {

bool FdReadable(const Event& e) {
  pollfd p{e.Fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace

// The descriptor mirrors the state exactly: socket waits rely on it to wake on a stop.
TEST(EventTest, ManualEventStaysSetAndItsFdFollowsTheState) {
  Event e(Event::Mode::Manual);
  ASSERT_GE(e.Fd(), 0);
  EXPECT_FALSE(FdReadable(e));
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // setting twice is still one state
  EXPECT_TRUE(FdReadable(e));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));  // a manual event is not consumed
  e.Reset();
  EXPECT_FALSE(FdReadable(e));
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, AutoEventReleasesExactlyOneWaiter) {
  Event e(Event::Mode::Auto);
  Event end(Event::Mode::Manual);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (Event::WaitAny({&e, &end}, 20000) == 0) ++woken;
    });
  e.Set();
  for (int i = 0; i < 2000 && woken.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  end.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(FdReadable(e));
}

TEST(EventTest, WaitAnyReportsTheLowestSetIndexAndConsumesOnlyThatAutoEvent) {
  Event stop(Event::Mode::Manual);
  Event wake(Event::Mode::Auto);
  EXPECT_EQ(Event::WaitAny({&stop, &wake}, 0), -1);
  wake.Set();
  EXPECT_EQ(Event::WaitAny({&stop, &wake}, 0), 1);
  EXPECT_FALSE(wake.IsSet());
  stop.Set();
  wake.Set();
  EXPECT_EQ(Event::WaitAny({&stop, &wake}, 0), 0);
  EXPECT_TRUE(wake.IsSet());
}

TEST(EventTest, WaitAnyWakesWhenAnotherThreadSets) {
  Event a(Event::Mode::Manual), b(Event::Mode::Auto);
  std::thread setter([&] { b.Set(); });
  EXPECT_EQ(Event::WaitAny({&a, &b}, kInfinite), 1);
  setter.join();
}

TEST(EventTest, InitiallySetAndThreadStopEvent) {
  Event e(Event::Mode::Manual, true);
  EXPECT_TRUE(e.IsSet());
  EXPECT_EQ(merrowtide::ThreadStopEvent(), nullptr);
  merrowtide::SetThreadStopEvent(&e);
  EXPECT_EQ(merrowtide::ThreadStopEvent(), &e);
  std::thread other([] { EXPECT_EQ(merrowtide::ThreadStopEvent(), nullptr); });
  other.join();
  merrowtide::SetThreadStopEvent(nullptr);
}
