// The library's in-process server entry points: the class object of SendMail, its registration
// under HKEY_CLASSES_ROOT (with the type library's key), and the unload check.
#include "automation/sendmail/send_mail.h"

using namespace merrowtide::com;
using merrowtide::sendmail::CSendMail;
using merrowtide::sendmail::Module;

namespace {

constexpr char kTypeLibHelp[] = "ZintWeb 1.0 Type Library";

ClassRegistration Registration() {
  ClassRegistration r;
  r.clsid = CLSID_SendMail;
  r.description = "SendMail Class";
  r.progId = kSendMailProgId1;
  r.versionIndependentProgId = kSendMailProgId;
  r.inprocServer = ModulePathOf(reinterpret_cast<const void*>(&Registration));
  r.threadingModel = "Apartment";
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                  void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_SendMail) return CLASS_E_CLASSNOTAVAILABLE;
  auto factory = MakeObject<ClassFactory<CSendMail>>(&Module());
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return Module().Count() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const ClassRegistration reg = Registration();
  HRESULT hr = RegisterClassKeys(reg);
  if (FAILED(hr)) return hr;
  return RegisterTypeLibKey(LIBID_ZINTWEBLib, kTypeLibHelp, reg.inprocServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  (void)UnregisterClassKeys(Registration());
  UnregisterTypeLibKey(LIBID_ZINTWEBLib);
  return S_OK;
}

}  // extern "C"
