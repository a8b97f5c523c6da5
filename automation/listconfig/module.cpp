// The library's in-process server entry points: the class object of ListServerConfig, its
// registration under HKEY_CLASSES_ROOT (with the type library's key), and the unload check.
#include "automation/listconfig/list_server_config.h"

using namespace merrowtide::com;
using merrowtide::listconfig::CListServerConfig;
using merrowtide::listconfig::Module;

namespace {

constexpr char kClassName[] = "ListServerConfig Class";
constexpr char kTypeLibHelp[] = "Ruddock 2.0 Type Library";

ClassRegistration Registration() {
  ClassRegistration r;
  r.clsid = CLSID_ListServerConfig;
  r.description = kClassName;
  r.progId = kListServerConfigProgId1;
  r.versionIndependentProgId = kListServerConfigProgId;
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
  if (clsid != CLSID_ListServerConfig) return CLASS_E_CLASSNOTAVAILABLE;
  auto factory = MakeObject<ClassFactory<CListServerConfig>>(&Module());
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return Module().Count() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const ClassRegistration reg = Registration();
  HRESULT hr = RegisterClassKeys(reg);
  if (FAILED(hr)) return hr;
  // The type library stays registered when the class is removed.
  return RegisterTypeLibKey(LIBID_RUDDOCKLib, kTypeLibHelp, reg.inprocServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  (void)UnregisterClassKeys(Registration());  // missing keys are fine: S_OK by contract
  return S_OK;
}

}  // extern "C"
