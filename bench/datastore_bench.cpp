// Data store throughput on a real engine (MERROWTIDE_TEST_ENGINE: sqlite or postgresql; see
// bench/run-datastore-bench, which runs both):
//   AddSubscriber    10,000 memberships added one call at a time
//   GetListMembers   the members of a 100,000-member list
//   StoreMessages    10,000 messages of 4 KiB stored one at a time
//   ReadMessages     the same 10,000 messages read back one at a time
// and, as a yardstick for GetListMembers, the same SELECT run by the engine's own shell.
// A summary at the end prints the figures against the targets and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/process.h"

namespace {

using merrowtide::testenv::Engine;
using merrowtide::testenv::Instance;

// Times the data store's calls one benchmark at a time against a single database, then prints a
// table of the rates. main opens the database and registers the benchmarks; each leaves its rate
// in g_rates, where Summary picks it up after the run. The benchmarks share the tables and some
// drop and recreate them, so the order of registration matters: the two member benchmarks use one
// filled list, and ReadMessages needs the rows StoreMessages left behind.
constexpr int kSubscribers = 10000;
constexpr int kMembers = 100000;
constexpr int kMessages = 10000;
constexpr size_t kMessageSize = 4096;

// The %d takes the area number. ShellSelect fills in 2, the same area GetListMembers reads, so
// both rates cover the same 100,000 rows.
const char kMembersQuery[] =
    "SELECT users.EMAIL_ADDR FROM subscrib INNER JOIN users ON subscrib.USER_ID = users.USER_ID "
    "WHERE (((subscrib.AREA_ID)=%d))";

Instance* g_instance = nullptr;
CMerrowtideDatabaseManager* g_db = nullptr;
// A later run of the same benchmark overwrites its entry, so the last run is the one that Summary
// shows.
std::map<std::string, double> g_rates;  // figure -> rows (or messages) per second

// SkipWithError only marks the run as failed and does not leave the function, so the callers
// return right after this call. They return before writing to g_rates, so a failed run leaves no
// rate there.
bool Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  return false;
}

// Inserts count users "prefix<i>@example.org" in one statement (set-up, not measured).
bool BulkUsers(const std::string& prefix, int count) {
  // The recursion starts at 1 and adds i + 1 while i is below count, so a count of 10,000 yields
  // exactly 1 to 10,000. A count below 1 would still insert one user.
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) + ") INSERT INTO users (EMAIL_ADDR) SELECT '" + prefix +
                    "' || i || '@example.org' FROM n";
  return g_db->ExecuteSQL(sql.c_str());
}

// Empties the database for a benchmark. Later code counts on numbering that starts afresh with the
// new tables: area 2 for the one list added and message ids from 1.
bool FreshTables() {
  (void)g_db->DropAllTables();  // fails on a new database
  return g_db->CreateAllTables();
}

std::string Engine() { return merrowtide::testenv::EngineName(g_instance->GetEngine()); }

