// The mailbox files: appends, the table a session sees, the rewrite at QUIT, the exclusive lock,
// and the repair of what a crash can leave.
#include "mailserver/mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/atomic_file.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail {
namespace {

std::string Msg(const std::string& tag, size_t bodyBytes = 10) {
  return "Subject: " + tag + "\r\n\r\n" + std::string(bodyBytes, 'x') + "\r\n.\r\n";
}

std::string IndexOf(const std::vector<uint32_t>& offsets) {
  std::string out;
  for (uint32_t o : offsets)
    for (int i = 0; i < 4; ++i) out += static_cast<char>((o >> (8 * i)) & 0xFF);
  return out;
}

std::vector<std::string> Messages(const std::string& path) {
  Mailbox box;
  EXPECT_EQ(box.Open(path, false), Mailbox::OpenResult::Ok);
  std::vector<MailboxEntry> table;
  EXPECT_TRUE(box.Load(&table)) << box.error();
  std::string all = testing::ReadFile(path);
  std::vector<std::string> out;
  for (const MailboxEntry& e : table) out.push_back(all.substr(e.offset, e.size));
  return out;
}

class MailboxTest : public ::testing::Test {
 protected:
  merrowtide::testing::TempDir dir_{"mailbox"};
  std::string path_ = dir_ / "u@d.msg";
};

TEST_F(MailboxTest, AppendsWriteOffsetsThatSessionsRead) {
  Mailbox box;
  ASSERT_EQ(box.Open(path_, true), Mailbox::OpenResult::Ok);
  std::string a = Msg("a", 100 - Msg("a", 0).size()), b = Msg("b", 250 - Msg("b", 0).size());
  ASSERT_EQ(a.size(), 100u);
  ASSERT_TRUE(box.Append(a));
  ASSERT_TRUE(box.Append(b));
  box.Close();
  EXPECT_EQ(testing::ReadFile(path_ + ".idx"), IndexOf({0, 100}));
  EXPECT_EQ(Messages(path_), (std::vector<std::string>{a, b}));
}

// The router's appends: many in one hold, one sync at the end, a failed one among them (undone)
// and a look at the table between them; the mailbox then holds exactly the appended messages.
TEST_F(MailboxTest, AppendsOfOneHoldShareASyncAndSurviveAFailedOne) {
  {
    Mailbox first;
    ASSERT_EQ(first.Open(path_, true), Mailbox::OpenResult::Ok);
    ASSERT_TRUE(first.Append(Msg("before")));
  }
  Mailbox box;
  ASSERT_EQ(box.Open(path_, true), Mailbox::OpenResult::Ok);
  std::vector<std::string> expected = {Msg("before")};
  for (int i = 0; i < 5; ++i) {
    const std::string m = Msg("m" + std::to_string(i), 100 * static_cast<size_t>(i));
    ASSERT_TRUE(box.Append([&m](const Mailbox::Writer& write) { return write(m); }, false)) << box.error();
    expected.push_back(m);
    if (i == 1) {
      // Half a message written, then a failed read of its source.
      EXPECT_FALSE(box.Append([](const Mailbox::Writer& write) { return write("Subject: torn\r\n") && false; }, false));
    }
    if (i == 3) {
      std::vector<MailboxEntry> table;
      ASSERT_TRUE(box.Load(&table));
      EXPECT_EQ(table.size(), expected.size());
    }
  }
  ASSERT_TRUE(box.Sync()) << box.error();
  box.Close();
  EXPECT_EQ(Messages(path_), expected);
  EXPECT_EQ(testing::ReadFile(path_ + ".idx").size(), 4 * expected.size());
}

TEST_F(MailboxTest, HeldMailboxIsBusyAndMissingOneIsReported) {
  Mailbox first, second;
  EXPECT_EQ(second.Open(path_, false), Mailbox::OpenResult::Missing);
  ASSERT_EQ(first.Open(path_, true), Mailbox::OpenResult::Ok);
  EXPECT_EQ(second.Open(path_, true), Mailbox::OpenResult::Busy);
  first.Close();
  EXPECT_EQ(second.Open(path_, true), Mailbox::OpenResult::Ok);
}

TEST_F(MailboxTest, RewriteKeepsUnmarkedAndRemovesEmptyMailbox) {
  Mailbox box;
  ASSERT_EQ(box.Open(path_, true), Mailbox::OpenResult::Ok);
  for (const char* t : {"1", "2", "3"}) ASSERT_TRUE(box.Append(Msg(t)));
  std::vector<MailboxEntry> table;
  ASSERT_TRUE(box.Load(&table));
  table[1].deleted = true;
  ASSERT_TRUE(box.Rewrite(table)) << box.error();
  box.Close();
  EXPECT_EQ(Messages(path_), (std::vector<std::string>{Msg("1"), Msg("3")}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(box.Open(path_, false), Mailbox::OpenResult::Ok);
  ASSERT_TRUE(box.Load(&table));
  for (MailboxEntry& e : table) e.deleted = true;
  ASSERT_TRUE(box.Rewrite(table));
  box.Close();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  EXPECT_NE(::access((path_ + ".idx").c_str(), F_OK), 0);
}

// Another opener while a rewrite has published its mailbox but not yet its index: the mailbox is
// still held, so nobody pairs the new mailbox with the old index.
std::string g_openerPath;
Mailbox::OpenResult g_openerSaw = Mailbox::OpenResult::Error;
int OpenBeforeTheIndexIsPublished(base::AtomicFile::Step step, const std::string& target) {
  if (step == base::AtomicFile::Step::Rename && target == g_openerPath + ".idx") {
    Mailbox other;
    g_openerSaw = other.Open(g_openerPath, true);
  }
  return 0;
}

TEST_F(MailboxTest, ARewriteHoldsTheNewMailboxUntilItsIndexIsThere) {
  Mailbox box;
  ASSERT_EQ(box.Open(path_, true), Mailbox::OpenResult::Ok);
  for (const char* t : {"1", "2", "3"}) ASSERT_TRUE(box.Append(Msg(t)));
  std::vector<MailboxEntry> table;
  ASSERT_TRUE(box.Load(&table));
  table[0].deleted = true;
  g_openerPath = path_;
  g_openerSaw = Mailbox::OpenResult::Error;
  base::AtomicFile::SetFaultHookForTesting(OpenBeforeTheIndexIsPublished);
  const bool rewritten = box.Rewrite(table);
  base::AtomicFile::SetFaultHookForTesting(nullptr);
  ASSERT_TRUE(rewritten) << box.error();
  EXPECT_EQ(g_openerSaw, Mailbox::OpenResult::Busy);
  // Still held after the rewrite, by the new file; free once closed.
  Mailbox other;
  EXPECT_EQ(other.Open(path_, false), Mailbox::OpenResult::Busy);
  box.Close();
  EXPECT_EQ(Messages(path_), (std::vector<std::string>{Msg("2"), Msg("3")}));
}

// What a crash (or an outside hand) can leave on disk, and what the next opener must see.
TEST_F(MailboxTest, RepairsWhatACrashLeaves) {
  const std::string a = Msg("a"), b = Msg("b"), c = Msg("c"), d = Msg("d", 20), e = Msg("e", 30);
  const uint32_t la = static_cast<uint32_t>(a.size()), lb = static_cast<uint32_t>(b.size());
  const uint32_t lc = static_cast<uint32_t>(c.size()), ld = static_cast<uint32_t>(d.size());
  struct Case {
    const char* name;
    std::string msg, idx;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"entry written, message not", a + b, IndexOf({0, la, la + lb}), {a, b}},
      {"message cut short", a + b + c.substr(0, 7), IndexOf({0, la, la + lb}), {a, b}},
      {"torn index entry", a + b, IndexOf({0, la}) + std::string("\x01\x02", 2), {a, b}},
      {"new mailbox, old index (rewrite cut between renames)", a + c, IndexOf({0, la, la + lb}), {a, c}},
      {"index lost", a + b + c, "", {a, b, c}},
      {"offsets out of order", a + b + c, IndexOf({0, la + lb, la}), {a, b, c}},
      {"offset past the end", a + b, IndexOf({0, 9999}), {a, b}},
      // Every entry begins a message, the last one right, but not every message has one.
      {"boundaries missing", a + b + c + d + e, IndexOf({0, la + lb, la + lb + lc + ld}), {a, b, c, d, e}},
      {"first boundary missing", a + b + c, IndexOf({la, la + lb}), {a, b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::WriteFile(path_, k.msg);
    testing::WriteFile(path_ + ".idx", k.idx);
    EXPECT_EQ(Messages(path_), k.expected);
    // The repair is written back: an append after it lands after the last whole message.
    Mailbox box;
    ASSERT_EQ(box.Open(path_, true), Mailbox::OpenResult::Ok);
    ASSERT_TRUE(box.Append(Msg("z")));
    box.Close();
    std::vector<std::string> after = k.expected;
    after.push_back(Msg("z"));
    EXPECT_EQ(Messages(path_), after);
  }
}

}  // namespace
}  // namespace merrowtide::mail
