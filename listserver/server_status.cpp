#include "listserver/server_status.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "foundation/app/service_app.h"
#include "platform/com/rpc/call_thread.h"

namespace com = merrowtide::com;
namespace ls = merrowtide::listserver;

com::ComPtr<IServerStatus> g_pServerStatus;
com::ComPtr<IListInfo> g_pAllListsInfo;

namespace {

// The factory the class-object thread made; set there before the main thread goes on.
std::mutex g_factoryMutex;
com::ComPtr<CServerStatusFactory> g_statusFactory;

// Set once the last save at shutdown is done. The class object is let go on the object layer's
// own thread, which may be as late as the process's end, when the registry is no longer there to
// write to: from then on the objects go without saving.
std::atomic<bool> g_statisticsClosed{false};

// A call from another process runs on the object layer's call thread; the server's own threads
// never call these objects from there.
bool CalledFromOutside() { return com::rpc::CallThread::Get().IsCurrent(); }

}  // namespace

// ---- CListInfo ------------------------------------------------------------------------------

CListInfo::CListInfo(const std::string& name)
    : m_bAggregate(name.empty()), m_events(static_cast<IListInfo*>(this), DIID_DIListInfoNotifySink) {
  if (!ls::LoadStatistics(name, &m_values)) {
    m_values = ls::StatisticsValues();
    m_values.lastCleared = com::DateNowUtc();
  }
  // The record's own name field may be cut short; the list's name is the one asked for.
  m_values.name = name;
}

CListInfo::~CListInfo() {
  // A failed write leaves the last saved counters; nothing more can be done here.
  if (!g_statisticsClosed.load()) (void)Save();
  m_events.UnadviseAll();
}

bool CListInfo::Save() {
  ls::StatisticsValues copy;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    copy = m_values;
  }
  return ls::SaveStatistics(copy);
}

template <class T>
HRESULT CListInfo::Read(T ls::StatisticsValues::*field, T* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  *value = m_values.*field;
  return S_OK;
}

HRESULT CListInfo::get_Name(std::string* value) { return Read(&ls::StatisticsValues::name, value); }
HRESULT CListInfo::get_TotalIncoming(int32_t* value) {
  return Read(&ls::StatisticsValues::totalIncoming, value);
}
HRESULT CListInfo::get_TotalOutgoing(int32_t* value) {
  return Read(&ls::StatisticsValues::totalOutgoing, value);
}
HRESULT CListInfo::get_NewSubscribers(int32_t* value) {
  return Read(&ls::StatisticsValues::newSubscribers, value);
}
HRESULT CListInfo::get_Unsubscribers(int32_t* value) {
  return Read(&ls::StatisticsValues::unsubscribers, value);
}
HRESULT CListInfo::get_Rejects(int32_t* value) { return Read(&ls::StatisticsValues::rejects, value); }
HRESULT CListInfo::get_LastMessageDate(DATE* value) {
  return Read(&ls::StatisticsValues::lastMessageDate, value);
}
HRESULT CListInfo::get_LastCleared(DATE* value) {
  return Read(&ls::StatisticsValues::lastCleared, value);
}

HRESULT CListInfo::Increment(int32_t ls::StatisticsValues::*counter) {
  if (CalledFromOutside()) return E_ACCESSDENIED;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++(m_values.*counter);
  }
  m_events.Fire(DISPID_OnChanged);
  return S_OK;
}

HRESULT CListInfo::IncTotalIncoming() { return Increment(&ls::StatisticsValues::totalIncoming); }
HRESULT CListInfo::IncTotalOutgoing() { return Increment(&ls::StatisticsValues::totalOutgoing); }
HRESULT CListInfo::IncNewSubscribers() { return Increment(&ls::StatisticsValues::newSubscribers); }
HRESULT CListInfo::IncUnsubscribers() { return Increment(&ls::StatisticsValues::unsubscribers); }
HRESULT CListInfo::IncRejects() { return Increment(&ls::StatisticsValues::rejects); }