// items is the total over all iterations, not per iteration: three rounds of 10,000 messages are
// passed as 30,000. The library divides by the measured time itself.
void Record(benchmark::State& state, double items) {
  state.counters["per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(items));
}

// Runs the engine's shell on sql with its output thrown away; false when it fails.
bool RunShell(const std::string& sql) {
  std::vector<std::string> argv;
  merrowtide::base::SpawnOptions options;
  g_instance->ShellCommand(sql, &argv, &options.env);
  options.stdoutFd = -1;  // /dev/null: the yardstick is the query, not the reading of its rows
  merrowtide::base::Process shell;
  std::string error;
  if (!shell.Spawn(argv, options, &error)) {
    fprintf(stderr, "datastore_bench: %s\n", error.c_str());
    return false;
  }
  // Waits for the shell to exit, so a caller's stopwatch covers the whole life of the process. A
  // non-zero exit status counts as failure.
  return shell.Wait() == 0;
}

void AddSubscriber(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Creating the tables, the list and the users happens with the library's clock paused and
    // before the separate stopwatch starts.
    if (!FreshTables() || !g_db->AddList("Bench") || !BulkUsers("s", kSubscribers)) {
      Fail(state, "set-up failed");
      return;
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kSubscribers; ++i) {
      // Builds the same addresses as BulkUsers did, s1 to s10000, so the user rows exist before
      // the timed calls begin.
      std::string address = "s" + std::to_string(i) + "@example.org";
      if (!g_db->AddSubscriber(address.c_str(), "Bench")) {
        Fail(state, "AddSubscriber failed");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Record(state, static_cast<double>(kSubscribers) * state.iterations());
  // Worked out from the function's own stopwatch because Summary cannot read the library's
  // results. 10,000 calls in 4 seconds give 2,500 per second.
  g_rates["AddSubscriber"] = kSubscribers * state.iterations() / seconds;
}

// Fills the big list once per process. The library may call a benchmark several times while it
// looks for an iteration count, and two benchmarks share these rows. The flag does not notice a
// later FreshTables, so nothing that recreates the tables may run between the two.
bool PrepareMembers() {
  static bool done = false;
  if (done) return true;
  if (!FreshTables() || !g_db->AddList("Big") || !BulkUsers("m", kMembers)) return false;
  // Every user a member of list Big (area 2).
  if (!g_db->ExecuteSQL("INSERT INTO subscrib (AREA_ID, USER_ID, BANNED, TOT_POST, NO_POST, CONCEAL, REPRO, "
                        "NO_MAIL, DIGEST, ACK) SELECT 2, USER_ID, 0, 0, 0, 0, 0, 0, 0, 0 FROM users"))
    return false;
  // Set only after all steps succeeded, so after a failure the next call starts again from empty
  // tables.
  done = true;
  return true;
}

void GetListMembers(benchmark::State& state) {
  if (!PrepareMembers()) {
    Fail(state, "set-up failed");
    return;
  }
  std::vector<std::string> members;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = g_db->GetListMembers(members, 2);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The vector is reused between iterations, so the exact size also proves that each call
    // replaced the old rows and did not append to them.
    if (!ok || members.size() != static_cast<size_t>(kMembers)) {
      Fail(state, "wrong member count");
      return;
    }
  }
  Record(state, static_cast<double>(kMembers) * state.iterations());
  g_rates["GetListMembers"] = kMembers * state.iterations() / seconds;
}

// The same SELECT through the engine's own shell, its output thrown away: process start included.
void ShellSelect(benchmark::State& state) {
  if (!PrepareMembers()) {
    Fail(state, "set-up failed");
    return;
  }
  char sql[512];
  snprintf(sql, sizeof sql, kMembersQuery, 2);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = RunShell(sql);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      Fail(state, "the shell failed");
      return;
    }
  }
  Record(state, static_cast<double>(kMembers) * state.iterations());
  g_rates["ShellSelect"] = kMembers * state.iterations() / seconds;
}

std::string MessageText(int i) {
  std::string text = "From: sender" + std::to_string(i) + "@example.org\nTo: list@example.net\nSubject: message " +
                     std::to_string(i) + "\nDate: Tue, 14 Mar 2023 09:12:40 +0100\n\n";
  while (text.size() < kMessageSize) text += "A line of the body of a 4 KiB message, with 8-bit \xe9 bytes.\n";
  // The loop above stops at 4,096 bytes or more. Cutting to 4,095 and adding the newline gives
  // exactly 4,096, with the last line properly ended.
  text.resize(kMessageSize - 1);
  return text + "\n";
}

void StoreMessages(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshTables()) {
      Fail(state, "set-up failed");
      return;
    }
    // All texts are built before the clock starts, so that only making the record and adding it is
    // timed.
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) texts.push_back(MessageText(i));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      CMessageRecord message(g_db, texts[i].c_str());
      // ReadMessages asks for area 1, so the two must agree.
      message.m_AreaId = 1;
      if (!message.Add()) {
        Fail(state, "Add failed");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Record(state, static_cast<double>(kMessages) * state.iterations());
  g_rates["StoreMessages"] = kMessages * state.iterations() / seconds;
}

