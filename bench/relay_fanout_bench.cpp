// A list fanned out through our own mail server, against the same list sent straight to the
// exchanger: the list send processor (in process) posts a 4 KiB message to its members, either to
// the counting sink itself (direct) or to the real program "smtp" (relayed), which routes every
// member to the outgoing spool, asks a DNS server on loopback for the members' domains (MX: the
// sink) and hands the copies over. Members at one outside domain, then at 100. Printed: recipients
// per second from the start of the fan-out to the last recipient counted by the sink, relayed
// beside direct, and their ratio. A third figure shows the send threads alone: the same number of
// copies of one message, routed already (renamed into the outgoing spool at once), to the sink.
// Run from the build folder: bench/relay_fanout_bench [members] (default 1000;
// MERROWTIDE_TEST_ENGINE picks the engine). The DNS server is python3-dnslib (send_peers.py).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/database_proxy.h"
#include "listserver/send_processor.h"
#include "mailserver/tests/send_peers.h"
#include "mailserver/tests/server_env.h"
#include "platform/base/unique_fd.h"
#include "platform/mainloop/main_loop.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "testing/support.h"

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";
extern CListSettings g_Settings;

namespace {

using Clock = std::chrono::steady_clock;
using merrowtide::mail::test::SendPeers;
using merrowtide::mail::test::ServerEnv;

constexpr char kSinkAddress[] = "127.0.0.10";

// An exchanger that takes any number of sessions at once (a thread each), answers every command
// at once and counts the recipients of every completed transaction, noting when the last came.
class Sink {
 public:
  bool Start(uint16_t port) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    (void)setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kSinkAddress, &a.sin_addr);
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 256) != 0)
      return false;
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : sessions_) t.join();
  }
  long Counted() const { return counted_.load(); }
  Clock::time_point Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  long Sessions() const { return sessionCount_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++sessionCount_;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] {
        Serve(fd);
        ::shutdown(fd, SHUT_RDWR);  // closed at the end, when no other thread looks at it
      });
    }
  }
  static bool Say(int fd, const char* text) {
    size_t n = std::strlen(text);
    return ::send(fd, text, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  void Serve(int fd) {
    if (!Say(fd, "220 sink\r\n")) return;
    std::string buffer;
    char chunk[65536];
    bool inData = false;
    long recipients = 0;
    for (;;) {
      size_t eol;
      size_t from = 0;
      while ((eol = buffer.find("\r\n", from)) != std::string::npos) {
        std::string_view line(buffer.data() + from, eol - from);
        from = eol + 2;
        if (inData) {
          if (line == ".") {
            inData = false;
            counted_ += recipients;
            recipients = 0;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              last_ = Clock::now();
            }
            if (!Say(fd, "250 OK\r\n")) return;
          }
          continue;
        }
        if (line.rfind("RCPT", 0) == 0) {
          ++recipients;
          if (!Say(fd, "250 OK\r\n")) return;
        } else if (line.rfind("DATA", 0) == 0) {
          inData = true;
          if (!Say(fd, "354 Go ahead\r\n")) return;
        } else if (line.rfind("QUIT", 0) == 0) {
          (void)Say(fd, "221 Bye\r\n");
          return;
        } else {
          if (line.rfind("RSET", 0) == 0 || line.rfind("MAIL", 0) == 0) recipients = 0;
          if (!Say(fd, "250 OK\r\n")) return;
        }
      }
      buffer.erase(0, from);
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  merrowtide::base::UniqueFd listen_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<long> counted_{0};
  std::atomic<long> sessionCount_{0};
  Clock::time_point last_;
};

bool SetSmtpValue(const char* name, const std::string& text) {
  merrowtide::registry::Key key;
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetSmtpValue(const char* name, DWORD value) {
  merrowtide::registry::Key key;
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
             ERROR_SUCCESS;
}

// The members of list `name`: "<prefix><i>@<domain>" with the domain d<i mod domains>.test.
bool AddList(const std::string& name, const std::string& prefix, int members, int domains) {
  if (!g_DatabaseManager.AddList(name.c_str())) return false;
  CListRecord list(&g_DatabaseManager);
  if (!list.Get(name.c_str())) return false;
  const std::string users = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(members - 1) + ") INSERT INTO users (EMAIL_ADDR) SELECT '" + prefix +
                            "' || i || '@d' || (i % " + std::to_string(domains) + ") || '.test' FROM n";
  const std::string subscribe =
      "INSERT INTO subscrib (AREA_ID, USER_ID, BANNED, TOT_POST, NO_POST, CONCEAL, REPRO, NO_MAIL, DIGEST, ACK) "
      "SELECT " + std::to_string(list.m_AreaId) + ", USER_ID, 0, 0, 0, 0, 1, 0, 0, 0 FROM users WHERE EMAIL_ADDR LIKE '" +
      prefix + "%'";
  return g_DatabaseManager.ExecuteSQL(users.c_str()) && g_DatabaseManager.ExecuteSQL(subscribe.c_str());
}

std::string Posting(const std::string& list, int round) {
  std::string text = "From: poster@elsewhere.test\nTo: " + list + "@example.test\nSubject: Round " +
                     std::to_string(round) + "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\n\n";
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog, again and again.\n";
  text.resize(4095);
  text += "\n";
  return text;
}

struct Run {
  double rate = 0;       // recipients per second, start to the last one counted
  double listDone = 0;   // seconds until the list server had handed everything over
  long sessions = 0;     // sessions the sink saw
  bool complete = false;
};

// One posting to list `name` through server (host:port); waits until the sink has counted every
// member (at most limit).
Run FanOut(Sink& sink, const std::string& name, int members, const std::string& server, int round,
           std::chrono::seconds limit) {
  Run run;
  if (!g_Settings.SetSMTPServer(server)) return run;
  CListRecord list(&g_DatabaseManager);
  if (!list.Get(name.c_str())) return run;
  CMessageRecord message(&g_DatabaseManager, Posting(name, round).c_str());
  message.m_AreaId = list.m_AreaId;
  if (!message.Add()) return run;
  const long before = sink.Counted();
  const long sessionsBefore = sink.Sessions();
  const auto start = Clock::now();
  while (SendNewMessages(list)) {
  }
  run.listDone = std::chrono::duration<double>(Clock::now() - start).count();
  const auto deadline = start + limit;
  while (sink.Counted() - before < members && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long counted = sink.Counted() - before;
  run.complete = counted == members;
  const double seconds = std::chrono::duration<double>(sink.Last() - start).count();
  run.rate = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
  run.sessions = sink.Sessions() - sessionsBefore;
  (void)list.Update();
  if (!run.complete)
    std::fprintf(stderr, "%s via %s: %ld of %d recipients arrived\n", name.c_str(), server.c_str(), counted, members);
  return run;
}

// The send threads alone: copies of one message to members at `domains` domains, written aside and
// renamed into the outgoing spool in one go; recipients per second from the first rename to the
// last recipient at the sink.
Run Drain(Sink& sink, const std::string& storage, int members, int domains, int round) {
  Run run;
  const std::string outgoing = storage + "/outgoing/", aside = storage + "/bench-aside/";
  std::filesystem::create_directories(aside);
  std::string received;
  for (char c : Posting("drain", round)) {
    if (c == '\n') received += '\r';
    received += c;
  }
  received += ".\r\n";
  // As the router writes them: its two private fields first, the message in transmission form.
  std::vector<std::string> names;
  for (int i = 0; i < members; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "SMT%08X%08X.TMP", static_cast<unsigned>(round), static_cast<unsigned>(i));
    names.push_back(name);
    merrowtide::testing::WriteFile(aside + name, "X-KVSMTP-Destination: drain" + std::to_string(i) + "@d" +
                                                     std::to_string(i % domains) + ".test\r\n" +
                                                     "X-KVSMTP-Originator: <bench@example.test>\r\n" +
                                                     "Message-Id: <drain" + std::to_string(round) + "@example.test>\r\n" +
                                                     received);
  }
  const long before = sink.Counted();
  const long sessionsBefore = sink.Sessions();
  const auto start = Clock::now();
  for (const std::string& name : names) std::filesystem::rename(aside + name, outgoing + name);
  while (sink.Counted() - before < members && Clock::now() < start + std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long counted = sink.Counted() - before;
  run.complete = counted == members;
  const double seconds = std::chrono::duration<double>(sink.Last() - start).count();
  run.rate = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
  run.sessions = sink.Sessions() - sessionsBefore;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("MERROWTIDE_SOURCE_DIR") == nullptr) setenv("MERROWTIDE_SOURCE_DIR", MERROWTIDE_SOURCE_DIR_DEFAULT, 0);
  if (getenv("MERROWTIDE_BINARY_DIR") == nullptr) setenv("MERROWTIDE_BINARY_DIR", MERROWTIDE_BINARY_DIR_DEFAULT, 0);
  const int members = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (members < 100) {
    std::fprintf(stderr, "usage: relay_fanout_bench [members, at least 100]\n");
    return 2;
  }
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  if (env == nullptr) {
    std::fprintf(stderr, "relay_fanout_bench: %s\n", error.c_str());
    return 1;
  }
  // The DNS server (its exchanger on 127.0.0.9 stays unused); the sink takes the exchangers' port
  // on an address of its own.
  SendPeers peers;
  if (!peers.Start({"127.0.0.9"}, &error)) {
    std::fprintf(stderr, "relay_fanout_bench: %s\n", error.c_str());
    return 1;
  }
  Sink sink;
  if (!sink.Start(peers.SmtpPort())) {
    std::fprintf(stderr, "relay_fanout_bench: the sink cannot listen on %s:%u\n", kSinkAddress, peers.SmtpPort());
    return 1;
  }
  std::string zone = "{";
  for (int d = 0; d < 100; ++d)
    zone += std::string(d == 0 ? "" : ",") + "\"d" + std::to_string(d) + ".test\": {\"mx\": [[10, \"" + kSinkAddress + "\"]]}";
  peers.SetZone(zone + "}");
  if (!SetSmtpValue("NameServer", peers.NameServer()) || !SetSmtpValue("OutgoingPort", DWORD(peers.SmtpPort())) ||
      !env->Setup({"--list", "demo", "demopw", "--max-connections", "2000"})) {
    std::fprintf(stderr, "relay_fanout_bench: cannot write the settings\n");
    return 1;
  }

  g_Settings = CListSettings();  // as the set-up left them
  if (!g_DatabaseManager.Open()) return 1;
  std::promise<std::unique_ptr<merrowtide::mainloop::MainLoop>> made;
  std::thread loopThread([&made] {
    auto loop = std::make_unique<merrowtide::mainloop::PlainMainLoop>();
    merrowtide::mainloop::MainLoop* raw = loop.get();
    made.set_value(std::move(loop));
    (void)raw->Run();
  });
  std::unique_ptr<merrowtide::mainloop::MainLoop> loop = made.get_future().get();
  g_pDatabaseProxy = new CDatabaseProxy(loop.get());
  const std::string storage = env->storage;
  SetLogFileName("merrowtide.log");
  SetLogDirectory(storage);

  std::printf("Setting up two lists of %d members (one domain, 100 domains)...\n", members);
  if (!AddList("fanone", "one", members, 1) || !AddList("fanhundred", "hundred", members, 100)) {
    std::fprintf(stderr, "could not add the lists\n");
    return 1;
  }
  if (!env->Start(&error)) {
    std::fprintf(stderr, "relay_fanout_bench: %s\n", error.c_str());
    return 1;
  }
  const std::string direct = std::string(kSinkAddress) + ":" + std::to_string(peers.SmtpPort());
  const std::string relayed = "127.0.0.1:" + std::to_string(env->smtpPort);
  std::printf("%-14s %12s %12s %8s %16s %10s %14s %9s\n", "members at", "direct", "relayed", "ratio", "relay sessions",
              "list done", "routed alone", "sessions");
  int round = 0;
  int status = 0;
  for (const auto& [name, label] : {std::pair<std::string, std::string>{"fanone", "1 domain"},
                                    std::pair<std::string, std::string>{"fanhundred", "100 domains"}}) {
    const Run d = FanOut(sink, name, members, direct, ++round, std::chrono::seconds(120));
    const Run r = FanOut(sink, name, members, relayed, ++round, std::chrono::seconds(600));
    const Run a = Drain(sink, storage, members, name == "fanone" ? 1 : 100, ++round);
    if (!d.complete || !r.complete || !a.complete) status = 1;
    std::printf("%-14s %8.0f r/s %8.0f r/s %7.2fx %16ld %9.2fs %10.0f r/s %9ld\n", label.c_str(), d.rate, r.rate,
                d.rate > 0 ? r.rate / d.rate : 0, r.sessions, r.listDone, a.rate, a.sessions);
  }
  std::printf("(recipients a second from the start of the fan-out to the last recipient at the sink; target "
              "relayed >= 0.5x direct)\n");
  (void)env->Stop();
  loop->Quit(0);
  loopThread.join();
  delete g_pDatabaseProxy;
  g_pDatabaseProxy = nullptr;
  return status;
}
