// A posting's body reaches the members as it was stored: blanks at line ends (format=flowed,
// signed text) and lines of a lone "." pass the fan-out unchanged. (A bare CR is made a line end
// when the posting is stored, as the stored form of a message has it.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "listserver/send_processor.h"
#include "listserver/tests/control_test_support.h"

namespace {

namespace lt = merrowtide::listserver::test;

class FanOutBytesTest : public lt::EngineFixture {};

TEST_F(FanOutBytesTest, BodyBytesReachTheMembersUnchanged) {
  ASSERT_TRUE(g_Settings.SetMessagesToList(1));
  ASSERT_TRUE(g_Settings.SetMessagesFromList(0));
  ASSERT_TRUE(g_Settings.SetReplyToList(0));
  std::filesystem::remove_all(storage_ + "/SendProgress");
  AddList("team");
  Subscribe("member1@example.org", "team");
  const std::string text = "From: ann@example.org\nTo: team@lists.test\nSubject: bytes\n"
                           "Date: Mon, 05 Jan 2026 10:20:30 GMT\n\n"
                           "flowed \nsigned  \n.\n..\nbare\rCR\nend \n";
  CMessageRecord message(&g_DatabaseManager, text.c_str());
  message.m_AreaId = List("team").m_AreaId;
  ASSERT_TRUE(message.Add());
  CListRecord list = List("team");
  SendNewMessages(list);
  ASSERT_EQ(sink_.MessageCount(), 1);
  const std::string got = sink_.Message(1);  // the data as received, dot-stuffing undone
  EXPECT_NE(got.find("\r\nflowed \r\nsigned  \r\n.\r\n..\r\nbare\r\nCR\r\nend \r\n"), std::string::npos) << got;
}

}  // namespace
