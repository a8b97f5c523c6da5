// The mail server's routines in process: address splitting, mailbox names, the router's copies
// (header completion, transmission form), the relay patterns, the pool of incoming spool files and
// the clients' host names.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailserver/mail_common.h"
#include "mailserver/peer_names.h"
#include "mailserver/relay_filter.h"
#include "mailserver/router.h"
#include "mailserver/spool_file_pool.h"
#include "platform/base/atomic_file.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::mail {
namespace {

TEST(Addresses, LocalAndDomainParts) {
  struct Case {
    const char* address;
    const char* local;
    const char* domain;
  };
  for (const Case& c : std::vector<Case>{{"u@d", "u", "d"},
                                         {"@d", "", ""},
                                         {"a@b@c", "a", "b@c"},
                                         {"plain", "", ""},
                                         {"\"u@other\"@local", "\"u", "other\"@local"}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetLocalPart(c.address), c.local);
    EXPECT_EQ(GetDomainPart(c.address), c.domain);
  }
  EXPECT_EQ(GetWinsockErrorText(10061), "Connection refused by remote.");
  EXPECT_EQ(GetWinsockErrorText(12345), "Unknown Error [12345]");
  std::string s = "text\r\n\r\n";
  EXPECT_EQ(StripLineEnd(s), 4);
  EXPECT_EQ(s, "text");
}

TEST(Addresses, MailboxKeysStayInTheirFolderAndIgnoreCase) {
  EXPECT_EQ(MailboxKey("Alice@Example.TEST"), "alice@example.test");
  EXPECT_EQ(MailboxKey("alice@example.test"), MailboxKey("ALICE@EXAMPLE.TEST"));
  for (const char* hostile : {"../../etc/passwd", "a/b@c", ".hidden@x", "..", "a\\b", "a b\r\n", "%2F"}) {
    SCOPED_TRACE(hostile);
    std::string key = MailboxKey(hostile);
    EXPECT_EQ(key.find('/'), std::string::npos);
    EXPECT_NE(key.front(), '.');
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@._+-%", c));
  }
  // Distinct addresses keep distinct keys, even when one spells the other's escape.
  EXPECT_NE(MailboxKey("a/b@c"), MailboxKey("a%2Fb@c"));
  EXPECT_TRUE(IsSpoolFileName(NewSpoolFileName()));
  EXPECT_NE(NewSpoolFileName(), NewSpoolFileName());
  EXPECT_FALSE(IsSpoolFileName(".SMT0000000000000000.TMP"));
}

// Sessions that publish into one folder at once share its syncs; each must still learn the outcome
// of the sync that covers it, the ones that waited for another thread's sync as much as the one
// that ran it.
TEST(SharedFolderSync, EveryCallerGetsTheOutcomeOfTheSyncThatCoversIt) {
  merrowtide::testing::TempDir dir("foldersync");
  struct Case {
    std::string folder;
    int wantErrno;  // 0: every call succeeds
  };
  for (const Case& c : {Case{dir.path() + "/", 0}, Case{dir / "missing/", ENOENT}}) {
    SCOPED_TRACE(c.folder);
    std::atomic<int> wrong{0}, published{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          // What the sessions do: publish by rename, then wait for a sync of the folder.
          base::AtomicFile f(c.folder + "f" + std::to_string(t) + "-" + std::to_string(i));
          if (f.Open() && f.Write("x") && f.CommitWithoutFolderSync()) ++published;
          errno = 0;
          const bool ok = SyncFolderShared(c.folder);
          if (ok != (c.wantErrno == 0) || (!ok && errno != c.wantErrno)) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(published.load(), c.wantErrno == 0 ? 12 * 15 : 0);
  }
}

// The hidden temporary files in folder, and the published files.
struct FolderFiles {
  std::vector<std::string> hidden, published;
};
FolderFiles ListFolder(const std::string& folder) {
  FolderFiles out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    (name[0] == '.' ? out.hidden : out.published).push_back(name);
  }
  return out;
}

// The pool makes files only once MAIL asks for them and then keeps `size` ready, made up for
// between transactions; a file taken is an ordinary unfinished spool file (hidden until its commit
// publishes it under a spool name), and the files not taken go with the pool.
TEST(SpoolFilePool, FilesAreMadeAheadAndNeverOutliveThePool) {
  merrowtide::testing::TempDir dir("filepool");
  const std::string folder = dir.path() + "/";
  {
    SpoolFilePool pool(folder, 0600, 2);
    EXPECT_EQ(pool.Take(dir / "elsewhere/"), nullptr);
    EXPECT_EQ(pool.Take(folder), nullptr);  // nothing was asked for before
    ASSERT_TRUE(merrowtide::testing::Eventually([&] {
      return ListFolder(folder).hidden.size() == 2 && pool.ReadyCount() == 2;
    }));
    for (const std::string& name : ListFolder(folder).hidden) {
      const std::string target = name.substr(1, name.size() - 8);  // what RemoveStaleTemporaryFiles knows
      EXPECT_TRUE(IsTemporaryNameOf(name, target) && IsSpoolFileName(target)) << name;
    }

    std::unique_ptr<base::AtomicFile> file = pool.Take(folder);
    ASSERT_NE(file, nullptr);
    ASSERT_GE(file->fd(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(file->Write("FROM: <a@b.test>\r\n") && file->CommitWithoutFolderSync()) << file->error();
    const FolderFiles after = ListFolder(folder);
    ASSERT_EQ(after.published.size(), 1u);
    EXPECT_TRUE(IsSpoolFileName(after.published[0])) << after.published[0];
    // The one taken is made again once its transaction is answered, not while the session is
    // still in it (that would take the processor from the session between its commands).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ListFolder(folder).hidden.size(), 1u);
    pool.Refill();
    EXPECT_TRUE(merrowtide::testing::Eventually([&] {
      return ListFolder(folder).hidden.size() == 2 && pool.ReadyCount() == 2;
    }));
    // Taking the last ready file has the pool make more at once, so the next MAIL finds one.
    std::vector<std::unique_ptr<base::AtomicFile>> open;
    for (int i = 0; i < 2; ++i) open.push_back(pool.Take(folder));
    EXPECT_NE(open[0], nullptr);
    EXPECT_NE(open[1], nullptr);
    EXPECT_TRUE(merrowtide::testing::Eventually([&] {
      return ListFolder(folder).hidden.size() == 4 && pool.ReadyCount() == 2;
    }));
  }
  const FolderFiles left = ListFolder(folder);
  EXPECT_TRUE(left.hidden.empty());
  EXPECT_EQ(left.published.size(), 1u);
}

std::atomic<int> g_poolCreates{0};
std::atomic<int> g_poolCreateErrno{0};

// A file that cannot be made (a full disk) leaves the pool empty, so the session makes its own
// and reports the error; the pool tries again only when the next MAIL asks, never in a loop.
TEST(SpoolFilePool, AFailedMakeWaitsForTheNextTake) {
  merrowtide::testing::TempDir dir("filepool");
  const std::string folder = dir.path() + "/";
  g_poolCreates = 0;
  g_poolCreateErrno = ENOSPC;
  base::AtomicFile::SetFaultHookForTesting([](base::AtomicFile::Step step, const std::string&) {
    if (step != base::AtomicFile::Step::Create) return 0;
    ++g_poolCreates;
    return g_poolCreateErrno.load();
  });
  struct HookReset {
    ~HookReset() { base::AtomicFile::SetFaultHookForTesting(nullptr); }
  } hookReset;  // also when an assertion ends the test early
  {
    SpoolFilePool pool(folder, 0600, 4);
    EXPECT_EQ(pool.Take(folder), nullptr);
    ASSERT_TRUE(merrowtide::testing::Eventually([&] { return g_poolCreates.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_poolCreates.load(), 1);
    EXPECT_EQ(pool.Take(folder), nullptr);
    ASSERT_TRUE(merrowtide::testing::Eventually([&] { return g_poolCreates.load() == 2; }));
    // Room again: the next MAIL finds a file.
    g_poolCreateErrno = 0;
    std::unique_ptr<base::AtomicFile> file;
    EXPECT_TRUE(merrowtide::testing::Eventually([&] { return (file = pool.Take(folder)) != nullptr; }));
  }
  EXPECT_TRUE(ListFolder(folder).hidden.empty());
}

// The copy keeps every byte it was given (trailing blanks, bare CR) and only adds: its fields, the
// dot that keeps a "." line begun by a bare LF data, and the empty line a header without one lacks.
TEST(Router, CopiesKeepTheirBytesAndAreNeverSplit) {
  struct Case {
    const char* name;
    std::string message, expected;
  };
  const std::string head = "X-KVSMTP-Destination: u@d\r\nX-KVSMTP-Originator: <s@o>\r\n";
  const std::string full = "From: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n";
  const std::string added = "Date: D\r\nFrom: <s@o>\r\nMessage-Id: <9@d>\r\n";
  const std::vector<Case> cases = {
      {"a bare-LF dot line stays in its message", full + "\r\nline1\n.\nafter\n\r\n.\r\n",
       head + full + "\r\nline1\r\n..\r\nafter\r\n\r\n.\r\n"},
      {"a stuffed line after a bare LF keeps its sender's stuffing", full + "\r\nx\n..y\r\n.\r\n",
       head + full + "\r\nx\r\n..y\r\n.\r\n"},
      {"a bare-LF line of its own that looks like a header end", full + "\r\nx\n.\r\nMAIL FROM:<f@x>\r\n.\r\n",
       head + full + "\r\nx\r\n..\r\nMAIL FROM:<f@x>\r\n.\r\n"},
      {"trailing blanks, bare CR and an empty Subject are kept",
       full + "Subject: \r\n\r\nflowed \r\nx\ry\r\n..\r\n.\r\n",
       head + full + "Subject: \r\n\r\nflowed \r\nx\ry\r\n..\r\n.\r\n"},
      {"no header at all: the body stays body", "Hello Bob,\r\nsee you.\r\n.\r\n",
       head + added + "\r\nHello Bob,\r\nsee you.\r\n.\r\n"},
      {"a message that begins with its empty line", "\r\nBody: not a field\r\n.\r\n",
       head + added + "\r\nBody: not a field\r\n.\r\n"},
      {"a body line right after the fields", "Subject: s\r\nJust text\r\n.\r\n",
       head + added + "Subject: s\r\n\r\nJust text\r\n.\r\n"},
      {"a continuation with no field before it is body", " indented\r\n.\r\n",
       head + added + "\r\n indented\r\n.\r\n"},
      {"a stuffed dot line first", "..dots\r\n.\r\n", head + added + "\r\n..dots\r\n.\r\n"},
      {"the empty message", ".\r\n", head + added + ".\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareCopy(c.message, "u@d", "<s@o>", "D", "<9@d>"), c.expected);
  }
}

TEST(Router, HeaderCompletion) {
  struct Case {
    const char* name;
    std::string message, expected;
  };
  const std::string head = "X-KVSMTP-Destination: u@d\r\nX-KVSMTP-Originator: <s@o>\r\n";
  const std::vector<Case> cases = {
      {"complete header keeps its bytes",
       "From: a@b\r\nDate: x\r\nMessage-ID: <1@b>\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
       head + "From: a@b\r\nDate: x\r\nMessage-ID: <1@b>\r\nSubject: s\r\n\r\nbody\r\n.\r\n"},
      {"missing fields added",
       "Subject: s\r\n\r\nbody\r\n.\r\n",
       head + "Date: D\r\nFrom: <s@o>\r\nMessage-Id: <9@d>\r\nSubject: s\r\n\r\nbody\r\n.\r\n"},
      {"empty From replaced",
       "From:  \r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n",
       head + "From: <s@o>\r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n"},
      {"old private fields replaced, never doubled",
       "X-KVSMTP-Destination: old@x\r\nX-KVSMTP-Originator: old\r\n folded\r\nFrom: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n",
       head + "From: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n"},
      {"folded field stays whole",
       "Subject: one\r\n two\r\nFrom: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n",
       head + "Subject: one\r\n two\r\nFrom: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n\r\nb\r\n.\r\n"},
      {"no body", "From: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n.\r\n",
       head + "From: a\r\nDate: x\r\nMessage-Id: <1@b>\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareCopy(c.message, "u@d", "<s@o>", "D", "<9@d>"), c.expected);
  }
}

sockaddr_in Peer(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(RelayFilter, Patterns) {
  struct Case {
    const char* pattern;
    bool added;
    std::vector<std::pair<const char*, uint16_t>> allowed, denied;
  };
  const std::vector<Case> cases = {
      {"10", true, {{"10.1.2.3", 999}}, {{"11.0.0.1", 999}}},
      {"10.*", true, {{"10.200.0.1", 1}}, {{"100.0.0.1", 1}}},
      {"192.168.*", true, {{"192.168.7.9", 5}}, {{"192.169.0.1", 5}}},
      {"  1.2.3.4", true, {{"1.2.3.4", 7}}, {{"1.2.3.5", 7}}},
      {"1.2.3.4:25", true, {{"1.2.3.4", 25}}, {{"1.2.3.4", 26}}},
      {"*", true, {{"8.8.8.8", 1}}, {}},
      {"localhost", true, {{"127.0.0.1", 3}}, {{"127.0.0.2", 3}}},
      {"*.example.com", false, {}, {{"1.1.1.1", 1}}},
      {"256.1", false, {}, {{"0.1.0.0", 1}}},
      {"1.2.x", false, {}, {{"1.2.0.0", 1}}},
      {"1.2.3.4:0", false, {}, {{"1.2.3.4", 0}}},
      {"1.2.3.4:70000", false, {}, {{"1.2.3.4", 1}}},
      {"1.2.3.4:", false, {}, {{"1.2.3.4", 1}}},
      {"#x", false, {}, {{"1.2.3.4", 1}}},
      {"no-such-host.invalid", false, {}, {{"1.2.3.4", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    CRelayFilter filter;
    EXPECT_EQ(filter.Add(c.pattern), c.added);
    for (auto [address, port] : c.allowed) {
      sockaddr_in p = Peer(address, port);
      EXPECT_TRUE(filter.Match(&p)) << address << ":" << port;
    }
    for (auto [address, port] : c.denied) {
      sockaddr_in p = Peer(address, port);
      EXPECT_FALSE(filter.Match(&p)) << address << ":" << port;
    }
  }
}

TEST(RelayFilter, CoveringPatternsMerge) {
  CRelayFilter filter;
  ASSERT_TRUE(filter.Add("10.1.2.3"));
  ASSERT_TRUE(filter.Add("10.*"));     // covers the first
  ASSERT_TRUE(filter.Add("10.9.9.9"));  // covered already
  ASSERT_TRUE(filter.Add("11.0.0.1"));
  for (const char* a : {"10.1.2.3", "10.9.9.9", "10.0.0.0", "11.0.0.1"}) {
    sockaddr_in p = Peer(a, 1);
    EXPECT_TRUE(filter.Match(&p)) << a;
  }
  sockaddr_in other = Peer("11.0.0.2", 1);
  EXPECT_FALSE(filter.Match(&other));
}

// A name server the test holds back: each lookup is counted and answers "host-<n>" (n the last
// octet) once the gate opens.
class HeldNameServer {
 public:
  PeerNames::Resolve Resolve() {
    return [this](uint32_t address) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++asked_;
      opened_.wait(lock, [&] { return open_; });
      return "host-" + std::to_string(ntohl(address) & 0xff);
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int asked_ = 0;
};

uint32_t Address(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

// The real lookup finds the hosts file's name.
TEST(PeerNames, TheSystemsLookupFindsTheHostsFile) {
  auto names = PeerNames::Create({});
  EXPECT_EQ(names->NameOf(Address("127.0.0.1"), std::chrono::seconds(10)), "localhost");
}

// However slow the name server, a session waits no longer than it is told, sessions of one
// address share a lookup, at most maxLookups run at once (beyond them a session goes without a
// name, and asks nobody), and each answer is kept for the next sessions.
TEST(PeerNames, LookupsAreSharedBoundedAndKept) {
  HeldNameServer server;
  auto names = PeerNames::Create({.maxLookups = 2, .maxAnswers = 16, .answerLife = std::chrono::minutes(5)},
                                 server.Resolve());
  const uint32_t a = Address("127.1.0.1"), b = Address("127.1.0.2"), c = Address("127.1.0.3");
  EXPECT_EQ(names->NameOf(a, std::chrono::milliseconds(50)), "");
  std::vector<std::string> waited(4);
  std::vector<std::thread> sessions;
  for (std::string& name : waited)
    sessions.emplace_back([&] { name = names->NameOf(a, std::chrono::seconds(60)); });
  EXPECT_EQ(names->NameOf(b, std::chrono::milliseconds(50)), "");
  EXPECT_TRUE(testing::Eventually([&] { return server.Asked() == 2; }, std::chrono::seconds(10)));
  // Both lookups are under way: c is not asked for.
  EXPECT_EQ(names->NameOf(c, std::chrono::seconds(60)), "");
  server.Open();
  for (std::thread& t : sessions) t.join();
  for (const std::string& name : waited) EXPECT_EQ(name, "host-1");
  EXPECT_TRUE(testing::Eventually([&] { return names->NameOf(b, {}) == "host-2"; }, std::chrono::seconds(10)));
  EXPECT_EQ(names->NameOf(a, {}), "host-1");
  EXPECT_EQ(names->NameOf(c, std::chrono::seconds(60)), "host-3");
  EXPECT_EQ(server.Asked(), 3);
}

// An answer older than answerLife is asked for again.
TEST(PeerNames, OldAnswersAreAskedForAgain) {
  HeldNameServer server;
  server.Open();
  auto names = PeerNames::Create({.maxLookups = 2, .maxAnswers = 2, .answerLife = std::chrono::milliseconds(100)},
                                 server.Resolve());
  const uint32_t a = Address("127.1.0.1");
  EXPECT_EQ(names->NameOf(a, std::chrono::seconds(60)), "host-1");
  EXPECT_EQ(names->NameOf(a, std::chrono::seconds(60)), "host-1");
  EXPECT_EQ(server.Asked(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(names->NameOf(a, std::chrono::seconds(60)), "host-1");
  EXPECT_EQ(server.Asked(), 2);
  // More addresses than answers kept: each is still answered.
  for (const char* other : {"127.1.0.2", "127.1.0.3", "127.1.0.4"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(names->NameOf(Address(other), std::chrono::seconds(60)), std::string("host-") + (other + 8));
  }
}

}  // namespace
}  // namespace merrowtide::mail
