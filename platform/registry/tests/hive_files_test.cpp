// The files behind a hive: the temporary files of writers that died mid-publish, the modes of the
// folders a writer creates, and the refusal of hive files and folders another user could write.
// Other processes here are real: forked copies of the test that write, die, or read as another
// user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/atomic_file.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

using merrowtide::base::AtomicFile;
using merrowtide::testing::ForkedChild;
using merrowtide::testing::ReadFile;
using merrowtide::testing::ScopedEnv;
using merrowtide::testing::TempRoot;
namespace reg = merrowtide::registry;

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

void SetT(const std::string& value) {
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, "Software\\T"));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "v", REG_SZ, value + '\0'));
}

AtomicFile::Step g_killAt;

int KillSelfAtStep(AtomicFile::Step step, const std::string&) {
  if (step == g_killAt) ::kill(::getpid(), SIGKILL);
  return 0;
}

}  // namespace

class HiveFilesTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

// Writers killed at each point between creating their temporary file and renaming it leave that
// file behind; the next writer, holding the exclusive lock, removes it, and nothing else that
// merely looks like one. Each killed writer is itself the next writer of the one before.
TEST_F(HiveFilesTest, TemporariesOfKilledWritersAreRemovedByTheNextWriter) {
  using Step = AtomicFile::Step;
  constexpr int kRounds = 4;
  SetT("before");
  const std::string file = reg::HivePath(HKEY_LOCAL_MACHINE);
  const std::string folder = FolderOf(file);
  const std::vector<std::string> usual = FolderEntries(folder);
  const std::string before = ReadFile(file);

  for (Step step : {Step::Write, Step::Sync, Step::Rename}) {
    for (int i = 0; i < kRounds; ++i) {
      g_killAt = step;
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        AtomicFile::SetFaultHookForTesting(KillSelfAtStep);
        reg::Key k;
        if (k.Open(HKEY_LOCAL_MACHINE, "Software\\T", KEY_WRITE) == ERROR_SUCCESS)
          (void)reg::SetValue(k.get(), "lost" + std::to_string(i), REG_BINARY, "x");
        ::_exit(1);  // only reached when the write never got to the step
      }
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      // Only the temporary file of the writer just killed.
      ASSERT_EQ(usual.size() + 1, FolderEntries(folder).size())
          << merrowtide::base::StepName(step) << ", round " << i;
    }
  }
  EXPECT_EQ(before, ReadFile(file));

  // Names of another shape, or of another hive, are not this hive's temporaries.
  const std::vector<std::string> lookAlikes = {
      ".HKLM.reg.abc12",  ".HKLM.reg.abc1234", ".HKLM.reg.ab-123",    "HKLM.reg.abc123",
      ".HKCU.reg.abc123", ".hklm.reg.abc123",  ".HKLM.reg.abc123.bak", "x.HKLM.reg.abc123",
  };
  for (const std::string& name : lookAlikes) merrowtide::testing::WriteFile(folder + "/" + name, "x");
  std::filesystem::create_directory(folder + "/.HKLM.reg.dir123");

  SetT("after");
  std::vector<std::string> expected = usual;
  expected.insert(expected.end(), lookAlikes.begin(), lookAlikes.end());
  expected.push_back(".HKLM.reg.dir123");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, FolderEntries(folder));
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ));
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "v", nullptr, &data));
  EXPECT_EQ(std::string("after\0", 6), data);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg::QueryValue(k.get(), "lost0", nullptr, nullptr));
}

