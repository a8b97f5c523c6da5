#include "platform/com/activation.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/com/rpc/runtime.h"
#include "platform/com/server.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::com {

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllFn = HRESULT (*)();

std::atomic<RemoteActivator> g_remoteActivator{nullptr};

std::string ClassKey(REFCLSID clsid) { return "CLSID\\" + GuidToString(clsid); }

// A REG_SZ value of HKCR (a REG_EXPAND_SZ does not count); the stored terminating zero is not
// part of the text.
bool ReadClassesString(const std::string& path, const std::string& name, std::string* out) {
  std::string text;
  DWORD type = REG_NONE;
  if (registry::ReadString(HKEY_CLASSES_ROOT, path, name, &text, &type) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  *out = std::move(text);
  return true;
}

bool KeyExists(const std::string& path) {
  registry::Key key;
  return key.Open(HKEY_CLASSES_ROOT, path, KEY_READ) == ERROR_SUCCESS;
}

LONG WriteClassesString(const std::string& path, const std::string& name,
                        const std::string* value) {
  registry::Key key;
  LONG rc = key.Create(HKEY_CLASSES_ROOT, path, KEY_WRITE);
  if (rc != ERROR_SUCCESS) return rc;
  if (value) rc = registry::SetValue(key.get(), name, REG_SZ, *value + std::string(1, '\0'));
  return rc;
}

LONG DeleteTree(HKEY root, const std::string& path) {
  std::vector<std::string> children;
  {
    registry::Key key;
    LONG rc = key.Open(root, path, KEY_ALL_ACCESS);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    for (DWORD i = 0;; ++i) {
      std::string name, cls;
      if (registry::EnumKey(key.get(), i, &name, &cls) != ERROR_SUCCESS) break;
      children.push_back(name);
    }
  }
  LONG rc;
  for (const std::string& c : children) {
    rc = DeleteTree(root, path + "\\" + c);
    if (rc != ERROR_SUCCESS) return rc;
  }
  rc = RegDeleteKey(root, path.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// A ProgID names one key directly under HKCR.
bool ValidProgId(const std::string& p) {
  if (p.empty() || p.size() > 255) return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

struct Library {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllFn canUnloadNow = nullptr;
};

std::mutex g_librariesMutex;
std::map<std::string, Library>& Libraries() {
  // Never destroyed: libraries stay loaded while the process exits.
  static auto* libs = new std::map<std::string, Library>;
  return *libs;
}

HRESULT LoadLibraryFor(const std::string& path, Library* out) {
  if (path.empty() || path[0] != '/') {
    // A relative name would be looked up in the search path or the working directory.
    syslog(LOG_ERR, "object layer: refusing in-process server with a relative path: %s",
           path.c_str());
    return CO_E_DLLNOTFOUND;
  }
  std::lock_guard<std::mutex> lock(g_librariesMutex);
  auto& libs = Libraries();
  auto it = libs.find(path);
  if (it != libs.end()) {
    *out = it->second;
    return S_OK;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = dlerror();
    syslog(LOG_ERR, "object layer: cannot load %s: %s", path.c_str(), err ? err : "?");
    return access(path.c_str(), F_OK) == 0 ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
  }
  Library lib;
  lib.handle = h;
  lib.getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  lib.canUnloadNow = reinterpret_cast<DllFn>(dlsym(h, "DllCanUnloadNow"));
  if (!lib.getClassObject) {
    syslog(LOG_ERR, "object layer: %s has no DllGetClassObject", path.c_str());
    dlclose(h);
    return CO_E_ERRORINDLL;
  }
  libs[path] = lib;
  *out = lib;
  return S_OK;
}

HRESULT CallLibraryFunction(const std::string& path, const char* name) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = dlerror();
    syslog(LOG_ERR, "object layer: cannot load %s: %s", path.c_str(), err ? err : "?");
    return CO_E_DLLNOTFOUND;
  }
  auto fn = reinterpret_cast<DllFn>(dlsym(h, name));
  HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
  dlclose(h);
  return hr;
}

HRESULT InprocClassObject(REFCLSID clsid, REFIID iid, void** out, bool* registered) {
  std::string path;
  *registered = ReadClassesString(ClassKey(clsid) + "\\InprocServer32", "", &path);
  if (!*registered) return REGDB_E_CLASSNOTREG;
  Library lib;
  HRESULT hr = LoadLibraryFor(path, &lib);
  if (FAILED(hr)) return hr;
  return lib.getClassObject(clsid, iid, out);
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsctx & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  bool registered;
  return InprocClassObject(clsid, iid, out, &registered);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (clsctx & CLSCTX_INPROC_SERVER) {
    ComPtr<IClassFactory> factory;
    bool registered = false;
    hr = InprocClassObject(clsid, IClassFactory::kIID, factory.put_void(), &registered);
    if (registered) {
      if (FAILED(hr)) return hr;
      return factory->CreateInstance(nullptr, iid, out);
    }
  }
  if (clsctx & CLSCTX_LOCAL_SERVER) {
    hr = rpc::ConnectLocalClass(clsid, iid, out);
    if (hr == CO_E_SERVER_EXEC_FAILURE && !KeyExists(ClassKey(clsid))) hr = REGDB_E_CLASSNOTREG;
  }
  return hr;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, uint32_t clsctx,
                           const ServerInfo* server, std::span<MultiQI> results) {
  if (results.empty()) return E_INVALIDARG;
  for (MultiQI& r : results) {
    r.itf = nullptr;
    r.hr = E_NOINTERFACE;
  }
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<IUnknown> obj;
  HRESULT hr;
  if (server && !server->name.empty()) {
    RemoteActivator activator = g_remoteActivator.load();
    if (!activator) return E_NOTIMPL;
    std::unique_ptr<ByteStream> stream;
    hr = activator(server->name, clsid, &stream);
    if (SUCCEEDED(hr))
      hr = stream ? CreateInstanceOnStream(std::move(stream), clsid, IUnknown::kIID, obj.put_void())
                  : E_UNEXPECTED;
  } else {
    hr = CoCreateInstance(clsid, nullptr, clsctx, IUnknown::kIID, obj.put_void());
  }
  if (FAILED(hr)) {
    for (MultiQI& r : results) r.hr = hr;
    return hr;
  }
  size_t answered = 0;
  for (MultiQI& r : results) {
    if (!r.iid) continue;
    r.hr = obj->QueryInterface(*r.iid, reinterpret_cast<void**>(&r.itf));
    if (SUCCEEDED(r.hr)) ++answered;
  }
  if (answered == results.size()) return S_OK;
  return answered ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID* out) {
  if (!out) return E_POINTER;
  if (!ValidProgId(progId)) return CO_E_CLASSSTRING;
  // A class that is not registered is an invalid class string; a registry that cannot be read
  // (a hive with a broken line, one others may write) is another failure, whose reason
  // RegLastErrorText() names.
  bool unreadable = false;
  auto read = [&](const std::string& path, std::string* value) {
    DWORD type = REG_NONE;
    LONG rc = registry::ReadString(HKEY_CLASSES_ROOT, path, "", value, &type);
    // A value of another type is no registration either; anything else is the registry's failure.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_UNSUPPORTED_TYPE) unreadable = true;
    return rc == ERROR_SUCCESS && type == REG_SZ;
  };
  std::string text;
  if (!read(progId + "\\CLSID", &text)) {
    std::string cur;
    if (unreadable) return REGDB_E_READREGDB;
    if (!read(progId + "\\CurVer", &cur) || !ValidProgId(cur) || !read(cur + "\\CLSID", &text))
      return unreadable ? REGDB_E_READREGDB : CO_E_CLASSSTRING;
  }
  auto g = GuidFromString(text);
  if (!g) return CO_E_CLASSSTRING;
  *out = *g;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* out) {
  if (!out) return E_POINTER;
  return ReadClassesString(ClassKey(clsid) + "\\ProgID", "", out) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CLSIDFromString(const std::string& text, CLSID* out) {
  if (!out) return E_POINTER;
  if (!text.empty() && text[0] == '{') {
    auto g = GuidFromString(text);
    if (!g) return CO_E_CLASSSTRING;
    *out = *g;
    return S_OK;
  }
  return CLSIDFromProgID(text, out);
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(g_librariesMutex);
  auto& libs = Libraries();
  for (auto it = libs.begin(); it != libs.end();) {
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      dlclose(it->second.handle);
      it = libs.erase(it);
    } else {
      ++it;
    }
  }
}

HRESULT RegisterClassKeys(const ClassRegistration& reg) {
  const std::string cls = ClassKey(reg.clsid);
  const std::string clsidText = GuidToString(reg.clsid);
  if ((!reg.progId.empty() && !ValidProgId(reg.progId)) ||
      (!reg.versionIndependentProgId.empty() && !ValidProgId(reg.versionIndependentProgId)))
    return E_INVALIDARG;
  if (DeleteTree(HKEY_CLASSES_ROOT, cls) != ERROR_SUCCESS) return REGDB_E_WRITEREGDB;
  bool ok = WriteClassesString(cls, "", &reg.description) == ERROR_SUCCESS;
  if (!reg.progId.empty()) {
    ok = ok && WriteClassesString(cls + "\\ProgID", "", &reg.progId) == ERROR_SUCCESS;
    ok = ok && WriteClassesString(reg.progId, "", &reg.description) == ERROR_SUCCESS;
    ok = ok && WriteClassesString(reg.progId + "\\CLSID", "", &clsidText) == ERROR_SUCCESS;
  }
  if (!reg.versionIndependentProgId.empty()) {
    const std::string& vi = reg.versionIndependentProgId;
    ok = ok && WriteClassesString(cls + "\\VersionIndependentProgID", "", &vi) == ERROR_SUCCESS;
    ok = ok && WriteClassesString(vi, "", &reg.description) == ERROR_SUCCESS;
    ok = ok && WriteClassesString(vi + "\\CLSID", "", &clsidText) == ERROR_SUCCESS;
    if (!reg.progId.empty())
      ok = ok && WriteClassesString(vi + "\\CurVer", "", &reg.progId) == ERROR_SUCCESS;
  }
  ok = ok && WriteClassesString(cls + "\\Programmable", "", nullptr) == ERROR_SUCCESS;
  if (!reg.inprocServer.empty()) {
    ok = ok && WriteClassesString(cls + "\\InprocServer32", "", &reg.inprocServer) == ERROR_SUCCESS;
    if (!reg.threadingModel.empty())
      ok = ok && WriteClassesString(cls + "\\InprocServer32", "ThreadingModel",
                                    &reg.threadingModel) == ERROR_SUCCESS;
  }
  if (!reg.localServer.empty())
    ok = ok && WriteClassesString(cls + "\\LocalServer32", "", &reg.localServer) == ERROR_SUCCESS;
  if (!reg.appId.empty())
    ok = ok && WriteClassesString(cls, "AppID", &reg.appId) == ERROR_SUCCESS;
  return ok ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT UnregisterClassKeys(const ClassRegistration& reg) {
  bool ok = true;
  if (ValidProgId(reg.progId)) ok = DeleteTree(HKEY_CLASSES_ROOT, reg.progId) == ERROR_SUCCESS && ok;
  if (ValidProgId(reg.versionIndependentProgId))
    ok = DeleteTree(HKEY_CLASSES_ROOT, reg.versionIndependentProgId) == ERROR_SUCCESS && ok;
  ok = DeleteTree(HKEY_CLASSES_ROOT, ClassKey(reg.clsid)) == ERROR_SUCCESS && ok;
  return ok ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT RegisterTypeLibKey(const GUID& libid, const std::string& helpText,
                           const std::string& libraryPath) {
  const std::string key = "TypeLib\\" + GuidToString(libid) + "\\1.0";
  const std::string folder = std::filesystem::path(libraryPath).parent_path().string();
  const std::string flags = "0";
  bool ok = WriteClassesString(key, "", &helpText) == ERROR_SUCCESS &&
            WriteClassesString(key + "\\FLAGS", "", &flags) == ERROR_SUCCESS &&
            WriteClassesString(key + "\\HELPDIR", "", &folder) == ERROR_SUCCESS &&
            WriteClassesString(key + "\\0\\linux", "", &libraryPath) == ERROR_SUCCESS;
  return ok ? S_OK : REGDB_E_WRITEREGDB;
}

void UnregisterTypeLibKey(const GUID& libid) {
  // Nothing to undo when the key is already gone or cannot be removed: the class keys, not this
  // one, decide whether the class can be created.
  (void)DeleteTree(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidToString(libid));
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "";
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

HRESULT RegisterServerLibrary(const std::string& path) {
  return CallLibraryFunction(path, "DllRegisterServer");
}

HRESULT UnregisterServerLibrary(const std::string& path) {
  return CallLibraryFunction(path, "DllUnregisterServer");
}

void SetRemoteActivator(RemoteActivator activator) { g_remoteActivator = activator; }

}  // namespace merrowtide::com
