// MerrowtideLib: the list server's statistics objects as both ends see them. The server
// (listserver/) implements IServerStatus and IListInfo; the monitor and the script host call them
// in another process, locally or through the remote-access gateway, and advise the two event
// interfaces.
//
// Member order, DISPIDs, identifiers and names are the published contract: clients built against
// an older copy keep working only while these stay as they are.
//
// Who may call what: clients read, advise and Clear. The Inc* members, AddList and RemoveList
// answer E_ACCESSDENIED to a call that arrives from another process; the server's own threads
// call them directly.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/com/marshal.h"
#include "platform/com/variant.h"

// The type library (kept for the registry and for clients that name it).
inline constexpr GUID LIBID_MerrowtideLib = MakeGuid("{16D21D06-92D9-4504-A463-28B2EBBE89B2}");
inline constexpr char kMerrowtideLibHelp[] = "Merrowtide 1.0 Type Library";

// The list server program's AppID and its registrar script.
inline constexpr char kListServerAppId[] = "{6012A311-4865-4ED1-B585-06FA2E35A10D}";
inline constexpr char kListServerAppIdName[] = "ListServer";
inline constexpr char kListServerExeKey[] = "Merrowtide.EXE";

struct IListInfo : IDispatch {
  MT_INTERFACE(IListInfo, IDispatch, "{4EE8A2B9-C991-456A-B320-A27149928726}");
  // The list's name; empty for the aggregate of all lists.
  virtual HRESULT get_Name(std::string* value) = 0;
  virtual HRESULT get_TotalIncoming(int32_t* value) = 0;
  virtual HRESULT get_TotalOutgoing(int32_t* value) = 0;
  virtual HRESULT get_NewSubscribers(int32_t* value) = 0;
  virtual HRESULT get_Unsubscribers(int32_t* value) = 0;
  virtual HRESULT get_Rejects(int32_t* value) = 0;
  // UTC; 0 when no message has been counted since the last Clear.
  virtual HRESULT get_LastMessageDate(DATE* value) = 0;
  virtual HRESULT get_LastCleared(DATE* value) = 0;
  virtual HRESULT IncTotalIncoming() = 0;
  virtual HRESULT IncTotalOutgoing() = 0;
  virtual HRESULT IncNewSubscribers() = 0;
  virtual HRESULT IncUnsubscribers() = 0;
  virtual HRESULT IncRejects() = 0;
  // Sets LastMessageDate to now.
  virtual HRESULT IncLastMessageDate() = 0;
  // Zeroes the counters and LastMessageDate; LastCleared becomes now.
  virtual HRESULT Clear() = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IServerStatus : IDispatch {
  MT_INTERFACE(IServerStatus, IDispatch, "{5F894E82-04C5-4399-9B06-091D899738F4}");
  // VT_ARRAY|VT_DISPATCH, lower bound 1, one IListInfo per list in name order (the aggregate,
  // whose name is empty, first).
  virtual HRESULT GetListOfLists(merrowtide::com::Variant* lists) = 0;
  // S_FALSE, *info untouched, when the name is present already.
  virtual HRESULT AddList(const std::string& name, IListInfo** info) = 0;
  // S_FALSE when the name is not present.
  virtual HRESULT RemoveList(const std::string& name) = 0;
  // S_FALSE, *info untouched, when the name is not present; "" gives the aggregate.
  virtual HRESULT GetListInfo(const std::string& name, IListInfo** info) = 0;
  virtual HRESULT get_Count(int32_t* count) = 0;
  // Counted from 1 in name order; 0 or less gives the first; past the last S_FALSE, untouched.
  virtual HRESULT get_Item(int32_t index, IListInfo** info) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

// DIServerStatusNotifySink: OnServerShutdown(), OnAddList(IListInfo as VT_UNKNOWN),
// OnRemoveList(name).
inline constexpr IID DIID_DIServerStatusNotifySink =
    MakeGuid("{A3D129E5-FBFD-4E17-A954-CC9DBCC14C55}");
inline constexpr DISPID DISPID_OnServerShutdown = 1;
inline constexpr DISPID DISPID_OnAddList = 2;
inline constexpr DISPID DISPID_OnRemoveList = 3;

// DIListInfoNotifySink: OnChanged() after every change of a list's values.
inline constexpr IID DIID_DIListInfoNotifySink = MakeGuid("{5F157206-D7D7-498F-B862-4023BE0734F8}");
inline constexpr DISPID DISPID_OnChanged = 1;

inline constexpr CLSID CLSID_ServerStatus = MakeGuid("{06468861-86D8-4776-884C-128D190F43E1}");
// Not creatable: its objects come from a ServerStatus.
inline constexpr CLSID CLSID_ListInfo = MakeGuid("{37EAC6E6-88AB-4548-B9EB-79D6EC6CCE16}");
inline constexpr char kServerStatusProgId[] = "Merrowtide.ServerStatus.1";
inline constexpr char kServerStatusVersionIndependentProgId[] = "Merrowtide.ServerStatus";
inline constexpr char kServerStatusDescription[] = "ServerStatus Class";

// The class script of ServerStatus; the program fills in its own path and the AppID.
inline merrowtide::com::ClassRegistration ServerStatusRegistration() {
  merrowtide::com::ClassRegistration reg;
  reg.clsid = CLSID_ServerStatus;
  reg.description = kServerStatusDescription;
  reg.progId = kServerStatusProgId;
  reg.versionIndependentProgId = kServerStatusVersionIndependentProgId;
  reg.appId = kListServerAppId;
  return reg;
}

inline const merrowtide::com::DispatchTable& IListInfo::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      PropGet<&IListInfo::get_Name>(1, "Name"),
      PropGet<&IListInfo::get_TotalIncoming>(2, "TotalIncoming"),
      PropGet<&IListInfo::get_TotalOutgoing>(3, "TotalOutgoing"),
      PropGet<&IListInfo::get_NewSubscribers>(4, "NewSubscribers"),
      PropGet<&IListInfo::get_Unsubscribers>(5, "Unsubscribers"),
      PropGet<&IListInfo::get_Rejects>(6, "Rejects"),
      PropGet<&IListInfo::get_LastMessageDate>(7, "LastMessageDate"),
      PropGet<&IListInfo::get_LastCleared>(8, "LastCleared"),
      Method<&IListInfo::IncTotalIncoming>(9, "IncTotalIncoming"),
      Method<&IListInfo::IncTotalOutgoing>(10, "IncTotalOutgoing"),
      Method<&IListInfo::IncNewSubscribers>(11, "IncNewSubscribers"),
      Method<&IListInfo::IncUnsubscribers>(12, "IncUnsubscribers"),
      Method<&IListInfo::IncRejects>(13, "IncRejects"),
      Method<&IListInfo::IncLastMessageDate>(14, "IncLastMessageDate"),
      Method<&IListInfo::Clear>(15, "Clear"),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& IServerStatus::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&IServerStatus::GetListOfLists>(1, "GetListOfLists"),
      Method<&IServerStatus::AddList>(2, "AddList"),
      Method<&IServerStatus::RemoveList>(3, "RemoveList"),
      Method<&IServerStatus::GetListInfo>(4, "GetListInfo"),
      PropGet<&IServerStatus::get_Count>(0x60020004, "Count"),
      PropGet<&IServerStatus::get_Item>(0, "Item"),
  }};
  return table;
}