// A writer that creates a hive's folder makes it 0700 whatever its umask, and the folders above it
// that it creates are never writable by other users.
TEST_F(HiveFilesTest, NewHiveFoldersArePrivateWhateverTheUmask) {
  const struct {
    const char* what;
    HKEY hive;
    mode_t mask;
  } cases[] = {
      {"machine hive, umask 000", HKEY_LOCAL_MACHINE, 0},
      {"machine hive, umask 022", HKEY_LOCAL_MACHINE, 022},
      {"machine hive, umask 077", HKEY_LOCAL_MACHINE, 077},
      {"machine hive, umask 777", HKEY_LOCAL_MACHINE, 0777},
      {"user hive, umask 000", HKEY_CURRENT_USER, 0},
      {"user hive, umask 077", HKEY_CURRENT_USER, 077},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    ScopedEnv hkcu("MERROWTIDE_HKCU", root / "home/.config/merrowtide/HKCU.reg");
    const std::string file = reg::HivePath(c.hive);
    ForkedChild writer([&c] {
      ::umask(c.mask);
      reg::Key k;
      return k.Create(c.hive, "Software\\New") == ERROR_SUCCESS ? 0 : 1;
    });
    ASSERT_EQ(0, writer.Result());
    writer.Finish();
    EXPECT_EQ(0700u, ModeOf(FolderOf(file)));
    for (std::filesystem::path p = FolderOf(FolderOf(file)); p.string().size() > root.path().size();
         p = p.parent_path()) {
      EXPECT_EQ(0u, ModeOf(p.string()) & 022) << p;
    }
    EXPECT_EQ(0600u, ModeOf(file));
    reg::Key k;
    EXPECT_EQ(ERROR_SUCCESS, k.Open(c.hive, "Software\\New", KEY_READ));
  }
}

// A hive file or folder that another user could write, or that another user owns, is neither read
// nor rewritten: the call fails with ERROR_ACCESS_DENIED and a text naming what was refused.
TEST_F(HiveFilesTest, HivesOtherUsersCouldWriteAreRefused) {
  const uid_t us = ::geteuid();
  const uid_t other = 65534;
  const struct {
    const char* what;
    mode_t fileMode;
    uid_t fileOwner;
    mode_t folderMode;
    uid_t folderOwner;
    const char* refused;  // "file", "folder", or null when the hive is read
  } cases[] = {
      {"private", 0600, us, 0700, us, nullptr},
      {"readable by everyone", 0644, us, 0755, us, nullptr},
      {"group-writable file", 0620, us, 0700, us, "file"},
      {"world-writable file", 0606, us, 0700, us, "file"},
      {"group-writable folder", 0600, us, 0770, us, "folder"},
      {"world-writable folder with the sticky bit", 0600, us, 01777, us, "folder"},
      {"file of another user", 0600, other, 0700, us, "file"},
      {"folder of another user", 0600, us, 0700, other, "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.fileOwner != us || c.folderOwner != us) && us != 0) continue;  // chown needs root
    TempRoot root;
    SetT("kept");
    const std::string file = reg::HivePath(HKEY_LOCAL_MACHINE);
    const std::string folder = FolderOf(file);
    ASSERT_EQ(0, ::chmod(file.c_str(), c.fileMode));
    ASSERT_EQ(0, ::chown(file.c_str(), c.fileOwner, gid_t(-1)));
    ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
    ASSERT_EQ(0, ::chown(folder.c_str(), c.folderOwner, gid_t(-1)));
    const std::string before = ReadFile(file);
    const LONG want = c.refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;

    reg::Key k;
    EXPECT_EQ(want, k.Open(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ));
    if (c.refused) {
      std::string text = RegLastErrorText();
      const std::string named = std::string("hive ") + c.refused + " " +
                                (std::string(c.refused) == "file" ? file : folder) + ":";
      EXPECT_NE(std::string::npos, text.find(named)) << text;
    }
    EXPECT_EQ(want, reg::SetValue(HKEY_LOCAL_MACHINE, "w", REG_BINARY, "x"));
    if (c.refused) {
      EXPECT_EQ(before, ReadFile(file));
      EXPECT_EQ(c.fileMode, ModeOf(file));
    }
  }
}

// Read by a user other than the hive's owner: a hive of root's or of the reader's own is read,
// one of a third user is refused.
TEST_F(HiveFilesTest, AnotherUserReadsOnlyHivesOfItsOwnOrOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t reader = 65534;
  const struct {
    const char* what;
    uid_t owner;
    LONG code;
  } cases[] = {
      {"root's hive", 0, ERROR_SUCCESS},
      {"the reader's own hive", reader, ERROR_SUCCESS},
      {"a third user's hive", 65533, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    SetT("kept");
    const std::string file = reg::HivePath(HKEY_LOCAL_MACHINE);
    for (const std::string& dir : {root.path(), root / "etc", FolderOf(file)})
      ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    ASSERT_EQ(0, ::chown(file.c_str(), c.owner, gid_t(-1)));
    ForkedChild child([] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 255;
      reg::Key k;
      return int(k.Open(HKEY_LOCAL_MACHINE, "Software\\T", KEY_READ));
    });
    EXPECT_EQ(c.code, child.Result());
  }
}
