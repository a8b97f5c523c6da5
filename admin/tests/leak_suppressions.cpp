// Linked into the program's test binaries. Two libraries lose a few bytes that are not ours: the
// PostgreSQL ODBC driver in every SQLDriverConnect, and fontconfig when Qt first lays out text.
// The leak checker of the sanitizer build must not count them; our own code is checked as before.
#include <dlfcn.h>

#include <initializer_list>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:psqlodbca.so\nleak:libfontconfig.so\n";
}

namespace {
// The driver manager unloads the PostgreSQL driver when its last connection closes; the driver's
// thread-local block then stays listed for the main thread, and the leak checker, walking that
// list at exit, crashes on it. Kept loaded, the driver's block stays valid.
const bool kDriverPinned = [] {
  // Where Debian's odbc-postgresql puts it (the name alone is not on the loader's path).
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so", "/usr/lib/aarch64-linux-gnu/odbc/psqlodbca.so",
                           "psqlodbca.so"})
    if (dlopen(path, RTLD_LAZY | RTLD_NODELETE) != nullptr) return true;
  return false;
}();
}  // namespace
