// The exports of inproc_server.h. This file is compiled into each in-process server library,
// so the address of Registration names that library's own file.
#include "platform/com/activation.h"
#include "platform/com/inproc_server.h"

using namespace merrowtide::com;

namespace {

ClassRegistration Registration(const InprocServer& server) {
  ClassRegistration r;
  r.clsid = server.clsid;
  r.description = server.description;
  r.progId = server.progId;
  r.versionIndependentProgId = server.versionIndependentProgId;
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
  const InprocServer& server = ThisInprocServer();
  if (clsid != server.clsid) return CLASS_E_CLASSNOTAVAILABLE;
  return server.classObject(server.module, iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ThisInprocServer().module->Count() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const InprocServer& server = ThisInprocServer();
  const ClassRegistration reg = Registration(server);
  HRESULT hr = RegisterClassKeys(reg);
  if (FAILED(hr) || !server.typeLib) return hr;
  return RegisterTypeLibKey(server.typeLib->libid, server.typeLib->helpText, reg.inprocServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  const InprocServer& server = ThisInprocServer();
  (void)UnregisterClassKeys(Registration(server));  // missing keys are fine: S_OK by contract
  if (server.typeLib && server.typeLib->onUnregister == TypeLibOnUnregister::Remove)
    UnregisterTypeLibKey(server.typeLib->libid);
  return S_OK;
}

}  // extern "C"
