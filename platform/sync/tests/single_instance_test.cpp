// The single-instance lock between real processes: one holder at a time, released when the holder
// ends however it ends, and names that cannot leave run/.
#include "platform/sync/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "platform/sync/run_files.h"

namespace {

using merrowtide::SingleInstanceLock;
using merrowtide::testing::ForkedChild;
using merrowtide::testing::TempRoot;

int HoldInChild(const std::string& name) {
  SingleInstanceLock* lock = new SingleInstanceLock(name);  // lives until the child exits
  return lock->TryAcquire() ? 1 : 0;
}

TEST(SingleInstanceLock, OneHolderAtATimeUntilItEndsHoweverItEnds) {
  TempRoot root;
  const std::string name = "Merrowtide.ServerUpMutex";
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder ended normally");
    ForkedChild holder([&] { return HoldInChild(name); });
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.Result(), 1);

    SingleInstanceLock second(name);
    EXPECT_FALSE(second.TryAcquire());
    // Another name is another lock.
    SingleInstanceLock other("MerrowtideSmtp.ServerUpMutex");
    EXPECT_TRUE(other.TryAcquire());

    // The holder's pid is in the file, for people.
    std::ifstream in(SingleInstanceLock::LockPath(name));
    pid_t written = 0;
    in >> written;
    EXPECT_EQ(written, holder.Pid());

    if (killed) holder.Kill();
    else EXPECT_EQ(holder.Finish(), 0);
    EXPECT_TRUE(second.TryAcquire());
    EXPECT_TRUE(second.TryAcquire()) << "acquiring again while held is not a failure";
    second.Release();
  }
}

TEST(SingleInstanceLock, NamesStayInsideTheRunFolder) {
  TempRoot root;
  const std::string run = merrowtide::RunDirectory();
  ASSERT_FALSE(run.empty());
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"Merrowtide.ServerUpMutex", "Merrowtide.ServerUpMutex"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {".hidden", "%2Ehidden"},
      {"a b%c", "a%20b%25c"},
      {"", "%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merrowtide::EncodeRunFileName(c.name), c.file);
    SingleInstanceLock lock(c.name);
    ASSERT_TRUE(lock.TryAcquire());
    std::filesystem::path path = SingleInstanceLock::LockPath(c.name);
    EXPECT_EQ(path.parent_path(), std::filesystem::path(run));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

}  // namespace
