// A list fanned out through our own mail server, against the same list sent straight to the
// exchanger: the list send processor (in process) posts a 4 KiB message to its members, either to
// the counting sink itself (direct) or to the real program "smtp" (relayed), which routes the
// members to the outgoing spool (a file per list transaction), asks a DNS server on
// loopback for the members' domains (MX: the sink) and hands the copies over. Members at one
// outside domain, then at 100, subscribed as real lists grow: the domains interleaved (member i at
// domain i mod 100, user ids in that order). Printed: recipients per second from the start of the
// fan-out to the last recipient counted by the sink, relayed beside direct, and their ratio; the
// transactions the sink took in each run (direct / relayed); "list done" is when the list server
// had handed every member over (direct / relayed), "routed" when the router had the last copy in
// the outgoing spool, "MX / A" the queries the DNS server had during the relayed run (one per
// domain and batch; the list's transactions are messages of their own, each with its own Received
// field, so their copies never share a batch: the list server keeps each domain's members
// together in its transactions).
// A third figure shows the send threads alone: as many files as members, each naming one, of
// one message, routed already (renamed into the outgoing spool at once), to the sink; it is
// measured after the fan-outs of both layouts.
// Run from the build folder: bench/relay_fanout_bench [members] (default 10,000: a direct fan-out
// to 1,000 takes 70 ms, so its rate would be mostly the run's first and last transactions, and a
// relay must take a transaction whole before it passes it on; MERROWTIDE_TEST_ENGINE picks the
// engine). The DNS server is python3-dnslib (send_peers.py).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_sink.h"
#include "bench/list_server_loop.h"
#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/send_processor.h"
#include "mailserver/tests/send_peers.h"
#include "mailserver/tests/server_env.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "testing/support.h"

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";
extern CListSettings g_Settings;

namespace {

using Clock = merrowtide::bench::CountingSink::Clock;
using merrowtide::mail::test::SendPeers;
using merrowtide::mail::test::SetSmtpValue;
using merrowtide::mail::test::ServerEnv;

constexpr char kSinkAddress[] = "127.0.0.10";

using Sink = merrowtide::bench::CountingSink;

// The members of list `name`: "<prefix><i>@<domain>" with the domain d<i mod domains>.test, added
// in the order of i, so the user ids of one domain's members are interleaved with the others'.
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
  // As a mail program sends it: with its own Message-Id (the router gives a message without one
  // an id of each transaction's own, so the list's transactions are then different messages).
  std::string text = "From: poster@elsewhere.test\nTo: " + list + "@example.test\nSubject: Round " +
                     std::to_string(round) + "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\nMessage-Id: <round" +
                     std::to_string(round) + "." + list + "@elsewhere.test>\n\n";
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog, again and again.\n";
  text.resize(4095);
  text += "\n";
  return text;
}

