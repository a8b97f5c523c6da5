#include "platform/com/marshal.h"

#include <map>
#include <mutex>

namespace merrowtide::com {

void RegisterBuiltinInterfaces();

namespace {

struct Registry {
  std::mutex mutex;
  std::map<IID, InterfaceEntry> entries;
};

Registry& TheRegistry() {
  // Never destroyed: proxies may still be looked up while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool RegisterInterface(const InterfaceEntry& entry) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.entries.emplace(entry.iid, entry).second;
}

const InterfaceEntry* FindInterfaceEntry(const IID& iid) {
  // The layer's own interfaces are registered here rather than by static initialisers, so
  // they are there in every process that uses the layer.
  static std::once_flag builtins;
  std::call_once(builtins, [] { RegisterBuiltinInterfaces(); });
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.entries.find(iid);
  return it == r.entries.end() ? nullptr : &it->second;
}

}  // namespace merrowtide::com
