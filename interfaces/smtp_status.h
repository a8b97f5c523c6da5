// MerrowtideSMTPLib: the mail server's statistics object as both ends see it. The mail server
// (mailserver/) implements ISmtpStatus on its one SmtpStatus object; monitoring tools and scripts
// call it from another process and advise DISmtpStatusNotifySink.
//
// Member order, DISPIDs, identifiers and names are the published contract.
#pragma once

#include <cstdint>

#include "platform/com/activation.h"
#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/com/marshal.h"
#include "platform/com/variant.h"

inline constexpr GUID LIBID_MerrowtideSMTPLib = MakeGuid("{A513B12A-C49D-4D64-B89B-24267D98508F}");
inline constexpr char kMerrowtideSMTPLibHelp[] = "Merrowtide SMTP 1.0 Type Library";

// The mail server program's AppID and its registrar script.
inline constexpr char kSmtpServerAppId[] = "{923C80F3-0079-478B-A6FC-75BADD3BDD51}";
inline constexpr char kSmtpServerAppIdName[] = "SMTP";
inline constexpr char kSmtpServerExeKey[] = "SMTP.EXE";

inline constexpr CLSID CLSID_SmtpStatus = MakeGuid("{BD7BDC91-847C-4946-8947-5982318CC312}");
inline constexpr char kSmtpStatusProgId[] = "Merrowtide.SmtpStatus.1";
inline constexpr char kSmtpStatusVersionIndependentProgId[] = "Merrowtide.SmtpStatus";
inline constexpr char kSmtpStatusDescription[] = "SmtpStatus Class";

// Events (no arguments).
inline constexpr IID DIID_DISmtpStatusNotifySink = MakeGuid("{B537EFE8-9B6A-4E41-BD12-57AFC5731AAE}");
constexpr DISPID DISPID_SMTPSTATUS_ONSERVERSHUTDOWN = 1;
constexpr DISPID DISPID_SMTPSTATUS_ONCHANGED = 2;

struct ISmtpStatus : IDispatch {
  MT_INTERFACE(ISmtpStatus, IDispatch, "{9AFB226B-939D-4F89-9DED-E0A9375A9950}");
  virtual HRESULT get_TotalConnections(int32_t* value) = 0;
  virtual HRESULT get_CurrentConnections(int32_t* value) = 0;
  virtual HRESULT get_PeakConnections(int32_t* value) = 0;
  virtual HRESULT get_IncomingMessages(int32_t* value) = 0;
  virtual HRESULT get_OutgoingMessages(int32_t* value) = 0;
  virtual HRESULT get_QueuedMessages(int32_t* value) = 0;
  virtual HRESULT put_QueuedMessages(int32_t value) = 0;
  virtual HRESULT get_LastCleared(DATE* value) = 0;
  virtual HRESULT IncTotalConnections() = 0;
  virtual HRESULT IncCurrentConnections(int32_t delta) = 0;
  virtual HRESULT IncIncomingMessages() = 0;
  virtual HRESULT IncOutgoingMessages() = 0;
  virtual HRESULT Clear() = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

inline const merrowtide::com::DispatchTable& ISmtpStatus::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      PropGet<&ISmtpStatus::get_TotalConnections>(1, "TotalConnections"),
      PropGet<&ISmtpStatus::get_CurrentConnections>(2, "CurrentConnections"),
      PropGet<&ISmtpStatus::get_PeakConnections>(3, "PeakConnections"),
      PropGet<&ISmtpStatus::get_IncomingMessages>(4, "IncomingMessages"),
      PropGet<&ISmtpStatus::get_OutgoingMessages>(5, "OutgoingMessages"),
      PropGet<&ISmtpStatus::get_QueuedMessages>(6, "QueuedMessages"),
      PropPut<&ISmtpStatus::put_QueuedMessages>(6, "QueuedMessages"),
      PropGet<&ISmtpStatus::get_LastCleared>(7, "LastCleared"),
      Method<&ISmtpStatus::IncTotalConnections>(8, "IncTotalConnections"),
      Method<&ISmtpStatus::IncCurrentConnections>(9, "IncCurrentConnections"),
      Method<&ISmtpStatus::IncIncomingMessages>(10, "IncIncomingMessages"),
      Method<&ISmtpStatus::IncOutgoingMessages>(11, "IncOutgoingMessages"),
      Method<&ISmtpStatus::Clear>(12, "Clear"),
  }};
  return table;
}

// The client-side stand-in, so a client in another process calls ISmtpStatus as C++.
class SmtpStatusProxy : public merrowtide::com::DispatchProxy<ISmtpStatus> {
 public:
  using DispatchProxy::DispatchProxy;
  HRESULT get_TotalConnections(int32_t* v) override { return Get(1, v); }
  HRESULT get_CurrentConnections(int32_t* v) override { return Get(2, v); }
  HRESULT get_PeakConnections(int32_t* v) override { return Get(3, v); }
  HRESULT get_IncomingMessages(int32_t* v) override { return Get(4, v); }
  HRESULT get_OutgoingMessages(int32_t* v) override { return Get(5, v); }
  HRESULT get_QueuedMessages(int32_t* v) override { return Get(6, v); }
  HRESULT put_QueuedMessages(int32_t v) override { return Put(6, v); }
  HRESULT get_LastCleared(DATE* v) override { return Get(7, v); }
  HRESULT IncTotalConnections() override { return Call(8); }
  HRESULT IncCurrentConnections(int32_t delta) override { return Call(9, delta); }
  HRESULT IncIncomingMessages() override { return Call(10); }
  HRESULT IncOutgoingMessages() override { return Call(11); }
  HRESULT Clear() override { return Call(12); }
};
MT_MARSHAL_INTERFACE(ISmtpStatus, SmtpStatusProxy);
