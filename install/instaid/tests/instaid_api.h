// The installer library as an installation script sees it: loaded with dlopen from the build
// tree, every export looked up by its C name.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Gives tests the installer library's exports as typed function pointers. The first Get runs Load,
// which opens the library and has Bind fill one pointer per export; later calls return the same
// filled table. Each member's name doubles as the export name, and its type must match the
// library's function, since dlsym checks names only.
struct InstaidApi {
  void (*SetUninstallINI)(const char*);
  int (*GetBrowserPath)(char*);
  int (*SetAccessPermission)(const char*, const char*, unsigned, unsigned);
  int (*GetHostName)(char*);
  int (*FileReplaceString)(const char*, const char*, const char*);
  int (*ExecuteApplication)(const char*, const char*, int, uint32_t*);
  int (*UninstallExecuteApplication)(const char*, const char*);
  int (*RegGetVeskEncryptedValue)(const char*, const char*, char*, int, const uint8_t*);
  int (*RegSetVeskEncryptedValue)(const char*, const char*, const char*, const uint8_t*);
  int (*RegCopyKey)(const char*, const char*);
  int (*IsDCOMInstalled)();
  int (*IsIIS40Installed)();
  int (*IsIISInstalled)(int*);
  int (*AddVirtualRoot)(const char*, const char*, const char*, int, unsigned);
  void (*FillIISWebServerList)(void*, int, const char*);
  int (*IsADOInstalled)(const char*);
  int (*StartNTService)(const char*);
  int (*StopNTService)(const char*);
  int (*GetNTServiceStatus)(const char*);
  int (*DeleteNTService)(const char*);
  int (*InstallNTService)(const char*, const char*, int, int, int, const char*, const char*,
                          const char*, const char*, const char*);
  char* (*GetLastSQLError)(char*, int);
  int (*ExecuteSQLStatement)(const char*, const char*);
  int (*ExecuteSQLStatementString)(const char*, const char*, int, char*, int);
  int (*ExecuteSQLScript)(const char*, const char*, int);
  int (*GetDataSourcePath)(const char*, char*, int);
  int (*GetDataSourceType)(const char*, char*, int);
  int (*IsDataSource)(const char*);
  int (*IsDatabaseDriver)(const char*);
  int (*InstallDataSource)(const char*, const char*, const char*, int);

  // Loads the library once per process; throws with dlerror's text when it or an export is missing.
  static const InstaidApi& Get() {
    // A static local is initialised once even with several threads calling. If Load throws, it
    // stays uninitialised and the next Get tries again.
    static InstaidApi api = Load();
    return api;
  }

  std::string LastError() const {
    char text[4096];
    // The returned pointer is copied into the string before the local buffer goes away.
    return GetLastSQLError(text, sizeof text);
  }

 private:
  // F is deduced from the member that slot points to, so the cast takes the signature declared
  // above.
  template <class F>
  static void Bind(void* lib, const char* name, F* slot) {
    void* symbol = dlsym(lib, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    *slot = reinterpret_cast<F>(symbol);
  }
  static InstaidApi Load() {
    // RTLD_NOW resolves the library's undefined symbols here, so a missing dependency fails at
    // load and not in the middle of a test. RTLD_LOCAL keeps its symbols from being used by
    // libraries loaded later. The handle is not closed, which keeps the bound pointers valid.
    void* lib = dlopen(INSTAID_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    // The braces set every pointer to null, so a member added without its MT_BIND below would stay
    // null and go unreported.
    InstaidApi a{};
// #name turns the member name into the string to look up, so the two cannot drift apart.
#define MT_BIND(name) Bind(lib, #name, &a.name)
    MT_BIND(SetUninstallINI); MT_BIND(GetBrowserPath); MT_BIND(SetAccessPermission);
    MT_BIND(GetHostName); MT_BIND(FileReplaceString); MT_BIND(ExecuteApplication);
    MT_BIND(UninstallExecuteApplication); MT_BIND(RegGetVeskEncryptedValue);
    MT_BIND(RegSetVeskEncryptedValue); MT_BIND(RegCopyKey); MT_BIND(IsDCOMInstalled);
    MT_BIND(IsIIS40Installed); MT_BIND(IsIISInstalled); MT_BIND(AddVirtualRoot);
    MT_BIND(FillIISWebServerList); MT_BIND(IsADOInstalled); MT_BIND(StartNTService);
    MT_BIND(StopNTService); MT_BIND(GetNTServiceStatus); MT_BIND(DeleteNTService);
    MT_BIND(InstallNTService); MT_BIND(GetLastSQLError); MT_BIND(ExecuteSQLStatement);
    MT_BIND(ExecuteSQLStatementString); MT_BIND(ExecuteSQLScript); MT_BIND(GetDataSourcePath);
    MT_BIND(GetDataSourceType); MT_BIND(IsDataSource); MT_BIND(IsDatabaseDriver);
    MT_BIND(InstallDataSource);
#undef MT_BIND
    return a;
  }
};