// Counts the spool files renamed into a folder (the router's outgoing copies) and notes when the
// last one came, so the relayed figure can be split into routing and sending.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { Watch(); });
  }
  ~RenameCounter() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  long Count() const { return count_.load(); }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_.load())); }

 private:
  void Watch() {
    alignas(inotify_event) char events[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n;
      while ((n = ::read(fd_, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
          auto* e = reinterpret_cast<inotify_event*>(events + at);
          const std::string name = e->len > 0 ? e->name : "";
          if (name.rfind("SMT", 0) == 0 && name.find(".INF") == std::string::npos) {
            ++count_;
            last_ = Clock::now().time_since_epoch().count();
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::atomic<Clock::rep> last_{0};
  std::thread thread_;
};

struct Run {
  double rate = 0;       // recipients per second, start to the last one counted
  double routed = 0;     // seconds until the last copy was in the outgoing spool (relayed)
  double listDone = 0;   // seconds until the list server had handed everything over
  long sessions = 0;     // sessions the sink saw
  long transactions = 0;  // transactions the sink took
  bool complete = false;
};

// The DNS server's queries of one type ("MX", "A") in its log ("udp|tcp NAME TYPE" a line).
size_t Queries(const std::vector<std::string>& log, const std::string& type) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    return line.size() > type.size() && line.compare(line.size() - type.size() - 1, std::string::npos, " " + type) == 0;
  }));
}

// Waits until the sink has counted members more than before (at most limit after start) and
// fills the figures of run.
void Await(Sink& sink, long before, long sessionsBefore, long transactionsBefore, Clock::time_point start,
           int members, std::chrono::seconds limit, Run* run) {
  while (sink.Counted() - before < members && Clock::now() < start + limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long counted = sink.Counted() - before;
  run->complete = counted == members;
  const double seconds = std::chrono::duration<double>(sink.Last() - start).count();
  run->rate = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
  run->sessions = sink.Sessions() - sessionsBefore;
  run->transactions = sink.Transactions() - transactionsBefore;
}

// One posting to list `name` through server (host:port); waits until the sink has counted every
// member (at most limit).
Run FanOut(const ListServerRuntime& runtime, Sink& sink, const std::string& name, int members,
           const std::string& server, int round, std::chrono::seconds limit, RenameCounter* copies = nullptr) {
  Run run;
  const long copiesBefore = copies != nullptr ? copies->Count() : 0;
  if (!g_Settings.SetSMTPServer(server)) return run;
  CListRecord list(&g_DatabaseManager);
  if (!list.Get(name.c_str())) return run;
  CMessageRecord message(&g_DatabaseManager, Posting(name, round).c_str());
  message.m_AreaId = list.m_AreaId;
  if (!message.Add()) return run;
  const long before = sink.Counted();
  const long sessionsBefore = sink.Sessions();
  const long transactionsBefore = sink.Transactions();
  const auto start = Clock::now();
  while (SendNewMessages(list, runtime)) {
  }
  run.listDone = std::chrono::duration<double>(Clock::now() - start).count();
  Await(sink, before, sessionsBefore, transactionsBefore, start, members, limit, &run);
  // The router renames its copies in (one per list transaction); nothing else does here.
  if (copies != nullptr && copies->Count() > copiesBefore)
    run.routed = std::chrono::duration<double>(copies->Last() - start).count();
  (void)list.Update();
  if (!run.complete)
    std::fprintf(stderr, "%s via %s: %ld recipients missing\n", name.c_str(), server.c_str(), members - (sink.Counted() - before));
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
  const long transactionsBefore = sink.Transactions();
  const auto start = Clock::now();
  for (const std::string& name : names) std::filesystem::rename(aside + name, outgoing + name);
  Await(sink, before, sessionsBefore, transactionsBefore, start, members, std::chrono::seconds(120), &run);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("MERROWTIDE_SOURCE_DIR") == nullptr) setenv("MERROWTIDE_SOURCE_DIR", MERROWTIDE_SOURCE_DIR_DEFAULT, 0);
  if (getenv("MERROWTIDE_BINARY_DIR") == nullptr) setenv("MERROWTIDE_BINARY_DIR", MERROWTIDE_BINARY_DIR_DEFAULT, 0);
  const int members = argc > 1 ? std::atoi(argv[1]) : 10000;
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
  if (!sink.Start(kSinkAddress, peers.SmtpPort())) {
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
  merrowtide::bench::ListServerLoop loop;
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
  RenameCounter copies(storage + "/outgoing");
  std::printf("%-14s %12s %12s %8s %16s %14s %16s %10s %13s %14s %9s\n", "members at", "direct", "relayed", "ratio",
              "transactions d/r", "relay sessions", "list done d/r", "routed", "MX / A", "sent alone", "sessions");
  int round = 0;
  int status = 0;
  struct Layout {
    std::string name, label;
    int domains;
    Run direct, relayed, alone;
    size_t mx = 0, a = 0;
  };
  std::vector<Layout> layouts = {{"fanone", "1 domain", 1, {}, {}, {}}, {"fanhundred", "100 domains", 100, {}, {}, {}}};
  for (Layout& l : layouts) {
    l.direct = FanOut(loop.Runtime(), sink, l.name, members, direct, ++round, std::chrono::seconds(120));
    peers.ClearDnsLog();
    l.relayed = FanOut(loop.Runtime(), sink, l.name, members, relayed, ++round, std::chrono::seconds(600), &copies);
    const std::vector<std::string> log = peers.DnsLog();
    l.mx = Queries(log, "MX");
    l.a = Queries(log, "A");
  }
  // The send threads alone come last: each run creates and removes two files per member, and a file
  // system without a journal makes every new file of the next minutes step over the freed ones
  // (which would slow the runs above by what the bench did before them).
  for (Layout& l : layouts) l.alone = Drain(sink, storage, members, l.domains, ++round);
  for (const Layout& l : layouts) {
    const Run &d = l.direct, &r = l.relayed, &a = l.alone;
    if (!d.complete || !r.complete || !a.complete) status = 1;
    const std::string transactions = std::to_string(d.transactions) + " / " + std::to_string(r.transactions);
    const std::string queries = std::to_string(l.mx) + " / " + std::to_string(l.a);
    std::printf("%-14s %8.0f r/s %8.0f r/s %7.2fx %16s %14ld %8.2fs/%5.2fs %9.2fs %13s %10.0f r/s %9ld\n",
                l.label.c_str(), d.rate, r.rate, d.rate > 0 ? r.rate / d.rate : 0, transactions.c_str(), r.sessions,
                d.listDone, r.listDone, r.routed, queries.c_str(), a.rate, a.sessions);
  }
  std::printf("(recipients a second from the start of the fan-out to the last recipient at the sink; target "
              "relayed >= 0.8x direct, relayed transactions at most twice the direct ones)\n");
  (void)env->Stop();
  return status;
}
