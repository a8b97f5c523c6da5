// Subscriber additions through the configuration component, against the data store's own rate:
// 1,000 AddSubscriber calls on the data store; 1,000 IListItem::AddUser calls made by DISPID
// through IDispatch; and 1,000 AddUser steps of one merrowtide-script process. Prints additions
// per second for each path and the ratio of the dispatch path to the data store.
//
// Runs in a private instance on the engine MERROWTIDE_TEST_ENGINE names (sqlite by default;
// postgresql with the server of scripts/services.d/postgres.sh).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "interfaces/list_server_config.h"
#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/process.h"

using merrowtide::com::ComPtr;
using merrowtide::com::Variant;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAdditions = 1000;

std::string Address(int i) {
  char text[64];
  snprintf(text, sizeof text, "member%04d@example.org", i);
  return text;
}

double PerSecond(Clock::duration elapsed) {
  return kAdditions / std::chrono::duration<double>(elapsed).count();
}

bool MakeList(CMerrowtideDatabaseManager& db, const char* name) {
  CListRecord list(&db);
  list.m_Name = name;
  return list.Add();
}

}  // namespace

int main() {
  std::string error;
  merrowtide::testenv::Instance* instance = merrowtide::testenv::Instance::Get(&error);
  if (instance == nullptr) {
    fprintf(stderr, "listconfig_bench: %s\n", error.c_str());
    return 1;
  }
  CMerrowtideDatabaseManager db;
  if (!db.Open()) return 1;
  (void)db.DropAllTables();  // none on a new database
  if (!db.CreateAllTables() || !MakeList(db, "Direct") || !MakeList(db, "Dispatch") ||
      !MakeList(db, "Script"))
    return 1;
  for (int i = 0; i < kAdditions; ++i)
    if (!db.AddUser(Address(i).c_str())) return 1;

  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kAdditions; ++i)
    if (!db.AddSubscriber(Address(i).c_str(), "Direct")) return 1;
  const double direct = PerSecond(Clock::now() - t0);

  if (merrowtide::com::RegisterServerLibrary(MERROWTIDE_RUDDOCK_PATH) != S_OK) return 1;
  CLSID clsid;
  ComPtr<IDispatch> cfg;
  if (merrowtide::com::CLSIDFromProgID(kListServerConfigProgId, &clsid) != S_OK ||
      merrowtide::com::CreateInstance(clsid, CLSCTX_INPROC_SERVER, &cfg) != S_OK)
    return 1;
  DISPID getList = 0, addUser = 0;
  Variant item;
  if (cfg->GetIDsOfNames("GetListItem", &getList) != S_OK) return 1;
  std::vector<Variant> nameArg{Variant("Dispatch")};
  if (cfg->Invoke(getList, DISPATCH_METHOD, nameArg, &item, nullptr, nullptr) != S_OK ||
      item.vt() != VT_DISPATCH)
    return 1;
  IDispatch* list = item.AsDispatch();
  if (list->GetIDsOfNames("AddUser", &addUser) != S_OK) return 1;
  t0 = Clock::now();
  for (int i = 0; i < kAdditions; ++i) {
    std::vector<Variant> args{Variant(Address(i))};
    if (list->Invoke(addUser, DISPATCH_METHOD, args, nullptr, nullptr, nullptr) != S_OK) return 1;
  }
  const double dispatched = PerSecond(Clock::now() - t0);

  std::vector<std::string> argv{MERROWTIDE_SCRIPT_PATH, kListServerConfigProgId, "call", "GetListItem",
                                "Script"};
  for (int i = 0; i < kAdditions; ++i) {
    argv.insert(argv.end(), {"--", "call", "AddUser", Address(i)});
  }
  t0 = Clock::now();
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv);
  const double scripted = PerSecond(Clock::now() - t0);
  if (!run.started || run.exitCode != 0) {
    fprintf(stderr, "listconfig_bench: merrowtide-script failed: %s\n", run.output.c_str());
    return 1;
  }

  std::vector<std::string> members;
  for (const char* name : {"Direct", "Dispatch", "Script"}) {
    int32_t area = 0;
    if (!db.GetListAreaId(area, name) || !db.GetListMembers(members, area) ||
        members.size() != static_cast<size_t>(kAdditions)) {
      fprintf(stderr, "listconfig_bench: list %s has %zu members, not %d\n", name, members.size(),
              kAdditions);
      return 1;
    }
  }
  printf("engine %s, %d subscriber additions each\n",
         merrowtide::testenv::EngineName(merrowtide::testenv::CurrentEngine()), kAdditions);
  printf("  data store AddSubscriber          %8.0f additions/s\n", direct);
  printf("  IListItem::AddUser by DISPID      %8.0f additions/s (%.2f of the data store)\n",
         dispatched, dispatched / direct);
  printf("  merrowtide-script, one process    %8.0f additions/s\n", scripted);
  return 0;
}