void ReadMessages(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int32_t id = 1; id <= kMessages; ++id) {
      CMessageRecord message(g_db);
      // The headers take well under 200 bytes, so a message that came back whole has a body far
      // above this floor of 2,048.
      if (!message.Get(1, id) || message.m_Message.body.size() < kMessageSize / 2) {
        Fail(state, "Get failed (run StoreMessages first)");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Record(state, static_cast<double>(kMessages) * state.iterations());
  g_rates["ReadMessages"] = kMessages * state.iterations() / seconds;
}

void Summary() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole run, including the benchmarks' own
  // data such as the 40 MB of message texts, but not the memory of the shell, which is a child
  // process.
  double peakMb = usage.ru_maxrss / 1024.0;
  bool sqlite = g_instance->GetEngine() == Engine::SQLite;
  // Gives 0 for a benchmark that left no rate, for instance one filtered out on the command line.
  auto rate = [](const char* k) { return g_rates.count(k) ? g_rates[k] : 0.0; };
  double members = rate("GetListMembers"), shell = rate("ShellSelect"), add = rate("AddSubscriber");
  double store = rate("StoreMessages"), read = rate("ReadMessages");
  // Times per message add up, rates do not: 10,000/s stored and 10,000/s read back make 5,000/s
  // for both together.
  double both = store > 0 && read > 0 ? 1.0 / (1.0 / store + 1.0 / read) : 0;
  // The targets apply to SQLite alone; on another engine the figures are printed without a
  // judgement.
  auto verdict = [sqlite](bool met) { return !sqlite ? "(no target)" : met ? "met" : "NOT MET"; };
  printf("\n%s summary\n", Engine().c_str());
  printf("  GetListMembers, 100,000 members  %10.0f rows/s    target 300,000/s: %s\n", members,
         verdict(members >= 300000));
  // Both read the same number of rows, so the shell's rate divided by the data store's is the
  // ratio of their times: 900,000 against 300,000 rows/s means the data store took 3 times as
  // long.
  printf("  same SELECT in the engine's shell %10.0f rows/s    data store at %.2fx the shell's time (target <= 3x): %s\n",
         shell, members > 0 ? shell / members : 0.0, verdict(members > 0 && shell / members <= 3.0));
  printf("  AddSubscriber, one at a time     %10.0f calls/s   target 2,000/s: %s\n", add, verdict(add >= 2000));
  printf("  4 KiB messages stored            %10.0f msgs/s    target 5,000/s: %s\n", store, verdict(store >= 5000));
  printf("  4 KiB messages read back         %10.0f msgs/s    target 5,000/s: %s\n", read, verdict(read >= 5000));
  printf("  stored and read back, per message %9.0f msgs/s    target 5,000/s: %s\n", both, verdict(both >= 5000));
  printf("  peak resident memory             %10.1f MB        target < 200 MB: %s\n", peakMb, verdict(peakMb < 200));
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  g_instance = Instance::Get(&error);
  if (g_instance == nullptr) {
    fprintf(stderr, "datastore_bench: %s\n", error.c_str());
    return 1;
  }
  CMerrowtideDatabaseManager db;
  if (!db.Open()) {
    fprintf(stderr, "datastore_bench: cannot open the data source\n");
    return 1;
  }
  g_db = &db;
  // Engine() reads g_instance, so this has to follow Instance::Get. Names come out like
  // sqlite/AddSubscriber/10000.
  std::string prefix = Engine() + "/";
  benchmark::RegisterBenchmark((prefix + "AddSubscriber/10000").c_str(), AddSubscriber)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((prefix + "GetListMembers/100000").c_str(), GetListMembers)
      ->MinTime(2.0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Wall-clock time matters here above all: the shell works in another process, whose CPU time
  // would not show in this one's.
  benchmark::RegisterBenchmark((prefix + "ShellSelect/100000").c_str(), ShellSelect)
      ->MinTime(2.0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Comes after the member benchmarks because it drops their tables. One iteration is enough, as
  // it already stores 10,000 messages.
  benchmark::RegisterBenchmark((prefix + "StoreMessages/4KiB/10000").c_str(), StoreMessages)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Reading leaves the rows as they are, so the three iterations can go over the same messages.
  benchmark::RegisterBenchmark((prefix + "ReadMessages/4KiB/10000").c_str(), ReadMessages)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
