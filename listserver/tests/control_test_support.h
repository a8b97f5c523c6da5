// Shared by the control-thread and command tests: the list server's engine in this process on a
// real database (the database proxy answered by a main loop on a thread of its own, the
// statistics object made in process), aiosmtpd receiving the replies, a private template
// folder, control mails built as text, and Python's email package as the independent reader of
// every reply that arrives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "foundation/runtime/log.h"
#include "listserver/confirm_store.h"
#include "listserver/control_thread.h"
#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/list_refresh.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "listserver/tests/listserver_test_support.h"
#include "platform/base/process.h"
#include "platform/mainloop/main_loop.h"
#include "testing/child_process.h"
#include "testing/dovecot.h"
#include "testing/smtp_sink.h"
#include "testing/support.h"
#include "testing/temp_root.h"

extern CListSettings g_Settings;

namespace merrowtide::listserver::test {

inline constexpr char kControlUser[] = "control";
inline constexpr char kDomain[] = "lists.test";
inline constexpr char kControlAddress[] = "control@lists.test";

// A reply as Python's email package reads it: the header fields asked for (absent when the
// message has none), the decoded body with LF line ends, the parser's defect count, and the
// envelope the sink recorded (sender, then the recipients).
struct ParsedReply {
  std::map<std::string, std::string> fields;
  std::string body;
  int defects = -1;
  std::vector<std::string> envelope;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

inline constexpr char kParsePy[] = R"PY(
import email, sys
from email import policy
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    for name in ('From', 'To', 'Subject', 'X-Loop', 'Date', 'Reply-To', 'Precedence', 'Errors-To'):
        if m[name] is not None:
            print('field ' + name + ' ' + str(m[name]).encode('latin-1').hex())
    body = m.get_payload(decode=True) or b''
    print('body ' + body.replace(b'\r\n', b'\n').hex())
    print('defects %d' % len(m.defects))
    print('end')
)PY";

inline std::vector<ParsedReply> ParseReplies(const testing::SmtpSink& sink, int first, int last) {
  std::vector<ParsedReply> replies;
  if (last < first) return replies;
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kParsePy};
  for (int n = first; n <= last; ++n) argv.push_back(sink.Folder() + "/" + std::to_string(n) + ".msg");
  base::RunResult run = base::RunProgram(argv, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::istringstream lines(run.output);
  ParsedReply current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("field ", 0) == 0) {
      const size_t blank = line.find(' ', 6);
      current.fields[line.substr(6, blank - 6)] = FromHex(line.substr(blank + 1));
    } else if (line.rfind("body ", 0) == 0) {
      current.body = FromHex(line.substr(5));
    } else if (line.rfind("defects ", 0) == 0) {
      current.defects = std::stoi(line.substr(8));
    } else if (line == "end") {
      current.envelope = sink.Envelope(first + static_cast<int>(replies.size()));
      replies.push_back(current);
      current = ParsedReply();
    }
  }
  return replies;
}

// The code of a confirmation request: the 8 lower-case hex digits after "confirm "; "" when none.
inline std::string ConfirmationCode(const std::string& body) {
  for (size_t at = body.find("confirm "); at != std::string::npos; at = body.find("confirm ", at + 1)) {
    const std::string code = body.substr(at + 8, 8);
    if (code.size() == 8 && code.find_first_not_of("0123456789abcdef") == std::string::npos) return code;
  }
  return "";
}

// A control mail: From, the extra header lines, an empty line and the body (LF line ends, as the
// POP3 client hands texts over).
inline std::string ControlMail(const std::string& from, const std::string& body, const std::string& extraHeaders = "") {
  return "From: " + from + "\nTo: " + kControlAddress + "\nSubject: commands\n" + extraHeaders + "\n" + body;
}

// dovecot with one mailbox ("box") holding messages, its files under root (so a test can find
// them); null, with dovecot's log in *error, when it did not start.
inline std::unique_ptr<testing::DovecotServer> StartMailbox(const testing::TempDir& root,
                                                            const std::vector<std::string>& messages,
                                                            std::string* error) {
  // dovecot's unprivileged users must pass through this folder too.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  std::unique_ptr<testing::DovecotServer> dovecot;
  {
    testing::ScopedEnv tmp("TMPDIR", root.path());
    dovecot = std::make_unique<testing::DovecotServer>();
  }
  if (!dovecot->Start(messages, error)) return nullptr;
  return dovecot;
}