HRESULT CListInfo::IncLastMessageDate() {
  if (CalledFromOutside()) return E_ACCESSDENIED;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.lastMessageDate = com::DateNowUtc();
  }
  m_events.Fire(DISPID_OnChanged);
  return S_OK;
}

HRESULT CListInfo::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.totalIncoming = m_values.totalOutgoing = 0;
    m_values.newSubscribers = m_values.unsubscribers = m_values.rejects = 0;
    m_values.lastMessageDate = DATE{};
    m_values.lastCleared = com::DateNowUtc();
  }
  m_events.Fire(DISPID_OnChanged);
  return S_OK;
}

HRESULT CListInfo::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  return m_events.Match(iid, point);
}

// ---- CServerStatus --------------------------------------------------------------------------

CServerStatus::CServerStatus()
    : m_events(static_cast<IServerStatus*>(this), DIID_DIServerStatusNotifySink) {
  m_lists.emplace("", com::MakeObject<CListInfo>(""));
  g_pServerShutdownNotify = this;
}

CServerStatus::~CServerStatus() {
  CServerShutdownNotify* self = this;
  g_pServerShutdownNotify.compare_exchange_strong(self, nullptr);
  m_events.UnadviseAll();
  // Each list saves its record as its last reference goes.
  std::map<std::string, com::ComPtr<CListInfo>> lists;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    lists.swap(m_lists);
  }
}

HRESULT CServerStatus::GetListOfLists(com::Variant* lists) {
  if (lists == nullptr) return E_POINTER;
  com::SafeArray array;
  array.elementType = VT_DISPATCH;
  array.lowerBound = 1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [name, info] : m_lists)
      array.elements.push_back(com::Variant(static_cast<IDispatch*>(info.get())));
  }
  *lists = com::Variant(std::move(array));
  return S_OK;
}

HRESULT CServerStatus::AddList(const std::string& name, IListInfo** info) {
  if (info == nullptr) return E_POINTER;
  if (CalledFromOutside()) return E_ACCESSDENIED;
  com::ComPtr<CListInfo> added;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lists.count(name) != 0) return S_FALSE;
    added = com::MakeObject<CListInfo>(name);
    m_lists.emplace(name, added);
  }
  com::Variant arg = com::Variant::Object(VT_UNKNOWN, com::ComPtr<IUnknown>(static_cast<IListInfo*>(added.get())));
  m_events.Fire(DISPID_OnAddList, std::span(&arg, 1));
  *info = added.Detach();
  return S_OK;
}

HRESULT CServerStatus::RemoveList(const std::string& name) {
  if (CalledFromOutside()) return E_ACCESSDENIED;
  com::ComPtr<CListInfo> removed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_lists.find(name);
    if (it == m_lists.end()) return S_FALSE;
    removed = std::move(it->second);
    m_lists.erase(it);
  }
  // Saved now: a client may hold the object for a long time yet.
  (void)removed->Save();
  removed.reset();
  com::Variant arg(name);
  m_events.Fire(DISPID_OnRemoveList, std::span(&arg, 1));
  return S_OK;
}

HRESULT CServerStatus::GetListInfo(const std::string& name, IListInfo** info) {
  if (info == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_lists.find(name);
  if (it == m_lists.end()) return S_FALSE;
  *info = com::ComPtr<IListInfo>(it->second.get()).Detach();
  return S_OK;
}

HRESULT CServerStatus::get_Count(int32_t* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  *count = static_cast<int32_t>(m_lists.size());
  return S_OK;
}

HRESULT CServerStatus::get_Item(int32_t index, IListInfo** info) {
  if (info == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t at = index <= 0 ? 0 : static_cast<size_t>(index) - 1;
  if (at >= m_lists.size()) return S_FALSE;
  auto it = m_lists.begin();
  std::advance(it, static_cast<long>(at));
  *info = com::ComPtr<IListInfo>(it->second.get()).Detach();
  return S_OK;
}

HRESULT CServerStatus::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  return m_events.Match(iid, point);
}

void CServerStatus::Fire_OnServerShutdown() { m_events.Fire(DISPID_OnServerShutdown); }

int CServerStatus::SaveAll() {
  std::vector<com::ComPtr<CListInfo>> lists;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [name, info] : m_lists) lists.push_back(info);
  }
  int failed = 0;
  for (auto& info : lists)
    if (!info->Save()) ++failed;
  return failed;
}

