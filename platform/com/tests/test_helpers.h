// Helpers shared by the test fixtures that talk to the test object server.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace merrowtide::com::test
