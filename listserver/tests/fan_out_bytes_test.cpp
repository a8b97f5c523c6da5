// A posting's body reaches the members as it was stored: blanks at line ends (format=flowed,
// signed text), a bare CR inside a line and lines of a lone "." pass the store and the fan-out
// unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "listserver/send_processor.h"
#include "listserver/tests/control_test_support.h"

namespace {

namespace lt = merrowtide::listserver::test;

class FanOutBytesTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    lt::EngineFixture::SetUp();
    std::filesystem::remove_all(storage_ + "/SendProgress");
  }
  // The fan-out's progress records are kept by list id, which the next test's lists reuse.
  void TearDown() override {
    std::filesystem::remove_all(storage_ + "/SendProgress");
    lt::EngineFixture::TearDown();
  }
};

TEST_F(FanOutBytesTest, BodyBytesReachTheMembersUnchanged) {
  AddList("team");
  Subscribe("member1@example.org", "team");
  const std::string text = "From: ann@example.org\nTo: team@lists.test\nSubject: bytes\n"
                           "Date: Mon, 05 Jan 2026 10:20:30 GMT\n\n"
                           "flowed \nsigned  \n.\n..\nbare\rCR\nend \n";
  CMessageRecord message(&g_DatabaseManager, text.c_str());
  message.m_AreaId = List("team").m_AreaId;
  ASSERT_TRUE(message.Add());
  CListRecord list = List("team");
  SendNewMessages(list, runtime_);
  ASSERT_EQ(sink_.MessageCount(), 1);
  const std::string got = sink_.Message(1);  // the data as received, dot-stuffing undone
  EXPECT_NE(got.find("\r\nflowed \r\nsigned  \r\n.\r\n..\r\nbare\rCR\r\nend \r\n"), std::string::npos) << got;
}

}  // namespace
