// Linked into the test programs that reach PostgreSQL. The driver manager unloads the PostgreSQL
// driver when its last connection closes; the thread-local blocks of the libraries it brought in
// then stay listed for the main thread, and the leak checker of the sanitizer build, walking that
// list at exit, crashes on them. Kept loaded, the blocks stay valid. (Only these programs: loaded
// into the others for nothing, the same libraries trip the checker there.)
#include <dlfcn.h>

#include <initializer_list>

namespace {
const bool kDriverPinned = [] {
  // Where Debian's odbc-postgresql puts it (the name alone is not on the loader's path).
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so", "/usr/lib/aarch64-linux-gnu/odbc/psqlodbca.so",
                           "psqlodbca.so"})
    if (dlopen(path, RTLD_LAZY | RTLD_NODELETE) != nullptr) return true;
  return false;
}();
}  // namespace