// ---- The server's side ------------------------------------------------------------------------

ObjectMapEntry ServerStatusObjectMapEntry() {
  ObjectMapEntry entry;
  entry.registration = ServerStatusRegistration();
  entry.createClassObject = [] {
    com::ComPtr<CServerStatusFactory> factory(new CServerStatusFactory());
    {
      std::lock_guard<std::mutex> lock(g_factoryMutex);
      g_statusFactory = factory;
    }
    return com::ComPtr<IUnknown>(static_cast<IClassFactory*>(factory.get()));
  };
  return entry;
}

HRESULT CreateStatusObject() {
  ReleaseStatusObject();
  com::ComPtr<CServerStatusFactory> factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_statusFactory;
  }
  // The object must be what clients reach: its class object published on its socket.
  bool published = false;
  if (auto* app = dynamic_cast<CComServerApp*>(AfxGetApp())) {
    for (const ObjectMapEntry& entry : app->m_objectMap)
      if (entry.registration.clsid == CLSID_ServerStatus) published = entry.registered;
  }
  if (!factory || !published) return CO_E_SERVER_EXEC_FAILURE;
  HRESULT hr = factory->CreateInstance(nullptr, IServerStatus::kIID, g_pServerStatus.put_void());
  if (FAILED(hr)) return hr;
  com::ComPtr<IListInfo> all;
  if (g_pServerStatus->GetListInfo("", all.put()) == S_OK) g_pAllListsInfo = all;
  return S_OK;
}

void ReleaseStatusObject() {
  g_pAllListsInfo.reset();
  g_pServerStatus.reset();
}

void CloseStatistics() {
  SaveAllStatistics();
  g_statisticsClosed = true;
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_statusFactory.reset();
}

void AddListStatistics(const std::string& listName) {
  if (!g_pServerStatus) return;
  IListInfo* info = nullptr;  // left untouched when the list is registered already
  if (g_pServerStatus->AddList(listName, &info) == S_OK && info != nullptr) info->Release();
}

void RemoveListStatistics(const std::string& listName) {
  if (!g_pServerStatus) return;
  (void)g_pServerStatus->RemoveList(listName);  // S_FALSE: it was not registered
}

void UpdateStatistics(const char* listName, StatisticsKind kind) {
  if (!g_pServerStatus || !g_pAllListsInfo) return;
  com::ComPtr<IListInfo> list;
  if (listName != nullptr && *listName != '\0') {
    if (g_pServerStatus->GetListInfo(listName, list.put()) != S_OK) list.reset();
  }
  auto count = [kind](IListInfo* info) {
    // A failed count changes nothing else.
    switch (kind) {
      case STAT_LASTMESSAGEDATE: (void)info->IncLastMessageDate(); break;
      case STAT_NEWSUBSCRIBERS: (void)info->IncNewSubscribers(); break;
      case STAT_REJECTS: (void)info->IncRejects(); break;
      case STAT_TOTALINCOMING: (void)info->IncTotalIncoming(); break;
      case STAT_TOTALOUTGOING: (void)info->IncTotalOutgoing(); break;
      case STAT_UNSUBSCRIBERS: (void)info->IncUnsubscribers(); break;
    }
  };
  if (list) count(list.get());
  count(g_pAllListsInfo.get());
}

void SaveAllStatistics() {
  com::ComPtr<CServerStatusFactory> factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_statusFactory;
  }
  if (factory) (void)factory->instance()->SaveAll();  // write failures are ignored (see header)
}
