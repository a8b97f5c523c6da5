// The stop control in this process: a SIGTERM becomes a call of the handler, also one that comes
// while the control is being set up (a service manager that stops a program right after starting
// it).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "platform/service/stop_control.h"
#include "testing/support.h"

namespace {

using merrowtide::testing::Eventually;

TEST(StopControl, AStopWhileTheControlStartsReachesItsHandler) {
  std::atomic<int> stops{0};
  bool hooked = false;
  merrowtide::service::SetStartHookForTesting([&] {
    hooked = true;
    (void)::raise(SIGTERM);
    // The control's thread takes the signal before the call goes on (bounded: a signal that
    // is dropped never comes, which the checks below report).
    (void)Eventually([&] { return stops.load() == 1; });
  });
  std::string error;
  const bool set = merrowtide::service::SetControlHandler(
      [&](DWORD control) {
        if (control == SERVICE_CONTROL_STOP) ++stops;
      },
      &error);
  merrowtide::service::SetStartHookForTesting(nullptr);
  ASSERT_TRUE(set) << error;
  if (!hooked) GTEST_SKIP() << "the stop control was set up earlier in this process";
  EXPECT_TRUE(Eventually([&] { return stops.load() == 1; })) << "the stop sent during the set-up was dropped";
  (void)::raise(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return stops.load() == 2; }));
  // Without a handler the signals stay caught (the process goes on), and the old handler gets no
  // call. The signals are taken in order, so once the next handler has a call the one sent in
  // between is behind (taken while no handler was set, or by the next one if it came later).
  ASSERT_TRUE(merrowtide::service::SetControlHandler(nullptr));
  (void)::raise(SIGTERM);
  std::atomic<int> later{0};
  ASSERT_TRUE(merrowtide::service::SetControlHandler([&](DWORD) { ++later; }));
  (void)::raise(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return later.load() >= 1; }));
  EXPECT_EQ(stops.load(), 2) << "a handler replaced by none was still called";
  ASSERT_TRUE(merrowtide::service::SetControlHandler(nullptr));
}

}  // namespace
