// The named shutdown event across processes: setting it by name reaches its live owner as the
// stop signal, never a process that only reuses a dead owner's file, and closing withdraws only
// the owner's own name.
#include "platform/sync/named_event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "platform/sync/run_files.h"
#include "platform/sync/tests/child_process.h"
#include "platform/paths/temp_root.h"

namespace {

using merrowtide::NamedEvent;
using merrowtide::SetNamedEvent;
using merrowtide::testing::ChildProcess;
using merrowtide::TempRoot;

const char kName[] = "_usr_sbin_merrowtide.ServiceShutdown";

TEST(NamedEvent, SettingByNameSignalsTheLiveOwner) {
  TempRoot root;
  ChildProcess owner([] {
    auto* event = new NamedEvent;  // the owner keeps it until it is signalled
    return event->Create(kName) ? 1 : 0;
  });
  ASSERT_TRUE(owner.Started());
  ASSERT_EQ(owner.Result(), 1);
  std::string error;
  ASSERT_TRUE(SetNamedEvent(kName, &error)) << error;
  int status = owner.Finish();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(NamedEvent, AStaleNameReachesNobody) {
  TempRoot root;
  ChildProcess owner([] {
    auto* event = new NamedEvent;
    return event->Create(kName) ? 1 : 0;
  });
  ASSERT_EQ(owner.Result(), 1);
  owner.Kill();  // dies without withdrawing the name
  std::filesystem::path path = merrowtide::RunFilePath(kName);
  ASSERT_TRUE(std::filesystem::exists(path));
  std::string error;
  EXPECT_FALSE(SetNamedEvent(kName, &error));
  EXPECT_NE(error.find("no live owner"), std::string::npos) << error;
  EXPECT_FALSE(SetNamedEvent("never.created", &error));
}

TEST(NamedEvent, CloseWithdrawsOnlyItsOwnName) {
  TempRoot root;
  NamedEvent first;
  ASSERT_TRUE(first.Create(kName));
  EXPECT_FALSE(first.IsSet());
  first.Set();
  EXPECT_TRUE(first.IsSet());
  std::filesystem::path path = merrowtide::RunFilePath(kName);

  // A later owner takes the name over; the first one closing must leave it alone.
  NamedEvent second;
  ASSERT_TRUE(second.Create(kName));
  first.Close();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(first.IsSet()) << "the state outlives the name";
  second.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