// Client-side stand-ins, so a client calls the interfaces of a server in another process as C++.
class ListInfoProxy : public merrowtide::com::DispatchProxy<IListInfo> {
 public:
  using DispatchProxy::DispatchProxy;
  HRESULT get_Name(std::string* v) override { return Get(1, v); }
  HRESULT get_TotalIncoming(int32_t* v) override { return Get(2, v); }
  HRESULT get_TotalOutgoing(int32_t* v) override { return Get(3, v); }
  HRESULT get_NewSubscribers(int32_t* v) override { return Get(4, v); }
  HRESULT get_Unsubscribers(int32_t* v) override { return Get(5, v); }
  HRESULT get_Rejects(int32_t* v) override { return Get(6, v); }
  HRESULT get_LastMessageDate(DATE* v) override { return Get(7, v); }
  HRESULT get_LastCleared(DATE* v) override { return Get(8, v); }
  HRESULT IncTotalIncoming() override { return Call(9); }
  HRESULT IncTotalOutgoing() override { return Call(10); }
  HRESULT IncNewSubscribers() override { return Call(11); }
  HRESULT IncUnsubscribers() override { return Call(12); }
  HRESULT IncRejects() override { return Call(13); }
  HRESULT IncLastMessageDate() override { return Call(14); }
  HRESULT Clear() override { return Call(15); }
};
MT_MARSHAL_INTERFACE(IListInfo, ListInfoProxy);

class ServerStatusProxy : public merrowtide::com::DispatchProxy<IServerStatus> {
 public:
  using DispatchProxy::DispatchProxy;
  HRESULT GetListOfLists(merrowtide::com::Variant* v) override { return CallR(1, v); }
  HRESULT AddList(const std::string& n, IListInfo** out) override { return CallR(2, out, n); }
  HRESULT RemoveList(const std::string& n) override { return Call(3, n); }
  HRESULT GetListInfo(const std::string& n, IListInfo** out) override { return CallR(4, out, n); }
  HRESULT get_Count(int32_t* v) override { return Get(0x60020004, v); }
  HRESULT get_Item(int32_t i, IListInfo** out) override { return Get(0, out, i); }
};
MT_MARSHAL_INTERFACE(IServerStatus, ServerStatusProxy);
