// The mail server's throughput, against the real program on loopback ports:
//   SMTP receive: 20 parallel Python smtplib sessions (4 client processes of 5) sending 4 KiB
//     messages (each spooled and synced before its 250), in messages per second;
//   delivery: messages in the mailbox (indexed there, each synced before its spool file went)
//     per second, from the first client's start until the mailbox holds them all, measured while
//     the clients send; and how fast the router empties the spool left after the last 250;
//   POP3 retrieval: Python poplib RETR of 5,000 messages of 4 KiB, in messages per second;
//   memory: the server's resident size with 1,000 open sessions.
// Run from the build folder: bench/mailserver_bench (MERROWTIDE_TEST_ENGINE picks the engine).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailserver/tests/server_env.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

using merrowtide::mail::test::Conversation;
using merrowtide::mail::test::ServerEnv;

namespace {

double Elapsed(const std::string& output) {
  size_t at = output.rfind("elapsed ");
  return at == std::string::npos ? 0 : std::stod(output.substr(at + 8));
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  if (getenv("MERROWTIDE_SOURCE_DIR") == nullptr) setenv("MERROWTIDE_SOURCE_DIR", MERROWTIDE_SOURCE_DIR_DEFAULT, 0);
  if (getenv("MERROWTIDE_BINARY_DIR") == nullptr) setenv("MERROWTIDE_BINARY_DIR", MERROWTIDE_BINARY_DIR_DEFAULT, 0);
  std::string error;
  ServerEnv* env = ServerEnv::Get(&error);
  if (env == nullptr || !env->Setup({"--user", "bench@example.test", "BenchPw", "--max-connections", "2000"}) ||
      !env->Start(&error)) {
    std::fprintf(stderr, "mailserver_bench: %s\n", error.c_str());
    return 1;
  }
  merrowtide::testing::TempDir work("mailbench");
  // The 20 sessions come from 4 client processes of 5 sessions each: in one process, Python's
  // global lock makes each session wait for the others' turns, and the figure measured the
  // client instead of the server.
  const int processes = 4, sessionsEach = 5, perSession = 250;
  const int sessions = processes * sessionsEach;
  std::vector<std::string> outputs(processes);
  std::vector<int> codes(processes, -1);
  std::vector<std::thread> clients;
  const int total = sessions * perSession;
  // Messages in the mailbox: its index holds one entry per message.
  const std::string index = env->storage + "/users/bench@example.test.msg.idx";
  auto delivered = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(index, ec);
    return ec ? 0 : static_cast<int>(size / 4);
  };
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> allDelivered{false};
  double deliveredAfter = 0;
  std::thread watcher([&] {
    // Gives up after ten minutes; the figure then says so.
    while (std::chrono::steady_clock::now() - started < std::chrono::minutes(10)) {
      if (delivered() >= total) {
        deliveredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        allDelivered = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int p = 0; p < processes; ++p) {
    clients.emplace_back([&, p] {
      // About 4 KiB each: 56 lines of 72 bytes and a short header.
      codes[p] = env->Client({"parallel", "--port", std::to_string(env->smtpPort), "--sender", "load@elsewhere.test",
                              "--to", "bench@example.test", "--sessions", std::to_string(sessionsEach), "--messages",
                              std::to_string(perSession), "--lines", "56", "--out",
                              work / ("acked-" + std::to_string(p) + ".txt")},
                             &outputs[p]);
    });
  }
  for (auto& c : clients) c.join();
  // From the first process's start to the last one's end, their start-up included.
  const double receive = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("SMTP receive, %d sessions (%d client processes), %d messages of ~4 KiB, fsync before 250: %.0f msg/s "
              "accepted (%.2f s)\n",
              sessions, processes, total, total / receive, receive);
  std::string out;
  int rc = 0;
  for (int p = 0; p < processes; ++p) {
    if (codes[p] != 0) std::fprintf(stderr, "%s\n", outputs[p].c_str());
  }

  // Routing: the spool files still waiting when the last client is done, and how long the router
  // takes to bring them into the mailbox.
  auto waiting = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(env->storage + "/incoming", ec))
      n += e.path().filename().string().rfind("SMT", 0) == 0 ? 1 : 0;
    return n;
  };
  const int backlog = waiting();
  const auto routeStart = std::chrono::steady_clock::now();
  merrowtide::testing::Eventually([&] { return waiting() == 0; }, std::chrono::seconds(300));
  const double route = std::chrono::duration<double>(std::chrono::steady_clock::now() - routeStart).count();
  watcher.join();
  if (allDelivered)
    std::printf("Delivery into the mailbox, the same %d messages, each synced there before its spool file went: "
                "%.0f msg/s delivered (all in the mailbox %.2f s after the first client started)\n",
                total, total / deliveredAfter, deliveredAfter);
  else
    std::printf("Delivery into the mailbox: only %d of %d messages there after ten minutes\n", delivered(), total);
  if (backlog > 0)
    std::printf("Routing into one mailbox: %d spool files left after the last 250, routed in %.2f s (%.0f files/s)\n",
                backlog, route, route > 0 ? backlog / route : 0.0);
  else
    std::printf("Routing into one mailbox: the router kept up, no spool file was left after the last 250\n");

  // Retrieval: the RETR loop alone.
  rc = env->Client({"fetch", "--port", std::to_string(env->pop3Port), "--user", "bench", "--password", "BenchPw",
                    "--count", std::to_string(total), "--out", work / "got"},
                   &out);
  double retrieve = Elapsed(out);
  std::printf("POP3 retrieval (poplib RETR), %d messages of ~4 KiB: %.0f msg/s (%.2f s)\n", total,
              retrieve > 0 ? total / retrieve : 0.0, retrieve);
  if (rc != 0) std::fprintf(stderr, "%s\n", out.c_str());

  long before = ResidentKiB(env->Pid());
  std::vector<std::unique_ptr<Conversation>> open;
  for (int i = 0; i < 1000; ++i) {
    // From ten addresses: one address holds at most a tenth of each server's 2,000 places.
    const std::string source = "127.0.0." + std::to_string(10 + i % 10);
    open.push_back(std::make_unique<Conversation>(i % 2 == 0 ? env->smtpPort : env->pop3Port, source.c_str()));
    (void)open.back()->Reply();  // the greeting: the session is running
  }
  long with = ResidentKiB(env->Pid());
  std::printf("Server memory: %ld KiB idle, %ld KiB with 1,000 open sessions (%.1f KiB each)\n", before, with,
              (with - before) / 1000.0);
  open.clear();
  return env->Stop() == 0 ? 0 : 1;
}
