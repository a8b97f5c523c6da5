// The demo service's one class: it tells its process id, and is the program's shutdown notifier
// while it lives.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/app/com_server_app.h"
#include "platform/com/dispatch.h"

// A call for ProcessId goes through the dispatch table of IDemoStatus to get_ProcessId, which
// answers with the pid of the process hosting the object. CDemoStatus shares
// g_pServerShutdownNotify with the application base, setting it on construction.
inline constexpr char kDemoAppId[] = "{5E0C2A4B-7D1F-4C8E-9A36-2B9F40D1C7E5}";
inline constexpr CLSID CLSID_DemoStatus = MakeGuid("{9B1D6E2F-3C4A-4F58-8E71-6A0C5D2B9F13}");

struct IDemoStatus : IDispatch {
  MT_INTERFACE(IDemoStatus, IDispatch, "{C7A3E915-0B6D-4E22-9F48-1D5A7C3E60B8}");
  virtual HRESULT get_ProcessId(int32_t* pid) = 0;
  static const merrowtide::com::DispatchTable& Dispatch() {
    using namespace merrowtide::com;
    static const DispatchTable table{{PropGet<&IDemoStatus::get_ProcessId>(1, "ProcessId")}};
    return table;
  }
};

class CDemoStatus final : public merrowtide::com::Object<CDemoStatus, IDemoStatus>,
                          public CServerShutdownNotify {
 public:
  explicit CDemoStatus(std::function<void(const std::string&)> log) : m_log(std::move(log)) {
    g_pServerShutdownNotify = this;
  }
  ~CDemoStatus() override {
    // Clears the pointer only while it still names this object, so a newer one stays registered.
    // The copy is needed because a failed exchange overwrites its expected value.
    CServerShutdownNotify* self = this;
    g_pServerShutdownNotify.compare_exchange_strong(self, nullptr);
  }
  MT_IMPLEMENT_DISPATCH(IDemoStatus)
  HRESULT get_ProcessId(int32_t* pid) override {
    *pid = static_cast<int32_t>(::getpid());
    return S_OK;
  }
  // The service test expects this line in the log between "Stopping" and "ExitInstance 0".
  void Fire_OnServerShutdown() override { m_log("OnServerShutdown"); }

 private:
  std::function<void(const std::string&)> m_log;
};