// Makes a maildir message unreadable for the POP3 server, which can still list it (its sizes are
// in its name, as maildir allows); its new path.
inline std::filesystem::path MakeUnreadable(const std::filesystem::path& file) {
  const std::string text = testing::ReadFile(file.string());
  const std::filesystem::path unreadable = file.string() + ",S=" + std::to_string(text.size()) + ",W=" +
                                           std::to_string(text.size() + std::count(text.begin(), text.end(), '\n'));
  std::filesystem::rename(file, unreadable);
  EXPECT_EQ(::chmod(unreadable.c_str(), 0), 0);
  return unreadable;
}

// How many messages the mailbox "box" on port holds, as Python's poplib sees it; -1 when it
// cannot be read.
inline int MailboxCount(uint16_t port) {
  base::RunResult run = base::RunProgram({"/usr/bin/python3", "-c",
                                          "import poplib, sys\n"
                                          "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                                          "p.user('box'); p.pass_('secret'); print(p.stat()[0]); p.quit()\n",
                                          std::to_string(port)},
                                         {}, true);
  if (!run.started || run.exitCode != 0) {
    ADD_FAILURE() << run.output << run.error;
    return -1;
  }
  return std::stoi(run.output);
}

// count users "<prefix><i>@example.org" (i from 1), all of them members of area, in two
// set-based statements.
inline bool AddBulkMembers(int32_t area, const std::string& prefix, int count) {
  const std::string users = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(count) + ") INSERT INTO users (EMAIL_ADDR) SELECT '" + prefix +
                            "' || i || '@example.org' FROM n";
  const std::string members =
      "INSERT INTO subscrib (AREA_ID, USER_ID, BANNED, TOT_POST, NO_POST, CONCEAL, REPRO, NO_MAIL, DIGEST, ACK) "
      "SELECT " + std::to_string(area) + ", USER_ID, 0, 0, 0, 0, 1, 0, 0, 0 FROM users WHERE EMAIL_ADDR LIKE '" +
      prefix + "%@example.org'";
  return g_DatabaseManager.ExecuteSQL(users.c_str()) && g_DatabaseManager.ExecuteSQL(members.c_str());
}

// The members' SMTP peer (list_send_peer.py) writing into folder; its "127.0.0.1:port", or ""
// (and *error) when it did not start.
inline std::string StartMembersPeer(testing::ChildProcess* process, const std::string& folder, std::string* error) {
  const std::string script = testing::SourceDir() + "/listserver/tests/list_send_peer.py";
  if (!process->Start({"/usr/bin/python3", script, "--dir", folder}, {}, false, error)) return "";
  const std::string line = process->WaitLine("PORT ", std::chrono::seconds(20));
  if (line.empty()) {
    *error = "the members' SMTP peer did not start";
    return "";
  }
  return "127.0.0.1:" + line.substr(5);
}

// The environment of a run of the real merrowtide program, registered first on the instance.
inline std::vector<std::string> ServerEnvironment(const testenv::Instance& instance) {
  const std::vector<std::string> env = {"NOTIFY_SOCKET=", "DISPLAY=", "WAYLAND_DISPLAY="};
  std::string out;
  EXPECT_EQ(testenv::Run({MERROWTIDE_PROGRAM, "-regserver"}, &out, env), 0) << out;
  // The sanitizer build's leak checker: the PostgreSQL driver's own loss is not the program's.
  const std::string suppressions = instance.Root() + "/lsan.supp";
  testing::WriteFile(suppressions, "leak:psqlodbca.so\n");
  std::vector<std::string> serverEnv = env;
  serverEnv.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
  return serverEnv;
}

