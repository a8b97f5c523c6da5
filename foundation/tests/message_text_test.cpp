#include "foundation/net/message_text.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <string>

#include "testing/temp_root.h"

namespace {

// Temporary files of the texts go to a folder of the test's own, where they can be counted.
class MessageTextTest : public ::testing::Test {
 protected:
  MessageTextTest() : m_tmp("TMPDIR", m_dir.Path()) {}

  // Open descriptors on files in our temporary folder (unnamed files show as "<dir>/#n (deleted)").
  int OpenTemporaryFiles() const {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target).rfind(m_dir.Path() + "/", 0) == 0) ++count;
    }
    closedir(d);
    return count;
  }

  merrowtide::testing::TempDir m_dir;
  merrowtide::testing::ScopedEnv m_tmp;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

}  // namespace

TEST_F(MessageTextTest, GrowsIntoATemporaryFileJustPastTheThresholdAndDropsItOnLastRelease) {
  {
    CMessageText text;
    std::string model;
    for (int i = 0; i < 16; ++i) {  // 16 x 1024 = exactly the threshold: still in memory
      std::string chunk = Pattern(1024, static_cast<unsigned>(i));
      ASSERT_TRUE(text.Append(chunk));
      model += chunk;
    }
    EXPECT_EQ(OpenTemporaryFiles(), 0);
    ASSERT_TRUE(text.Append("x"));
    model += "x";
    EXPECT_EQ(OpenTemporaryFiles(), 1);
    CMessageText copy = text;  // shares the file piece
    EXPECT_EQ(copy.ToString(), model);
    EXPECT_EQ(OpenTemporaryFiles(), 1);
  }
  EXPECT_EQ(OpenTemporaryFiles(), 0);
  // A text made in one piece by its constructor never moves, however long.
  CMessageText big(std::string_view(Pattern(100000, 3)));
  EXPECT_EQ(OpenTemporaryFiles(), 0);
}

TEST_F(MessageTextTest, CopiesKeepTheirContentWhenTheOriginalGrows) {
  CMessageText text("first ");
  CMessageText copy = text;
  ASSERT_TRUE(text.Append("second"));
  EXPECT_EQ(copy.ToString(), "first ");
  EXPECT_EQ(copy.GetLength(), 6);
  EXPECT_EQ(text.ToString(), "first second");
  // The same holds for a shared file piece.
  std::string large = Pattern(20000, 1);
  CMessageText spilled;
  ASSERT_TRUE(spilled.Append(large));
  CMessageText frozen = spilled;
  ASSERT_TRUE(spilled.Append("tail"));
  EXPECT_EQ(frozen.ToString(), large);
  EXPECT_EQ(spilled.ToString(), large + "tail");
}

TEST_F(MessageTextTest, IndexAndReadBoundaries) {
  CMessageText text("abc");
  ASSERT_TRUE(text.Append(CMessageText("def")));
  EXPECT_EQ(text.GetAt(-1), '\0');
  EXPECT_EQ(text.GetAt(6), '\0');
  EXPECT_EQ(text.GetAt(2), 'c');
  EXPECT_EQ(text.GetAt(3), 'd');
  char buf[16] = {};
  EXPECT_EQ(text.Read(buf, 1, 4), 4);  // across the border of two pieces
  EXPECT_EQ(std::string(buf, 4), "bcde");
  EXPECT_EQ(text.Read(buf, 4, 100), 2);  // cut at the end
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(text.Read(buf, -1, 2), 0);
  EXPECT_EQ(text.Read(buf, 6, 2), 0);
  EXPECT_EQ(text.Read(buf, 0, -2), 0);
  // Appending a text to itself doubles it.
  ASSERT_TRUE(text.Append(text));
  EXPECT_EQ(text.ToString(), "abcdefabcdef");
}

