// List fan-out: one 4 KiB posting sent by the list send processor to 100,000 members, 50
// recipients a transaction, into a local SMTP sink on 127.0.0.1; printed as deliveries per
// second, with the process's resident memory before and after the first fan-out (the member rows
// must not stay in memory: target growth under 10 MB). The sink is measured alone first (a plain
// client driving the same commands in lock-step), so the figure shows it is not the bottleneck.
// The members live in the test instance's database (SQLite, or PostgreSQL with
// MERROWTIDE_TEST_ENGINE=postgresql), filled by two set-based statements.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "datastore/tests/support/testenv.h"
#include "foundation/runtime/log.h"
#include "listserver/send_processor.h"
#include "platform/base/unique_fd.h"
#include "testing/support.h"

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";
extern CListSettings g_Settings;

namespace {

constexpr int kMembers = 100000;
constexpr int kRounds = 3;
constexpr int kBatch = 50;

// The sink alone: a plain client sends the same sessions (MAIL, 50 RCPT, DATA with the text,
// one reply awaited per command) as fast as it can.
double SinkAlone(uint16_t port, const std::string& text) {
  merrowtide::base::UniqueFd fd = merrowtide::testing::ConnectToLoopback(port);
  if (!fd) return 0;
  int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[4096];
  auto reply = [&] {
    // Every sink reply is one short line, sent whole.
    return ::recv(fd.get(), buffer, sizeof buffer, 0) > 0;
  };
  auto command = [&](const std::string& line) {
    return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) && reply();
  };
  if (!reply() || !command("HELO bench\r\n")) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kMembers; sent += kBatch) {
    if (!command("MAIL FROM:<bench@lists.test>\r\n")) return 0;
    for (int r = 0; r < kBatch; ++r)
      if (!command("RCPT TO:<member" + std::to_string(sent + r) + "@example.org>\r\n")) return 0;
    if (!command("DATA\r\n") || !command(text + ".\r\n")) return 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)command("QUIT\r\n");
  return kMembers / seconds;
}

// Resident memory of this process in MiB (/proc/self/statm: the second field, in pages).
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Every member "member<i>@example.org" of list bench in two statements (set-up, not measured).
bool AddMembers(int32_t areaId) {
  const std::string users = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(kMembers - 1) +
                            ") INSERT INTO users (EMAIL_ADDR) SELECT 'member' || i || '@example.org' FROM n";
  const std::string members =
      "INSERT INTO subscrib (AREA_ID, USER_ID, BANNED, TOT_POST, NO_POST, CONCEAL, REPRO, NO_MAIL, DIGEST, ACK) "
      "SELECT " + std::to_string(areaId) + ", USER_ID, 0, 0, 0, 0, 1, 0, 0, 0 FROM users";
  return g_DatabaseManager.ExecuteSQL(users.c_str()) && g_DatabaseManager.ExecuteSQL(members.c_str());
}

std::string Posting(int round) {
  std::string text = "From: poster@example.org\nTo: bench@lists.test\nSubject: Round " + std::to_string(round) +
                     "\nDate: Mon, 05 Jan 2026 10:20:30 GMT\n\n";
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog, again and again.\n";
  text.resize(4095);
  text += "\n";
  return text;
}

}  // namespace

int main() {
  std::string error;
  merrowtide::testenv::Instance* instance = merrowtide::testenv::Instance::Get(&error);
  if (instance == nullptr) {
    std::fprintf(stderr, "no test instance: %s\n", error.c_str());
    return 1;
  }
  if (!g_DatabaseManager.Open()) return 1;
  (void)g_DatabaseManager.DropAllTables();
  if (!g_DatabaseManager.CreateAllTables()) return 1;

  merrowtide::bench::CountingSink sink;
  if (!sink.Start("127.0.0.1")) return 1;
  const std::string server = "127.0.0.1:" + std::to_string(sink.Port());
  if (!g_Settings.SetSMTPServer(server) || !g_Settings.SetControlUserName("control") ||
      !g_Settings.SetControlDomainName("lists.test") || !g_Settings.SetMessagesToList(1))
    return 1;
  const std::string storage = g_Settings.GetSMTPLocalStorage();
  std::filesystem::create_directories(storage);
  SetLogFileName("merrowtide.log");
  SetLogDirectory(storage);

  merrowtide::bench::ListServerLoop loop;

  std::printf("Setting up %d members...\n", kMembers);
  if (!g_DatabaseManager.AddList("bench")) return 1;
  {
    CListRecord list(&g_DatabaseManager);
    if (!list.Get("bench") || !AddMembers(list.m_AreaId)) {
      std::fprintf(stderr, "could not add the members\n");
      return 1;
    }
  }

  // The text as it goes out (CRLF line ends), for the sink alone.
  std::string wire;
  for (char c : Posting(0)) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  const double alone = SinkAlone(sink.Port(), wire);

  std::vector<double> rates;
  double rssBefore = 0, rssAfter = 0;
  for (int round = 1; round <= kRounds; ++round) {
    CListRecord list(&g_DatabaseManager);
    if (!list.Get("bench")) return 1;
    CMessageRecord message(&g_DatabaseManager, Posting(round).c_str());
    message.m_AreaId = list.m_AreaId;
    if (!message.Add()) return 1;
    const long before = sink.Counted();
    if (round == 1) rssBefore = ResidentMiB();
    const auto start = std::chrono::steady_clock::now();
    // A fan-out gives way now and then to other lists (there are none here): it goes on at once.
    while (SendNewMessages(list, loop.Runtime())) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 1) rssAfter = ResidentMiB();
    const long delivered = sink.Counted() - before;
    if (delivered != kMembers) {
      std::fprintf(stderr, "round %d delivered %ld of %d\n", round, delivered, kMembers);
      return 1;
    }
    if (!list.Update()) return 1;
    rates.push_back(delivered / seconds);
  }
  std::sort(rates.begin(), rates.end());
  const double median = rates[rates.size() / 2];
  std::printf("Sink alone (plain client, %d recipients a transaction): %10.0f deliveries/s\n", kBatch, alone);
  std::printf("List fan-out, 4 KiB to %d members (median of %d):   %10.0f deliveries/s\n", kMembers, kRounds,
              median);
  std::printf("Resident memory before the first fan-out: %8.1f MiB\n", rssBefore);
  std::printf("Resident memory after it:                 %8.1f MiB   growth %.1f MiB, target under 10: %s\n",
              rssAfter, rssAfter - rssBefore, rssAfter - rssBefore < 10 ? "met" : "NOT met");

  return 0;
}
