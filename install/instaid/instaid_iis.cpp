// Installer exports for DCOM, IIS and ADO, answering for this machine.
//
// The object layer of the system stands in for DCOM, so DCOM is present. IIS 4 is present only
// when its metabase administration class can be created through the object layer; no web server
// here registers one, so virtual roots take the IIS 3 road: a value under the IIS 3 key of the
// system's registry, which is what web servers configured from that key read. ADO is present when
// "ADODB.Connection" is registered with a library that exists.
#include <cstdio>
#include <cstring>
#include <string>

#include "install/instaid/instaid.h"
#include "install/instaid/instaid_state.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/uninstall_record.h"
#include "install/instaid/version_compare.h"
#include "platform/base/ascii.h"
#include "platform/com/activation.h"
#include "platform/registry/reg_key.h"

using namespace merrowtide;
using namespace merrowtide::install;

namespace {

constexpr GUID CLSID_MSAdminBase = MakeGuid("{FD0FBB49-9B07-4F1B-AED8-D5575F1FC2B7}");
constexpr IID IID_IMSAdminBase = MakeGuid("{75D3877B-A9BD-44B2-A5CC-173024BE73EE}");
// In-process server, in-process handler, local server, remote server.
constexpr uint32_t kIisContext = 23;

}  // namespace

extern "C" {

int IsDCOMInstalled(void) { return 1; }

int IsIIS40Installed(void) {
  void* admin = nullptr;
  HRESULT hr = com::CoCreateInstance(CLSID_MSAdminBase, nullptr, kIisContext, IID_IMSAdminBase, &admin);
  if (FAILED(hr) || admin == nullptr) return 0;
  static_cast<IUnknown*>(admin)->Release();
  return 1;
}

int IsIISInstalled(int* version) {
  if (version != nullptr) *version = 0;
  if (IsIIS40Installed()) {
    if (version != nullptr) *version = 4;
    return 1;
  }
  std::string service;
  if (registry::ReadString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Inetsrv\\CurrentVersion", "ServiceName",
                           &service) != ERROR_SUCCESS)
    return 0;
  std::string lower = base::AsciiLower(service);
  if (lower.rfind("microsoft internet information server", 0) != 0 &&
      lower.rfind("microsoft peer web server", 0) != 0)
    return 0;
  registry::Key asp;
  if (asp.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\ASP\\Parameters") != ERROR_SUCCESS)
    return 0;
  if (version != nullptr) *version = 3;
  return 1;
}

int AddVirtualRoot(const char* site, const char* root, const char* physicalPath, int accessPermissions,
                   unsigned flags) {
  if (root == nullptr || physicalPath == nullptr || *root == '\0') return 0;
  // The metabase is reached only through its own interface, which nothing here serves.
  if (IsIIS40Installed()) return 0;
  // A value name and its data are single registry lines; the data's "," separates fields.
  if (HasControlChars(root) || HasControlChars(physicalPath)) return 0;
  registry::Key roots;
  if (roots.Create(HKEY_LOCAL_MACHINE, kVirtualRootsKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 0;
  // Windows NT names the value after the root with a "," appended.
  std::string name = std::string(root) + ",";
  std::string data = std::string(physicalPath) + ",," + std::to_string(accessPermissions);
  if (registry::SetValue(roots.get(), name, REG_SZ, data + std::string(1, '\0')) != ERROR_SUCCESS) return 0;
  Record(kSectionVirtualRoots, name, kValueIis3Root);
  return 1;
}

void FillIISWebServerList(void* dialog, int listBoxId, const char* path) {
  // Web sites are listed from the IIS 4 metabase; without one there is nothing to add.
  (void)dialog;
  (void)listBoxId;
  (void)path;
}

int IsADOInstalled(const char* minimumVersion) {
  std::string library;
  CLSID clsid;
  if (SUCCEEDED(com::CLSIDFromProgID("ADODB.Connection", &clsid))) {
    std::string server;
    if (registry::ReadString(HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidToString(clsid) + "\\InprocServer32", "",
                             &server) == ERROR_SUCCESS &&
        IsRegularFile(server))
      library = server;
  }
  if (library.empty()) {
    std::string common;
    if (registry::ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "CommonFilesDir",
                             &common) == ERROR_SUCCESS) {
      std::string candidate = common + "/System/ADO/MSADO15.DLL";
      if (IsRegularFile(candidate)) library = candidate;
    }
  }
  if (library.empty()) return 0;
  if (minimumVersion == nullptr || *minimumVersion == '\0') return 1;
  return CompareVersions(minimumVersion, LibraryVersion(library)) <= 0;
}

}  // extern "C"
