// The library's in-process server entry points: the class object of SendMail, its registration
// under HKEY_CLASSES_ROOT (with the type library's key), and the unload check.
#include <filesystem>

#include "automation/sendmail/send_mail.h"
#include "platform/registry/reg_key.h"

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

LONG SetDefault(const std::string& key, const std::string& value) {
  merrowtide::registry::Key k;
  LONG rc = k.Create(HKEY_CLASSES_ROOT, key);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueEx(k.get(), "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
}

std::string TypeLibKey() { return "TypeLib\\" + GuidToString(LIBID_ZINTWEBLib); }

// The library serves its own member tables, so its path is the type library's path.
HRESULT RegisterTypeLib(const std::string& path) {
  const std::string key = TypeLibKey() + "\\1.0";
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (SetDefault(key, kTypeLibHelp) != ERROR_SUCCESS ||
      SetDefault(key + "\\FLAGS", "0") != ERROR_SUCCESS ||
      SetDefault(key + "\\HELPDIR", folder) != ERROR_SUCCESS ||
      SetDefault(key + "\\0\\linux", path) != ERROR_SUCCESS)
    return REGDB_E_WRITEREGDB;
  return S_OK;
}

// Removes the type library's key and everything under it (missing keys are not an error).
void UnregisterTypeLib() {
  const std::string base = TypeLibKey();
  for (const std::string& key : {base + "\\1.0\\0\\linux", base + "\\1.0\\0", base + "\\1.0\\FLAGS",
                                 base + "\\1.0\\HELPDIR", base + "\\1.0", base})
    (void)RegDeleteKey(HKEY_CLASSES_ROOT, key.c_str());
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
  return RegisterTypeLib(reg.inprocServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  (void)UnregisterClassKeys(Registration());
  UnregisterTypeLib();
  return S_OK;
}

}  // extern "C"
