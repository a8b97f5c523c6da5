// The statistics objects: one ServerStatus per process, holding one ListInfo per mailing list and
// one unnamed aggregate of all lists, served out of process on the object layer; and the server's
// own side of them (CreateStatusObject ... UpdateStatistics), which the engine's threads count
// through.
//
// Who may call what: any client may read, advise and Clear; a call of an Inc* member, AddList or
// RemoveList that arrives from another process (on the object layer's call thread) is refused
// with E_ACCESSDENIED. The server's threads call the objects directly, so a count never waits on
// a client: the events go out through connection points, which queue them for sinks in other
// processes.
//
// Persistence: a list's counters are loaded when its object is made and saved when it goes, and
// also by SaveAllStatistics (at shutdown and from a periodic timer), so counters survive a client
// that never lets go and a process that is killed loses at most one period.
//
// Threads: every member may be called from any thread; each object guards its values with its own
// lock, and events are fired after the lock is left. Registry failures on saving are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/app/com_server_app.h"
#include "interfaces/merrowtide_lib.h"
#include "listserver/statistics_record.h"
#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/unknown.h"

enum StatisticsKind : int {
  STAT_LASTMESSAGEDATE = 0,
  STAT_NEWSUBSCRIBERS = 1,
  STAT_REJECTS = 2,
  STAT_TOTALINCOMING = 3,
  STAT_TOTALOUTGOING = 4,
  STAT_UNSUBSCRIBERS = 5,
};

class CListInfo final : public merrowtide::com::Object<CListInfo, IListInfo, IConnectionPointContainer> {
 public:
  // Loads the record of name ("" for the aggregate); a record that cannot be read starts at zero
  // with LastCleared now.
  explicit CListInfo(const std::string& name);
  ~CListInfo() override;

  MT_IMPLEMENT_DISPATCH(IListInfo)

  HRESULT get_Name(std::string* value) override;
  HRESULT get_TotalIncoming(int32_t* value) override;
  HRESULT get_TotalOutgoing(int32_t* value) override;
  HRESULT get_NewSubscribers(int32_t* value) override;
  HRESULT get_Unsubscribers(int32_t* value) override;
  HRESULT get_Rejects(int32_t* value) override;
  HRESULT get_LastMessageDate(DATE* value) override;
  HRESULT get_LastCleared(DATE* value) override;
  HRESULT IncTotalIncoming() override;
  HRESULT IncTotalOutgoing() override;
  HRESULT IncNewSubscribers() override;
  HRESULT IncUnsubscribers() override;
  HRESULT IncRejects() override;
  HRESULT IncLastMessageDate() override;
  HRESULT Clear() override;
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  bool IsAggregate() const { return m_bAggregate; }
  // Writes the record now; false when the registry refused it.
  bool Save();

 private:
  HRESULT Increment(int32_t merrowtide::listserver::StatisticsValues::*counter);
  template <class T>
  HRESULT Read(T merrowtide::listserver::StatisticsValues::*field, T* value);

  mutable std::mutex m_mutex;
  merrowtide::listserver::StatisticsValues m_values;
  const bool m_bAggregate;
  merrowtide::com::ConnectionPoint m_events;
};

class CServerStatus final
    : public merrowtide::com::Object<CServerStatus, IServerStatus, IConnectionPointContainer>,
      public CServerShutdownNotify {
 public:
  // Makes the aggregate; while the object lives it is the program's shutdown notifier.
  CServerStatus();
  ~CServerStatus() override;

  MT_IMPLEMENT_DISPATCH(IServerStatus)

  HRESULT GetListOfLists(merrowtide::com::Variant* lists) override;
  HRESULT AddList(const std::string& name, IListInfo** info) override;
  HRESULT RemoveList(const std::string& name) override;
  HRESULT GetListInfo(const std::string& name, IListInfo** info) override;
  HRESULT get_Count(int32_t* count) override;
  HRESULT get_Item(int32_t index, IListInfo** info) override;
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  void Fire_OnServerShutdown() override;
  // Saves every list in the map; the number that could not be saved.
  int SaveAll();

 private:
  std::mutex m_mutex;
  // Ordered by plain byte comparison: case counts and the aggregate ("") sorts first.
  std::map<std::string, merrowtide::com::ComPtr<CListInfo>> m_lists;
  merrowtide::com::ConnectionPoint m_events;
};

// The class object of ServerStatus: a singleton factory that makes the one CServerStatus when the
// class objects are registered.
using CServerStatusFactory = merrowtide::com::SingletonClassFactory<CServerStatus>;
// The object map entry of the program; the factory it makes is kept for CreateStatusObject.
ObjectMapEntry ServerStatusObjectMapEntry();

// The server's own references (set by CreateStatusObject, cleared by ReleaseStatusObject).
extern merrowtide::com::ComPtr<IServerStatus> g_pServerStatus;
extern merrowtide::com::ComPtr<IListInfo> g_pAllListsInfo;

// Obtains the server's reference to the object its class object made; fails with
// CO_E_SERVER_EXEC_FAILURE when the class object was not published (nothing outside could reach
// the statistics). Releases earlier references first.
[[nodiscard]] HRESULT CreateStatusObject();
void ReleaseStatusObject();
void AddListStatistics(const std::string& listName);
void RemoveListStatistics(const std::string& listName);
// Counts kind on the list (when it is known) and always on the aggregate; listName null or ""
// counts on the aggregate only. Does nothing before CreateStatusObject.
void UpdateStatistics(const char* listName, StatisticsKind kind);
// Saves every list's record now (shutdown, periodic timer).
void SaveAllStatistics();
// At the very end, when no client is connected any more: saves every list a last time, lets go of
// the class object, and from then on the objects no longer save as they go (see server_status.cpp).
void CloseStatistics();