TEST_F(MessageTextTest, LongAppendsToAFilePieceReadBackAnywhere) {
  CMessageText text;
  std::string model = Pattern(17000, 5);
  ASSERT_TRUE(text.Append(model));  // now a file piece
  std::string longer = Pattern(9000, 11);  // more than the 4096-byte window
  ASSERT_TRUE(text.Append(longer));
  model += longer;
  for (int64_t i : {int64_t{0}, int64_t{16999}, int64_t{17000}, int64_t{21000}, int64_t{25999}})
    EXPECT_EQ(text.GetAt(i), model[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(text.ToString(), model);
}

// Random appends, copies and reads checked against a plain string: catches window and flush
// faults that fixed cases miss.
TEST_F(MessageTextTest, MatchesAStringModelUnderRandomUse) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    CMessageText text;
    std::string model;
    CMessageText snapshot;
    std::string snapshotModel;
    for (int step = 0; step < 300; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        std::string chunk = Pattern(1 + rng() % 300, rng());
        ASSERT_TRUE(text.Append(chunk));
        model += chunk;
      } else if (op == 5) {
        std::string chunk = Pattern(4000 + rng() % 9000, rng());
        ASSERT_TRUE(text.Append(chunk));
        model += chunk;
      } else if (op == 6) {
        snapshot = text;
        snapshotModel = model;
      } else if (op == 7 && !snapshotModel.empty() && model.size() < 300000) {
        ASSERT_TRUE(text.Append(snapshot));
        model += snapshotModel;
      } else if (!model.empty()) {
        int64_t at = static_cast<int64_t>(rng() % model.size());
        ASSERT_EQ(text.GetAt(at), model[static_cast<size_t>(at)]);
        int64_t count = static_cast<int64_t>(rng() % 9000);
        std::string buf(static_cast<size_t>(count), '\0');
        int64_t got = text.Read(buf.data(), at, count);
        ASSERT_EQ(buf.substr(0, static_cast<size_t>(got)), model.substr(static_cast<size_t>(at), static_cast<size_t>(count)));
      }
      ASSERT_EQ(text.GetLength(), static_cast<int64_t>(model.size()));
    }
    EXPECT_EQ(text.ToString(), model);
    EXPECT_EQ(snapshot.ToString(), snapshotModel);
    EXPECT_FALSE(text.Failed());
  }
}

TEST_F(MessageTextTest, WithoutATemporaryFolderTheTextStaysWholeInMemory) {
  merrowtide::testing::ScopedEnv missing("TMPDIR", m_dir.Path() + "/does-not-exist");
  CMessageText text;
  std::string model;
  for (int i = 0; i < 40; ++i) {
    std::string chunk = Pattern(1000, static_cast<unsigned>(i));
    ASSERT_TRUE(text.Append(chunk));
    model += chunk;
  }
  EXPECT_FALSE(text.Failed());
  EXPECT_EQ(text.ToString(), model);
}

// A piece whose copy into its new temporary file fails (here: the file size limit) stays in
// memory whole, and the half-written file is let go.
TEST_F(MessageTextTest, AFailedMoveToATemporaryFileKeepsTheTextInMemory) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10000;  // below the first spill of 24 KiB
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CMessageText text;
  std::string model;
  bool allAppended = true;
  for (int i = 0; i < 5; ++i) {
    std::string chunk = Pattern(8192, static_cast<unsigned>(i));
    allAppended = text.Append(chunk) && allAppended;
    model += chunk;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(allAppended);
  EXPECT_FALSE(text.Failed());
  EXPECT_TRUE(text.ToString() == model);
  EXPECT_EQ(OpenTemporaryFiles(), 0);
}

// A write that fails (here: the file size limit) must show, never leave a silently short text.
TEST_F(MessageTextTest, AFailedTemporaryFileWriteMarksTheTextFailed) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 30000;  // the first spill (24 KiB) fits; later growth does not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CMessageText text;
  bool allAppended = true;
  for (int i = 0; i < 8; ++i) allAppended = text.Append(Pattern(8192, static_cast<unsigned>(i))) && allAppended;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(allAppended);
  EXPECT_TRUE(text.Failed());
  EXPECT_FALSE(text.Append("more"));
}
