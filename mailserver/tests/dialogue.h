// A dialogue with the running server for the tests: each (bytes to send, expected start of the
// reply) in order on one connection, every mismatch reported with the line that caused it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mailserver/tests/server_env.h"

namespace merrowtide::mail::test {

inline void Dialogue(const std::vector<std::pair<std::string, std::string>>& steps, uint16_t port,
                     const char* source = nullptr) {
  Conversation c(port, source);
  ASSERT_TRUE(c.connected());
  ASSERT_FALSE(c.Reply().empty());  // the greeting
  for (const auto& [send, expect] : steps) {
    SCOPED_TRACE(send.substr(0, 60));
    if (!send.empty()) {
      ASSERT_TRUE(c.Send(send));
    }
    std::string reply = c.Reply();
    EXPECT_EQ(reply.substr(0, expect.size()), expect) << reply;
  }
}

}  // namespace merrowtide::mail::test
