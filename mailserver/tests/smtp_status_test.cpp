// The SmtpStatus object: its counters, the peak, Clear, and what survives a restart through the
// registry.
#include "mailserver/smtp_status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail {
namespace {

int32_t Value(CSmtpStatus& s, HRESULT (CSmtpStatus::*get)(int32_t*)) {
  int32_t v = -12345;
  EXPECT_EQ((s.*get)(&v), S_OK);
  return v;
}

TEST(SmtpStatus, CountersPeakClearAndRestart) {
  testing::TempRoot root;
  {
    auto status = com::MakeObject<CSmtpStatus>();
    // Nothing stored yet: all zero, cleared at the start.
    EXPECT_EQ(Value(*status, &CSmtpStatus::get_TotalConnections), 0);
    DATE cleared{};
    EXPECT_EQ(status->get_LastCleared(&cleared), S_OK);
    EXPECT_GT(cleared.value, 40000.0);
    EXPECT_EQ(status->get_PeakConnections(nullptr), E_POINTER);

    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(status->IncTotalConnections(), S_OK);
      EXPECT_EQ(status->IncCurrentConnections(1), S_OK);
    }
    EXPECT_EQ(Value(*status, &CSmtpStatus::get_PeakConnections), 4);
    EXPECT_EQ(status->IncCurrentConnections(1), S_OK);  // 4 -> 5 raises the peak
    EXPECT_EQ(Value(*status, &CSmtpStatus::get_PeakConnections), 5);
    EXPECT_EQ(status->IncCurrentConnections(-1), S_OK);  // and going down leaves it
    EXPECT_EQ(Value(*status, &CSmtpStatus::get_PeakConnections), 5);
    EXPECT_EQ(Value(*status, &CSmtpStatus::get_CurrentConnections), 4);
    EXPECT_EQ(status->IncIncomingMessages(), S_OK);
    EXPECT_EQ(status->IncIncomingMessages(), S_OK);
    EXPECT_EQ(status->IncOutgoingMessages(), S_OK);
    EXPECT_EQ(status->put_QueuedMessages(7), S_OK);
    ASSERT_TRUE(status->Save());
  }
  uint8_t stored[28] = {};
  {
    registry::Key key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP", KEY_READ), ERROR_SUCCESS);
    DWORD type = 0, size = sizeof stored;
    ASSERT_EQ(RegQueryValueEx(key.get(), "Statistics", nullptr, &type, stored, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 28u);
  }
  // Seven little-endian values: total, current, peak, incoming, outgoing, queued, 0.
  const uint8_t expected[28] = {4, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(stored, expected, 28), 0);

  auto restarted = com::MakeObject<CSmtpStatus>();
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_TotalConnections), 4);
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_CurrentConnections), 0);  // nothing is open at start
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_PeakConnections), 5);
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_IncomingMessages), 2);
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_OutgoingMessages), 1);
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_QueuedMessages), 7);

  EXPECT_EQ(restarted->Clear(), S_OK);
  for (auto get : {&CSmtpStatus::get_TotalConnections, &CSmtpStatus::get_CurrentConnections,
                   &CSmtpStatus::get_PeakConnections, &CSmtpStatus::get_IncomingMessages,
                   &CSmtpStatus::get_OutgoingMessages, &CSmtpStatus::get_QueuedMessages})
    EXPECT_EQ(Value(*restarted, get), 0);
  // A connection open across Clear ends below zero, as the counters are meant to show.
  EXPECT_EQ(restarted->IncCurrentConnections(-1), S_OK);
  EXPECT_EQ(Value(*restarted, &CSmtpStatus::get_CurrentConnections), -1);
}

}  // namespace
}  // namespace merrowtide::mail
