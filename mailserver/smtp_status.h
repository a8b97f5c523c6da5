// CSmtpStatus: the mail server's one statistics object (class SmtpStatus). The server's own threads
// count connections and messages through it; every change fires OnChanged to the advised sinks.
// The counters are kept under the mail server's key: "Statistics" (REG_BINARY, seven 32-bit
// little-endian values, the seventh 0) and "LastCleared" (a 16-byte SYSTEMTIME, UTC), read when
// the object is made and written by Save (called when the object server shuts down, and by the
// destructor).
//
// Threads: any; one lock guards the counters. Events are fired outside it.
#pragma once

#include <mutex>

#include "foundation/app/com_server_app.h"
#include "interfaces/smtp_status.h"
#include "platform/com/connection_point.h"
#include "platform/com/unknown.h"

namespace merrowtide::mail {

class CSmtpStatus final
    : public merrowtide::com::Object<CSmtpStatus, ISmtpStatus, IConnectionPointContainer>,
      public CServerShutdownNotify {
 public:
  CSmtpStatus();
  ~CSmtpStatus() override;

  MT_IMPLEMENT_DISPATCH(ISmtpStatus)

  HRESULT get_TotalConnections(int32_t* v) override { return Get(&Counters::total, v); }
  HRESULT get_CurrentConnections(int32_t* v) override { return Get(&Counters::current, v); }
  HRESULT get_PeakConnections(int32_t* v) override { return Get(&Counters::peak, v); }
  HRESULT get_IncomingMessages(int32_t* v) override { return Get(&Counters::incoming, v); }
  HRESULT get_OutgoingMessages(int32_t* v) override { return Get(&Counters::outgoing, v); }
  HRESULT get_QueuedMessages(int32_t* v) override { return Get(&Counters::queued, v); }
  HRESULT put_QueuedMessages(int32_t value) override;
  HRESULT get_LastCleared(DATE* value) override;
  HRESULT IncTotalConnections() override;
  HRESULT IncCurrentConnections(int32_t delta) override;
  HRESULT IncIncomingMessages() override;
  HRESULT IncOutgoingMessages() override;
  HRESULT Clear() override;

  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
    return events_.Match(iid, point);
  }
  void Fire_OnServerShutdown() override;

  // Writes the counters to the registry; false when the registry refused.
  [[nodiscard]] bool Save();

 private:
  struct Counters {
    int32_t total = 0, current = 0, peak = 0, incoming = 0, outgoing = 0, queued = 0;
  };
  HRESULT Get(int32_t Counters::*member, int32_t* out);
  template <class F>
  HRESULT Change(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f(counters_);
    }
    events_.Fire(DISPID_SMTPSTATUS_ONCHANGED);
    return S_OK;
  }

  std::mutex mutex_;
  Counters counters_;
  DATE lastCleared_{};
  merrowtide::com::ConnectionPoint events_;
};

// The process's one object (made at first use, never destroyed).
CSmtpStatus* TheSmtpStatus();

// The object map entry of the class (the singleton factory makes the one object).
ObjectMapEntry SmtpStatusClass();

}  // namespace merrowtide::mail
