// The process-wide helpers the workers use: the shutdown wait, the control address as the
// settings say at each call, the yes/no texts, and the mail clients whose reports reach the log.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "datastore/settings.h"
#include "listserver/list_server_app.h"
#include "platform/sync/event.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

TEST(ListServerHelpers, ShutdownWaitControlAddressAndTexts) {
  merrowtide::testing::TempRoot root;
  ListServerRuntime runtime;
  EXPECT_EQ(runtime.WaitForShutdown(0), FALSE);
  EXPECT_FALSE(runtime.StopEvent()->IsSet());
  runtime.RequestShutdown();
  EXPECT_EQ(runtime.WaitForShutdown(0), TRUE);
  EXPECT_EQ(runtime.WaitForShutdown(0), TRUE);  // manual reset: every later wait sees it
  EXPECT_TRUE(runtime.StopEvent()->IsSet());

  // The settings object reads the registry again at every twelfth getter call, so a change
  // shows within a dozen calls (two getters a call).
  auto seenWithin = [](const std::string& address) {
    for (int i = 0; i < 12; ++i)
      if (GetControlAddress() == address) return true;
    return false;
  };
  CListSettings settings;
  ASSERT_TRUE(settings.SetControlUserName("lists"));
  ASSERT_TRUE(settings.SetControlDomainName("example.org"));
  EXPECT_TRUE(seenWithin("lists@example.org")) << GetControlAddress();
  ASSERT_TRUE(settings.SetControlDomainName("example.net"));
  EXPECT_TRUE(seenWithin("lists@example.net")) << GetControlAddress();

  EXPECT_EQ(LoadYesNoString(FALSE), "No");
  EXPECT_EQ(LoadYesNoString(TRUE), "Yes");
  EXPECT_EQ(GetMaxMessageSize(), 2097152u);
}

// The workers' threads get the runtime's stop signal as their thread stop event, so a fan-out's
// SMTP waits end at shutdown as the mailbox readers' POP3 waits do.
TEST(ListServerHelpers, TheRuntimeHandsItsStopSignalToEveryThreadItStarts) {
  ListServerRuntime runtime;
  std::promise<const merrowtide::Event*> seen;
  std::promise<bool> stopped;
  ASSERT_TRUE(runtime.Threads().StartThread(
      [&] {
        seen.set_value(merrowtide::ThreadStopEvent());
        stopped.set_value(runtime.WaitForShutdown(20000) == TRUE);
      },
      "Runtime test"));
  EXPECT_EQ(seen.get_future().get(), runtime.StopEvent());
  runtime.RequestShutdown();
  EXPECT_TRUE(stopped.get_future().get());
  EXPECT_EQ(runtime.Threads().StopAll(20000), 0);
}

TEST(ListServerHelpers, MailClientReportsGoToTheServerLog) {
  merrowtide::testing::TempRoot root;
  SetLogFileName("merrowtide.log");
  SetLogDirectory(root.path());
  const uint16_t port = merrowtide::testing::FreePort();  // nobody listens there
  CLoggingSmtpClient smtp;
  EXPECT_FALSE(smtp.Connect("127.0.0.1:" + std::to_string(port), "example.org"));
  CLoggingPop3Client pop3;
  EXPECT_FALSE(pop3.Connect("127.0.0.1:" + std::to_string(port), "user", "secret"));
  const std::string log = merrowtide::testing::ReadFile(root.path() + "/merrowtide.log");
  // One line per report, each with its date and time; the password never appears.
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  UseDefaultLogDirectory();
}

}  // namespace