// The engine of the list server in this process, on the test instance's database.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    // The process's settings were loaded before the instance root was set, so their default
    // folders still name the machine's own (shared by every test process): load them again.
    g_Settings = CListSettings();
    ASSERT_NE(g_Settings.GetSMTPLocalStorage().rfind(instance_->Root(), 0), std::string::npos)
        << g_Settings.GetSMTPLocalStorage();
    ASSERT_TRUE(g_DatabaseManager.Open());
    (void)g_DatabaseManager.DropAllTables();  // none yet in a new database
    ASSERT_TRUE(g_DatabaseManager.CreateAllTables());

    ASSERT_TRUE(sink_.Start({}, &error)) << error;
    templates_ = std::make_unique<testing::TempDir>("templates");
    ASSERT_TRUE(g_Settings.SetSMTPServer(sink_.Server()));
    ASSERT_TRUE(g_Settings.SetControlUserName(kControlUser));
    ASSERT_TRUE(g_Settings.SetControlDomainName(kDomain));
    ASSERT_TRUE(g_Settings.SetMessageTemplatePath(templates_->path()));
    // Settings live in the instance's registry across the tests of a process: the control
    // mailbox is the control user's own unless a test names another, so it never reads a list's.
    ASSERT_TRUE(g_Settings.SetControlPopName(""));
    storage_ = g_Settings.GetSMTPLocalStorage();
    std::filesystem::create_directories(storage_);
    // Send progress of an earlier test's database would speak of this one's messages.
    std::filesystem::remove_all(storage_ + "/SendProgress");
    SetLogFileName("merrowtide.log");
    SetLogDirectory(storage_);

    std::promise<std::unique_ptr<mainloop::MainLoop>> made;
    loopThread_ = std::thread([&made, this] {
      auto loop = std::make_unique<mainloop::PlainMainLoop>();
      mainloop::MainLoop* raw = loop.get();
      made.set_value(std::move(loop));
      (void)raw->Run();
    });
    loopOwner_ = made.get_future().get();
    g_pDatabaseProxy = new CDatabaseProxy(loopOwner_.get());
    g_pServerStatus = com::MakeObject<CServerStatus>().get();
    ASSERT_EQ(g_pServerStatus->GetListInfo("", g_pAllListsInfo.put()), S_OK);
  }

  void TearDown() override {
    if (loopOwner_) loopOwner_->Quit(0);
    if (loopThread_.joinable()) loopThread_.join();
    delete g_pDatabaseProxy;
    g_pDatabaseProxy = nullptr;
    loopOwner_.reset();
    ReleaseStatusObject();
    std::lock_guard<std::mutex> lock(g_csListCache);
    g_ListCache.clear();
  }

  // Lists are registered for statistics through the cache, as start-up does.
  void AddList(const char* name) {
    ASSERT_TRUE(g_DatabaseManager.AddList(name));
    RefreshListCache();
  }
  CListRecord List(const char* name) {
    CListRecord list(&g_DatabaseManager);
    EXPECT_TRUE(list.Get(name)) << name;
    return list;
  }
  void UpdateList(const char* name, const std::function<void(CListRecord&)>& change) {
    CListRecord list(&g_DatabaseManager);
    ASSERT_TRUE(list.Get(name)) << name;
    change(list);
    ASSERT_TRUE(list.Update());
    RefreshListCache();
  }
  void Subscribe(const char* email, const char* list, bool conceal = false) {
    CUserRecord user(&g_DatabaseManager);
    if (!user.Get(email)) {
      ASSERT_TRUE(g_DatabaseManager.AddUser(email));
    }
    ASSERT_TRUE(g_DatabaseManager.AddSubscriber(email, list));
    CSubscriberRecord sub(&g_DatabaseManager);
    ASSERT_TRUE(sub.Get(email, list));
    sub.m_Conceal = conceal;
    sub.m_Repro = true;
    CSubscriberRecord fresh(&g_DatabaseManager);
    ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
    ASSERT_TRUE(fresh.BeginEdit());
    fresh = sub;
    ASSERT_TRUE(fresh.EndEdit());
  }
  // The subscription, or nullopt when there is none.
  std::optional<CSubscriberRecord> Subscription(const char* email, const char* list) {
    CSubscriberRecord sub(&g_DatabaseManager);
    if (!sub.Get(email, list)) return std::nullopt;
    return sub;
  }
  void WriteTemplate(const std::string& name, const std::string& text) {
    testing::WriteFile(templates_->path() + "/" + name, text);
  }
  int32_t AllListsIncoming() {
    int32_t n = -1;
    EXPECT_EQ(g_pAllListsInfo->get_TotalIncoming(&n), S_OK);
    return n;
  }
  std::string Log() { return testing::ReadFile(storage_ + "/merrowtide.log"); }
  // The log lines' texts (without their time stamps) from line `from` on.
  std::vector<std::string> LogTexts(size_t from = 0) {
    std::vector<std::string> texts;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) texts.push_back(line.size() > 20 ? line.substr(20) : line);
    if (from > texts.size()) from = texts.size();
    return std::vector<std::string>(texts.begin() + static_cast<long>(from), texts.end());
  }

  testenv::Instance* instance_ = nullptr;
  // What the workers are handed; its stop signal stays clear unless a test sets it.
  ListServerRuntime runtime_;
  testing::SmtpSink sink_;
  std::unique_ptr<testing::TempDir> templates_;
  std::string storage_;
  std::thread loopThread_;
  std::unique_ptr<mainloop::MainLoop> loopOwner_;
};

}  // namespace merrowtide::listserver::test
