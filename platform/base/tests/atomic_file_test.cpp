#include "platform/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::base {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The fault the seam injects: at one step, one errno.
AtomicFile::Step g_step;
int g_errno = 0;
int Inject(AtomicFile::Step step, const std::string&) { return step == g_step ? g_errno : 0; }

class AtomicFileTest : public ::testing::Test {
 protected:
  void TearDown() override { AtomicFile::SetFaultHookForTesting(nullptr); }

  // Names in the folder other than the target: leftovers of a write.
  std::vector<std::string> Others() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename() != "spool.dat") out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  std::string target_ = dir_ / "spool.dat";
};

TEST_F(AtomicFileTest, CommitReplacesTheWholeFileWithItsMode) {
  WriteFile(target_, "old text that is longer than the new one");
  AtomicFile file(target_, 0640);
  ASSERT_TRUE(file.Open()) << file.error();
  ASSERT_TRUE(file.Write("new "));
  ASSERT_TRUE(file.Write(std::string(100000, 'x')));
  EXPECT_EQ(ReadFile(target_), "old text that is longer than the new one");  // not yet
  ASSERT_TRUE(file.Commit()) << file.error();
  EXPECT_TRUE(file.renamed());
  EXPECT_EQ(ReadFile(target_), "new " + std::string(100000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Others().empty());
}

TEST_F(AtomicFileTest, AnUncommittedFileLeavesNothingBehind) {
  WriteFile(target_, "old");
  {
    AtomicFile file(target_);
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("half a messa"));
    EXPECT_EQ(Others().size(), 1u);  // the temporary file, a dot file beside the target
    EXPECT_EQ(Others()[0][0], '.');
  }
  EXPECT_EQ(ReadFile(target_), "old");
  EXPECT_TRUE(Others().empty());
}

TEST_F(AtomicFileTest, AFailureAtAnyStepLeavesTheOldFileOrTheWholeNewOneAndIsReported) {
  const AtomicFile::Step steps[] = {AtomicFile::Step::Create, AtomicFile::Step::Write,
                                    AtomicFile::Step::Sync, AtomicFile::Step::Rename,
                                    AtomicFile::Step::SyncFolder};
  const std::string oldText = "From: a@b\r\n\r\nthe old message\r\n";
  const std::string newText = std::string(70000, 'n');
  for (int err : {ENOSPC, EIO}) {
    for (AtomicFile::Step step : steps) {
      SCOPED_TRACE(std::string(StepName(step)) + " / " + std::strerror(err));
      WriteFile(target_, oldText);
      g_step = step;
      g_errno = err;
      AtomicFile::SetFaultHookForTesting(&Inject);
      std::string error;
      EXPECT_FALSE(WriteFileAtomically(target_, newText, 0600, &error));
      EXPECT_NE(error.find(target_), std::string::npos) << error;
      EXPECT_NE(error.find(std::strerror(err)), std::string::npos) << error;
      AtomicFile::SetFaultHookForTesting(nullptr);
      // Only the folder sync comes after the rename: then the new file is whole.
      EXPECT_EQ(ReadFile(target_), step == AtomicFile::Step::SyncFolder ? newText : oldText);
      EXPECT_TRUE(Others().empty());
    }
  }
}

// Files committed together (some parked first): all of them whole, or, on a failed sync, none; a
// failed rename leaves the files before it in place and the rest untouched. Many files are synced
// on several threads: a later failure there never hides the first.
std::set<std::string> g_failTargets;  // read by the syncing threads, written between commits
int InjectFor(AtomicFile::Step step, const std::string& target) {
  return step == g_step && g_failTargets.count(target) != 0 ? g_errno : 0;
}

TEST_F(AtomicFileTest, FilesCommittedTogetherAreWholeOrUntouched) {
  struct Case {
    const char* name;
    bool fault;
    AtomicFile::Step step;
    size_t renamed;  // files in place afterwards (the fault hits the fourth; with 64, the 41st too)
  };
  const Case cases[] = {{"no fault", false, AtomicFile::Step::Sync, 64},
                        {"sync fails", true, AtomicFile::Step::Sync, 0},
                        {"rename fails", true, AtomicFile::Step::Rename, 3}};
  for (const size_t count : {size_t{5}, size_t{64}})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " files");
    TempDir dir;
    std::vector<std::unique_ptr<AtomicFile>> files;
    std::vector<AtomicFile*> all;
    for (size_t i = 0; i < count; ++i) {
      files.push_back(std::make_unique<AtomicFile>(dir / ("copy" + std::to_string(i)), 0640));
      ASSERT_TRUE(files.back()->Open());
      ASSERT_TRUE(files.back()->Write("copy " + std::to_string(i) + std::string(5000, 'x')));
      if (i % 2 == 0) {
        ASSERT_TRUE(files.back()->Park());  // written to the end, its descriptor closed
      }
      all.push_back(files.back().get());
    }
    g_step = c.step;
    g_errno = EIO;
    g_failTargets = {dir / "copy3"};
    if (count > 40) g_failTargets.insert(dir / "copy40");
    if (c.fault) AtomicFile::SetFaultHookForTesting(&InjectFor);
    AtomicFile* failed = nullptr;
    EXPECT_EQ(AtomicFile::CommitTogetherWithoutFolderSync(all, &failed), !c.fault);
    AtomicFile::SetFaultHookForTesting(nullptr);
    if (c.fault) {
      ASSERT_EQ(failed, all[3]);
      EXPECT_NE(failed->error().find("copy3"), std::string::npos) << failed->error();
    }
    for (size_t i = 0; i < count; ++i) {
      const std::string path = dir / ("copy" + std::to_string(i));
      EXPECT_EQ(all[i]->renamed(), i < c.renamed) << i;
      EXPECT_EQ(std::filesystem::exists(path), i < c.renamed) << i;
      if (i < c.renamed) {
        EXPECT_EQ(ReadFile(path), "copy " + std::to_string(i) + std::string(5000, 'x'));
      }
    }
    files.clear();  // the files not renamed leave nothing behind
    size_t left = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left += e.path().filename().string()[0] == '.';
    EXPECT_EQ(left, 0u);
  }
}

TEST_F(AtomicFileTest, AMissingFolderOrNoTargetFailsCleanly) {
  AtomicFile file(dir_ / "no/such/folder/file");
  EXPECT_FALSE(file.Open());
  EXPECT_EQ(file.errnum(), ENOENT);
  EXPECT_FALSE(file.Write("x"));
  EXPECT_FALSE(file.Commit());
  // A new target (none before) is created by the commit.
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(dir_ / "fresh", "text", 0600, &error)) << error;
  EXPECT_EQ(ReadFile(dir_ / "fresh"), "text");
}

}  // namespace
}  // namespace merrowtide::base
