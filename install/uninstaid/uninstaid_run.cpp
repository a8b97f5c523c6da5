// uninstaid-run: calls the uninstaller hook as an uninstaller does, for package removal scripts.
//
//   uninstaid-run -c/usr/lib/merrowtide/libuninstaid.so
//
// Loads the library named after "-c" (an absolute path), calls UninstInitialize and then
// UninstUnInitialize; the hook reads the same "-c" argument from this process's command line.
// Exit status: 0 when the hook ran, 1 when it could not be loaded, 2 on a wrong command line.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "install/uninstaid/hook_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string hook = merrowtide::install::HookPathFromArguments(args);
  if (hook.empty() || hook[0] != '/') {
    std::fprintf(stderr, "usage: uninstaid-run -c/absolute/path/libuninstaid.so\n");
    return 2;
  }
  void* library = dlopen(hook.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "uninstaid-run: %s\n", dlerror());
    return 1;
  }
  using Hook = int (*)();
  auto initialize = reinterpret_cast<Hook>(dlsym(library, "UninstInitialize"));
  auto uninitialize = reinterpret_cast<Hook>(dlsym(library, "UninstUnInitialize"));
  if (initialize == nullptr || uninitialize == nullptr) {
    std::fprintf(stderr, "uninstaid-run: %s is not an uninstaller hook\n", hook.c_str());
    dlclose(library);
    return 1;
  }
  (void)initialize();  // always 0: the hook reports nothing
  (void)uninitialize();
  dlclose(library);
  return 0;
}
