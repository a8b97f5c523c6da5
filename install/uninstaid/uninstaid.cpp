// libuninstaid: the uninstaller hook. The uninstaller loads it and calls UninstInitialize, which
// undoes what the installer library recorded in the uninstall record beside the hook: it runs
// the programs recorded for removal, removes the data sources, stops and deletes the services,
// and removes the virtual roots, in that order and in the record's order within each section.
//
// Every failure is skipped silently and the next item handled; the record is left in place. A
// record that may not be trusted (see hook_command.h) is not acted on at all: that refusal is
// the one thing written to standard error, so a removal script shows why nothing happened.
// Programs run from argument vectors, never through a shell. IIS 4 roots are removed through
// the metabase interface, which nothing here serves, so they are skipped.
#include <cstdint>
#include <cstdio>
#include <string>

#include "install/instaid/command_line.h"
#include "install/instaid/odbc_setup.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/uninstall_record.h"
#include "install/uninstaid/hook_command.h"
#include "platform/base/ascii.h"
#include "platform/registry/reg_key.h"
#include "platform/service/service_manager.h"

using namespace merrowtide;
using namespace merrowtide::install;

namespace {

void RunAndWait(const std::vector<std::string>& argv) {
  uint32_t code = 0;
  std::string error;
  (void)RunCommand(argv, true, &code, &error);  // a program that cannot start is skipped
}

void UndoPrograms(const ProfileIni& record) {
  for (const std::string& program : record.Keys(kSectionProgramsRemove)) {
    std::vector<std::string> argv = {program};
    for (std::string& word : SplitCommandLine(record.Get(kSectionProgramsRemove, program, "")))
      argv.push_back(std::move(word));
    RunAndWait(argv);
  }
  for (const std::string& key : record.Keys(kSectionApplications))
    RunAndWait(SplitCommandLine(record.Get(kSectionApplications, key, "")));
}

void UndoDataSources(const ProfileIni& record) {
  for (const std::string& key : record.Keys(kSectionOdbcRemove)) {
    std::string upper = base::AsciiUpper(key);
    if (upper.rfind("DATASOURCE", 0) != 0) continue;  // MANAGER, DRIVER, TRANSLATOR: nothing to do
    std::string value = record.Get(kSectionOdbcRemove, key, "");
    size_t semi = value.find(';');
    std::string driver = semi == std::string::npos ? "" : value.substr(0, semi);
    std::string name = semi == std::string::npos ? value : value.substr(semi + 1);
    std::string error;
    (void)RemoveSystemDataSource(name, driver, &error);
  }
}

void UndoServices(const ProfileIni& record) {
  auto manager = service::CreateServiceManager();
  for (const std::string& name : record.Keys(kSectionServiceRemove)) {
    if (!base::EqualsNoCase(record.Get(kSectionServiceRemove, name, ""), kValueService)) continue;
    if (!service::IsValidServiceName(name) || !manager->IsInstalled(name)) continue;
    std::string error;
    // Stopping a service that does not run succeeds; one that refuses the stop stays installed.
    if (!manager->Stop(name, false, &error)) continue;
    (void)manager->Remove(name, &error);
  }
}

void UndoVirtualRoots(const ProfileIni& record) {
  for (const std::string& key : record.Keys(kSectionVirtualRoots)) {
    if (!base::EqualsNoCase(record.Get(kSectionVirtualRoots, key, ""), kValueIis3Root)) continue;
    registry::Key roots;
    if (roots.Open(HKEY_LOCAL_MACHINE, kVirtualRootsKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) continue;
    (void)registry::DeleteValue(roots.get(), key);
  }
}

}  // namespace

extern "C" int UninstInitialize(void) {
  std::string hook = HookPathFromArguments(ProcessArguments());
  if (hook.empty()) return 0;
  std::string path = RecordPathFor(hook);
  std::string why;
  // Read from the descriptor that was checked, never by path again.
  base::UniqueFd fd = OpenTrustedRecord(path, &why);
  if (!fd.valid()) {
    std::fprintf(stderr, "uninstaid: nothing undone: %s\n", why.c_str());
    return 0;
  }
  ProfileIni record;
  if (!record.LoadFd(fd.get(), nullptr)) return 0;
  UndoPrograms(record);
  UndoDataSources(record);
  UndoServices(record);
  UndoVirtualRoots(record);
  return 0;
}

extern "C" int UninstUnInitialize(void) { return 0; }
