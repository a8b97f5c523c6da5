// The store failing for real while postings and commands wait in their mailboxes (dovecot): on
// SQLite its folder moves to a small tmpfs that is then filled up (a full disk), on PostgreSQL the
// server ends the program's sessions and refuses new ones (a stopped database). For more passes
// than any count of attempts could allow, nothing may be lost, answered or half done; once the
// store works again every posting is stored and every command carried out, once. What was answered
// is read back from aiosmtpd with Python's email package.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "listserver/control_thread.h"
#include "listserver/pop_processor.h"
#include "listserver/tests/control_test_support.h"
#include "testing/dovecot.h"

namespace {

namespace lt = merrowtide::listserver::test;
using merrowtide::testing::DovecotServer;

// One mailbox on a dovecot of its own.
class Mailbox {
 public:
  bool Start(const std::vector<std::string>& messages, std::string* error) {
    dovecot_ = lt::StartMailbox(root_, messages, error);
    return dovecot_ != nullptr;
  }
  std::string Server() const { return dovecot_->Server(); }
  int Count() const { return lt::MailboxCount(dovecot_->Port()); }

 private:
  merrowtide::testing::TempDir root_{"outage-mailbox"};
  std::unique_ptr<DovecotServer> dovecot_;
};

// Makes the store fail, and work again.
class StoreBreaker {
 public:
  explicit StoreBreaker(merrowtide::testenv::Instance* instance) : instance_(instance) {}
  ~StoreBreaker() {
    Mend();
    if (mounted_) {
      g_DatabaseManager.Close();
      (void)::umount2(folder_.c_str(), MNT_DETACH);
      (void)g_DatabaseManager.Open();  // the folder's own file again, for the next tests
    }
  }

  // false with *skip set when this machine cannot do it (no right to mount).
  bool Break(std::string* error, bool* skip) {
    *skip = false;
    if (instance_->GetEngine() == merrowtide::testenv::Engine::PostgreSQL) {
      const std::string db = instance_->DatabaseName();
      return instance_->AdminQuery("ALTER DATABASE " + db + " WITH ALLOW_CONNECTIONS false", nullptr, error) &&
             instance_->AdminQuery("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db +
                                       "' AND pid <> pg_backend_pid()",
                                   nullptr, error) &&
             (broken_ = true);
    }
    // SQLite: the database file moves to a tmpfs of its own (closed first, so no journal is left
    // behind), which is then filled to the last byte.
    const std::string file = instance_->DatabaseName();
    folder_ = std::filesystem::path(file).parent_path().string();
    g_DatabaseManager.Close();
    const std::string bytes = merrowtide::testing::ReadFile(file);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      *error = std::string("mount tmpfs: ") + std::strerror(errno);
      *skip = errno == EPERM;
      (void)g_DatabaseManager.Open();
      return false;
    }
    mounted_ = true;
    merrowtide::testing::WriteFile(file, bytes);
    if (!g_DatabaseManager.Open()) {
      *error = "the database does not open on the tmpfs";
      return false;
    }
    std::ofstream filler(folder_ + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    filler.clear();
    const std::string byte(1, 'f');
    while (filler.write(byte.data(), 1) && filler.flush()) {
    }
    broken_ = true;
    return true;
  }

  void Mend() {
    if (!broken_) return;
    broken_ = false;
    if (instance_->GetEngine() == merrowtide::testenv::Engine::PostgreSQL) {
      std::string error;
      EXPECT_TRUE(instance_->AdminQuery("ALTER DATABASE " + instance_->DatabaseName() + " WITH ALLOW_CONNECTIONS true",
                                        nullptr, &error))
          << error;
      return;
    }
    std::filesystem::remove(folder_ + "/filler");
  }

 private:
  merrowtide::testenv::Instance* instance_;
  std::string folder_;
  bool mounted_ = false;
  bool broken_ = false;
};

class StoreOutageTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    AddList("alpha");
    UpdateList("alpha", [](CListRecord& l) {
      l.m_PopName = "box";
      l.m_Password = DovecotServer::kPassword;
      l.m_ListType = "U";
      l.m_SubPost = true;
      l.m_NonPost = false;
      l.m_DigestOk = true;
    });
    Subscribe("ann@example.org", "alpha");
    Subscribe("bob@example.org", "alpha");
    ASSERT_TRUE(g_Settings.SetControlPopName("box"));
    ASSERT_TRUE(g_Settings.SetControlPassword(DovecotServer::kPassword));
  }
  size_t Count(size_t from, const std::string& start) {
    size_t n = 0;
    for (const std::string& line : LogTexts(from))
      if (line.rfind(start, 0) == 0) ++n;
    return n;
  }
};

