// Helpers shared by the test fixtures that talk to the test object server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/com/tests/test_object.h"

namespace merrowtide::com::test {

// The event connection point of a test object (expectations fail when it has none).
inline ComPtr<IConnectionPoint> EventsOf(const ComPtr<ITestObject>& obj) {
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(obj.As(&cpc), S_OK);
  if (cpc) {
    EXPECT_EQ(cpc->FindConnectionPoint(DIID_DTestEvents, cp.put()), S_OK);
  }
  return cp;
}

// Polls a server-side figure until it reaches want (a bounded wait on the server's own view).
inline bool Eventually(const std::function<int32_t()>& get, int32_t want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (get() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return get() == want;
}

}  // namespace merrowtide::com::test
