// The named shutdown event across processes: setting it by name reaches its live owner as the
// stop signal, never a process that only reuses a dead owner's file, and closing withdraws only
// the owner's own name.
#include "platform/sync/named_event.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/base/atomic_file.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/sync/run_files.h"

namespace {

using merrowtide::NamedEvent;
using merrowtide::SetNamedEvent;
using merrowtide::testing::ForkedChild;
using merrowtide::testing::TempRoot;

const char kName[] = "_usr_sbin_merrowtide.ServiceShutdown";

TEST(NamedEvent, SettingByNameSignalsTheLiveOwner) {
  TempRoot root;
  ForkedChild owner([] {
    auto* event = new NamedEvent;  // the owner keeps it until it is signalled
    return event->Create(kName) ? 1 : 0;
  });
  ASSERT_TRUE(owner.Started());
  ASSERT_EQ(owner.Result(), 1);
  std::string error;
  ASSERT_TRUE(SetNamedEvent(kName, &error)) << error;
  EXPECT_EQ(owner.Finish(), 128 + SIGTERM);
}

TEST(NamedEvent, AStaleNameReachesNobody) {
  TempRoot root;
  ForkedChild owner([] {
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

using Step = merrowtide::base::AtomicFile::Step;
Step g_failingStep;

int FailStep(Step step, const std::string&) { return step == g_failingStep ? EIO : 0; }

// The name appears whole (the owner's pid, readable by others) or not at all; only its folder
// sync may fail, since a name is good only while its owner lives.
TEST(NamedEvent, CreatePublishesAWholeFileOrNothing) {
  TempRoot root;
  const std::string run = merrowtide::RunDirectory();
  const std::string path = merrowtide::RunFilePath(kName);
  const struct {
    const char* what;
    bool inject;
    Step step;
    bool fails;
  } cases[] = {
      {"no failure", false, Step::Create, false},
      {"create fails", true, Step::Create, true},
      {"write fails", true, Step::Write, true},
      {"sync fails", true, Step::Sync, true},
      {"rename fails", true, Step::Rename, true},
      {"only the folder sync fails", true, Step::SyncFolder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_failingStep = c.step;
    merrowtide::base::AtomicFile::SetFaultHookForTesting(c.inject ? FailStep : nullptr);
    NamedEvent event;
    std::string error;
    bool created = event.Create(kName, &error);
    merrowtide::base::AtomicFile::SetFaultHookForTesting(nullptr);
    EXPECT_EQ(created, !c.fails) << error;
    EXPECT_EQ(event.IsOpen(), created);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(run)) {
      (void)e;
      ++entries;
    }
    if (c.fails) {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_EQ(entries, 0u) << "a temporary file or a name was left behind";
      continue;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(merrowtide::testing::ReadFile(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    event.Close();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