TEST_F(StoreOutageTest, NothingWaitingIsLostWhileTheStoreFailsAndAllIsHandledOnceItWorks) {
  const CListRecord alpha = List("alpha");
  Mailbox postings;
  Mailbox commands;
  std::string error;
  ASSERT_TRUE(postings.Start({"From: ann@example.org\nTo: alpha@lists.test\nSubject: First\n\nOne.\n",
                              "From: Bob <bob@example.org>\nTo: alpha@lists.test\nSubject: Second\n\nTwo.\n"},
                             &error))
      << error;
  ASSERT_TRUE(commands.Start({lt::ControlMail("dan@example.org", "subscribe alpha\n"),
                              lt::ControlMail("ann@example.org", "help\nset digest alpha\n")},
                             &error))
      << error;
  const size_t logFrom = LogTexts().size();

  StoreBreaker breaker(instance_);
  bool skip = false;
  if (!breaker.Break(&error, &skip)) {
    if (skip) GTEST_SKIP() << error;
    FAIL() << error;
  }
  ControlMailboxMemory memory;
  // Longer than any count of passes held against a message could last.
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    ASSERT_TRUE(g_Settings.SetPOP3Server(postings.Server()));
    ProcessListMailbox(alpha, runtime_);
    ASSERT_TRUE(g_Settings.SetPOP3Server(commands.Server()));
    RunControlPass(memory, runtime_);
    EXPECT_EQ(postings.Count(), 2);
    EXPECT_EQ(commands.Count(), 2);
  }
  // Nothing was answered: the first command met the failure, and the rest waited behind it.
  EXPECT_EQ(sink_.MessageCount(), 0) << Log();
  EXPECT_EQ(Count(logFrom, "List Pop Processor: the data store failed"), 1u) << Log();
  EXPECT_EQ(Count(logFrom, "Control Thread: the data store failed"), 1u) << Log();

  // A dropped connection is opened again at the first pass that needs it; the pass after that
  // finds the store working.
  breaker.Mend();
  for (int pass = 1; pass <= 3 && (postings.Count() > 0 || commands.Count() > 0); ++pass) {
    ASSERT_TRUE(g_Settings.SetPOP3Server(postings.Server()));
    ProcessListMailbox(alpha, runtime_);
    ASSERT_TRUE(g_Settings.SetPOP3Server(commands.Server()));
    RunControlPass(memory, runtime_);
  }
  EXPECT_EQ(postings.Count(), 0) << Log();
  EXPECT_EQ(commands.Count(), 0) << Log();
  EXPECT_EQ(Count(logFrom, "List Pop Processor: the data store works again."), 1u) << Log();
  EXPECT_EQ(Count(logFrom, "Control Thread: the data store works again."), 1u) << Log();

  std::vector<int32_t> ids;
  ASSERT_TRUE(g_DatabaseManager.GetMessageIDs(ids, alpha.m_AreaId, alpha.m_FootId + 1, 100));
  std::vector<std::string> subjects;
  for (int32_t id : ids) {
    CMessageRecord m(&g_DatabaseManager);
    ASSERT_TRUE(m.Get(alpha.m_AreaId, id));
    subjects.push_back(m.GetField("Subject"));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"First", "Second"}));
  EXPECT_TRUE(Subscription("dan@example.org", "alpha"));
  EXPECT_TRUE(Subscription("ann@example.org", "alpha").value().m_Digest);
  const std::vector<lt::ParsedReply> replies = lt::ParseReplies(sink_, 1, sink_.MessageCount());
  std::vector<std::string> got;
  for (const lt::ParsedReply& r : replies) got.push_back(r.Field("To") + ": " + r.Field("Subject"));
  EXPECT_EQ(got, (std::vector<std::string>{"dan@example.org: Welcome to alpha", "ann@example.org: Help for Merrowtide",
                                           "ann@example.org: Digest status changed to Yes"}));
}

}  // namespace
