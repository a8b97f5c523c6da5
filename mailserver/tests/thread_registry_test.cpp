// The mail server's thread registry at shutdown: a thread that starts others (as the send manager
// starts its send threads) while the stop comes is refused new threads at once, so the wait sees
// every thread end and none is left running past it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mailserver/mail_globals.h"

namespace merrowtide::mail {
namespace {

TEST(ThreadRegistry, NoThreadStartsOnceTheWaitHasBegun) {
  CMailThreadRegistry registry;
  std::atomic<int> started{0};
  std::atomic<bool> refused{false};
  ASSERT_TRUE(registry.AddThread(
      [&] {
        // Starts short threads until refused (bounded, so that a registry that never refuses
        // ends the test instead of hanging it).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
          if (!registry.AddThread([&] { ++started; }, "short")) {
            refused = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      "starter"));
  EXPECT_EQ(registry.WaitAll(2000), 0u);
  EXPECT_TRUE(refused.load());
  EXPECT_FALSE(registry.AddThread([] {}, "late"));
}

}  // namespace
}  // namespace merrowtide::mail
