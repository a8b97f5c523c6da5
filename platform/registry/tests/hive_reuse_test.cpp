// Readers reuse a parsed hive while its file stays the same: they do not open the file again, and
// every kind of change to the file (a write by another process, an edit in place, a replacement
// that keeps the old times, a removal) is still seen by the next read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/file_watch.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

using merrowtide::testing::ForkedChild;
using merrowtide::testing::ScopedEnv;
using merrowtide::testing::TempDir;
namespace reg = merrowtide::registry;

const char kKey[] = "Software\\Reuse";

// The text of a hive holding one REG_SZ value "V" = value under kKey.
std::string HiveText(const std::string& value) {
  return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Reuse]\n\"V\"=\"" + value + "\"\n";
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  merrowtide::testing::WriteFile(path, text);
  ::chmod(path.c_str(), 0600);
}

// "" when the value cannot be read.
std::string ReadValue() {
  reg::Key key;
  if (key.Open(HKEY_CURRENT_USER, kKey, KEY_READ) != ERROR_SUCCESS) return "";
  DWORD type = 0;
  std::string data;
  if (reg::QueryValue(key.get(), "V", &type, &data) != ERROR_SUCCESS) return "";
  return data.substr(0, data.find('\0'));
}

// Settled: a hive changed in the last moments is read again each time.
void WaitUntilSettled(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) merrowtide::testing::WaitUnchangedFor(path, 3);
}

struct Change {
  const char* name;
  // Changes the hive at path so that V reads "after".
  std::function<void(const std::string& path)> apply;
  const char* after;
};

TEST(HiveReuse, AnUnchangedHiveIsNotOpenedAgainAndEveryChangeIsSeen) {
  const std::vector<Change> changes = {
      {"a write by another process",
       [](const std::string& path) {
         ForkedChild child([&path] {
           ScopedEnv hkcu("MERROWTIDE_HKCU", path);
           reg::Key key;
           if (key.Open(HKEY_CURRENT_USER, kKey, KEY_WRITE) != ERROR_SUCCESS) return 1;
           const std::string data = std::string("changed") + '\0';
           return reg::SetValue(key.get(), "V", REG_SZ, data) == ERROR_SUCCESS ? 0 : 1;
         });
         ASSERT_TRUE(child.Started());
         ASSERT_EQ(child.Result(), 0);
         ASSERT_EQ(child.Finish(), 0);
       },
       "changed"},
      // Same inode, same size, and the old times put back: only the change time tells.
      {"an edit in place of the same size with its old times",
       [](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         merrowtide::testing::WriteFile(path, HiveText("CHANGE"));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "CHANGE"},
      {"a new file of the same size renamed over it, with the old times",
       [](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         const std::string other = path + ".new";
         WriteText(other, HiveText("ANOTHR"));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       "ANOTHR"},
      {"a removal", [](const std::string& path) { ASSERT_TRUE(std::filesystem::remove(path)); }, ""},
  };
  // One hive file per case, all settled in one wait.
  TempDir dir("hivereuse");
  std::vector<std::string> paths;
  for (size_t i = 0; i < changes.size(); ++i) {
    paths.push_back(dir / ("case" + std::to_string(i) + "/HKCU.reg"));
    WriteText(paths.back(), HiveText("before"));
  }
  WaitUntilSettled(paths);
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].name);
    ScopedEnv hkcu("MERROWTIDE_HKCU", paths[i]);
    ASSERT_EQ(ReadValue(), "before");  // parsed, and known by its stat from now on
    const uint64_t opens = reg::HiveFileOpens();
    for (int n = 0; n < 100; ++n) ASSERT_EQ(ReadValue(), "before");
    EXPECT_EQ(reg::HiveFileOpens(), opens) << "an unchanged hive was opened again";
    changes[i].apply(paths[i]);
    EXPECT_EQ(ReadValue(), changes[i].after);
  }
}

// A hive changed in the last moments is read again on every call until it has settled, so a
// second change within the same tick of the file system's clock is never missed.
TEST(HiveReuse, AFreshlyWrittenHiveIsReadAgainEachTime) {
  TempDir dir("hivefresh");
  const std::string path = dir / "HKCU.reg";
  ScopedEnv hkcu("MERROWTIDE_HKCU", path);
  WriteText(path, HiveText("first"));
  ASSERT_EQ(ReadValue(), "first");
  WriteText(path, HiveText("secnd"));
  EXPECT_EQ(ReadValue(), "secnd");
  std::string stamp;
  EXPECT_FALSE(reg::HiveStamp(HKEY_CURRENT_USER, &stamp)) << "a fresh hive has no stamp yet";
}

// The stamp of a settled hive stays while the file does and changes with it.
TEST(HiveReuse, StampFollowsTheFile) {
  TempDir dir("hivestamp");
  const std::string path = dir / "HKCU.reg";
  ScopedEnv hkcu("MERROWTIDE_HKCU", path);
  std::string absent;
  ASSERT_TRUE(reg::HiveStamp(HKEY_CURRENT_USER, &absent));
  WriteText(path, HiveText("one"));
  WaitUntilSettled({path});
  std::string first, again;
  ASSERT_TRUE(reg::HiveStamp(HKEY_CURRENT_USER, &first));
  ASSERT_TRUE(reg::HiveStamp(HKEY_CURRENT_USER, &again));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, absent);
  std::string other;
  EXPECT_FALSE(reg::HiveStamp(reinterpret_cast<HKEY>(uintptr_t{0x80000003u}), &other));
}

}  // namespace
