// The library's in-process server entry points: the class object of ListServerConfig, its
// registration under HKEY_CLASSES_ROOT (with the type library's key), and the unload check.
#include "automation/listconfig/list_server_config.h"
#include "platform/registry/reg_key.h"

#include <filesystem>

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

LONG SetDefault(const std::string& key, const std::string& value) {
  merrowtide::registry::Key k;
  LONG rc = k.Create(HKEY_CLASSES_ROOT, key);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueEx(k.get(), "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
}

// The type library's key: the library serves its own member tables, so its path is the type
// library's path. It stays registered when the class is removed.
HRESULT RegisterTypeLib(const std::string& path) {
  const std::string key = "TypeLib\\" + GuidToString(LIBID_RUDDOCKLib) + "\\1.0";
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (SetDefault(key, kTypeLibHelp) != ERROR_SUCCESS ||
      SetDefault(key + "\\FLAGS", "0") != ERROR_SUCCESS ||
      SetDefault(key + "\\HELPDIR", folder) != ERROR_SUCCESS ||
      SetDefault(key + "\\0\\linux", path) != ERROR_SUCCESS)
    return REGDB_E_WRITEREGDB;
  return S_OK;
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
  return RegisterTypeLib(reg.inprocServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  (void)UnregisterClassKeys(Registration());  // missing keys are fine: S_OK by contract
  return S_OK;
}

}  // extern "C"
