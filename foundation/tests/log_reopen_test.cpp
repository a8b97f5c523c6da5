// The log file stays open between lines and follows a rotation: once the file at the log's path is
// moved away, deleted or replaced, the next line goes to the file at the path again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/log.h"
#include "testing/file_watch.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using merrowtide::testing::ReadFile;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogReopen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(storage_);
    SetLogDirectory(storage_);
    SetLogFileName("smtp.log");
  }
  void TearDown() override {
    UseDefaultLogDirectory();
    SetLogFileName("merrowtide.log");
  }
  merrowtide::testing::TempDir dir_{"logreopen"};
  const std::string storage_ = dir_ / "spool";
  const std::string log_ = storage_ + "/smtp.log";
};

// Opens of the log file, seen by the kernel's file events of its folder.
TEST_F(LogReopen, LinesAfterTheFirstLeaveTheFileOpen) {
  WriteLogLine("first");
  merrowtide::testing::FileOpens opens(storage_, "smtp.log");
  ASSERT_TRUE(opens.ok());
  for (int i = 0; i < 200; ++i) Log("line %d", i);
  EXPECT_EQ(opens.Count(), 0) << "the log file was opened again for lines while it stayed in place";
  EXPECT_EQ(CountOf(ReadFile(log_), " line "), 200u);
}

TEST_F(LogReopen, ARotatedLogIsFollowedByTheNextLine) {
  struct Rotation {
    const char* name;
    std::function<void(const std::string& log)> rotate;
  };
  const std::vector<Rotation> rotations = {
      {"moved away", [](const std::string& log) { ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0); }},
      {"deleted", [](const std::string& log) { ASSERT_TRUE(std::filesystem::remove(log)); }},
      {"replaced by another file",
       [](const std::string& log) {
         merrowtide::testing::WriteFile(log + ".new", "");
         ASSERT_EQ(std::rename((log + ".new").c_str(), log.c_str()), 0);
       }},
  };
  for (const Rotation& r : rotations) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_ + ".1");
    WriteLogLine("before the rotation");
    r.rotate(log_);
    WriteLogLine("after the rotation");
    const std::string now = ReadFile(log_);
    EXPECT_EQ(CountOf(now, "after the rotation"), 1u);
    EXPECT_EQ(CountOf(now, "before the rotation"), 0u);
    if (std::string(r.name) == "moved away") {
      const std::string old = ReadFile(log_ + ".1");
      EXPECT_EQ(CountOf(old, "before the rotation"), 1u);
      EXPECT_EQ(CountOf(old, "after the rotation"), 0u);
    }
    ASSERT_TRUE(std::filesystem::remove(log_));
  }
}

// Another folder chosen by the program takes the lines from the next one on.
TEST_F(LogReopen, AnotherFolderTakesTheNextLine) {
  WriteLogLine("in the first");
  const std::string other = dir_ / "other";
  SetLogDirectory(other);
  WriteLogLine("in the second");
  EXPECT_EQ(CountOf(ReadFile(log_), "in the"), 1u);
  EXPECT_EQ(CountOf(ReadFile(other + "/smtp.log"), "in the second"), 1u);
}

}  // namespace
