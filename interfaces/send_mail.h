// The SendMail component's interfaces: ISendMail and, derived from it and the class's default,
// ISendMail2. Methods follow IDispatch in this order; the dispatch table gives them by DISPID and
// by name (merrowtide-script).
//
// Each method answers E_POINTER for a null result, S_OK with VARIANT_TRUE when the server took
// the message and VARIANT_FALSE when it refused it, and DISP_E_EXCEPTION with error information
// (source "ZintWeb.SendMail.1") when the server cannot be found or reached, or when a value
// holds a line break.
#pragma once

#include <string>

#include "platform/com/com.h"

inline constexpr GUID LIBID_ZINTWEBLib = MakeGuid("{8CB2E075-EFEA-4368-A8F2-4B665E71D6C9}");
inline constexpr CLSID CLSID_SendMail = MakeGuid("{26926149-E0A8-40EC-BE44-CC139B0920AB}");
inline constexpr char kSendMailProgId[] = "ZintWeb.SendMail";
inline constexpr char kSendMailProgId1[] = "ZintWeb.SendMail.1";

// Where the server of SendMail and SendMailRaw is configured (HKEY_LOCAL_MACHINE, REG_SZ).
inline constexpr char kSendMailKey[] = "Software\\Korvane Software\\Quaywork\\Zint Web\\SendMail";
inline constexpr char kSendMailServerValue[] = "SMTPServer";

struct ISendMail : IDispatch {
  MT_INTERFACE(ISendMail, IDispatch, "{099FCF46-98C6-424A-A329-313BC5C23EB6}");
  virtual HRESULT SendMail(const std::string& from, const std::string& to,
                           const std::string& subject, const std::string& body,
                           VARIANT_BOOL* sent) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct ISendMail2 : ISendMail {
  MT_INTERFACE(ISendMail2, ISendMail, "{B489A418-E31A-402E-9AEC-E04C6799BBDD}");
  virtual HRESULT SendMailRaw(const std::string& from, const std::string& to,
                              const std::string& body, VARIANT_BOOL* sent) = 0;
  virtual HRESULT SendMailEx(const std::string& from, const std::string& to,
                             const std::string& body, const std::string& server,
                             VARIANT_BOOL* sent) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

inline const merrowtide::com::DispatchTable& ISendMail::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&ISendMail::SendMail>(1, "SendMail"),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& ISendMail2::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&ISendMail::SendMail>(1, "SendMail"),
      Method<&ISendMail2::SendMailRaw>(2, "SendMailRaw"),
      Method<&ISendMail2::SendMailEx>(3, "SendMailEx"),
  }};
  return table;
}
