// Subscriber import of the administration program against the data store's own rate: the same
// new addresses subscribed once through the data store (AddUser and AddSubscriber for each, what
// the store takes to make a new member) and once by importing a file of them, each on fresh
// tables. Prints both times and their ratio (the import should take at most twice as long).
//
// Usage: admin_import_bench [lines]   (default 100000)
// Runs in a private instance on the engine MERROWTIDE_TEST_ENGINE names (sqlite by default;
// postgresql with the server of scripts/services.d/postgres.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/import_export_file.h"
#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/atomic_file.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string Address(int i) { return "member" + std::to_string(i) + "@example.org"; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool FreshTables(CMerrowtideDatabaseManager& db, int32_t* areaId) {
  (void)db.DropAllTables();  // none on a new database
  if (!db.CreateAllTables()) return false;
  CListRecord list(&db);
  list.m_Name = "bench";
  if (!list.Add()) return false;
  *areaId = list.m_AreaId;
  return true;
}

// No window: the import's progress goes nowhere and nobody cancels.
class Quiet : public merrowtide::admin::TransferProgress {
 public:
  void SetPercent(int) override {}
  void SetCounts(int, int) override {}
  bool Pump() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string error;
  merrowtide::testenv::Instance* instance = merrowtide::testenv::Instance::Get(&error);
  if (instance == nullptr || lines <= 0) {
    fprintf(stderr, "admin_import_bench: %s\n", instance == nullptr ? error.c_str() : "bad line count");
    return 1;
  }
  CMerrowtideDatabaseManager db;
  int32_t areaId = 0;
  if (!db.Open() || !FreshTables(db, &areaId)) return 1;

  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < lines; ++i) {
    std::string a = Address(i);
    if (!db.AddUser(a.c_str()) || !db.AddSubscriber(a.c_str(), "bench")) {
      fprintf(stderr, "admin_import_bench: data store refused %s\n", a.c_str());
      return 1;
    }
  }
  const double direct = Seconds(Clock::now() - t0);

  std::string content;
  for (int i = 0; i < lines; ++i) content += Address(i) + "\n";
  const std::string path = instance->Root() + "/import.txt";
  if (!merrowtide::base::WriteFileAtomically(path, content, 0600, &error) || !FreshTables(db, &areaId)) {
    fprintf(stderr, "admin_import_bench: %s\n", error.c_str());
    return 1;
  }
  Quiet quiet;
  t0 = Clock::now();
  merrowtide::admin::ImportResult result = merrowtide::admin::ImportSubscribers(&db, areaId, path, &quiet);
  const double imported = Seconds(Clock::now() - t0);
  if (result.imported != lines) {
    fprintf(stderr, "admin_import_bench: %d of %d lines imported\n", result.imported, lines);
    return 1;
  }

  printf("engine %s, %d new members each\n",
         merrowtide::testenv::EngineName(merrowtide::testenv::CurrentEngine()), lines);
  printf("  data store AddUser + AddSubscriber  %8.2f s  (%8.0f members/s)\n", direct, lines / direct);
  printf("  administration program import       %8.2f s  (%8.0f members/s)\n", imported, lines / imported);
  printf("  import / data store                 %8.2f  (target: at most 2)\n", imported / direct);
  return imported <= 2 * direct ? 0 : 2;
}
