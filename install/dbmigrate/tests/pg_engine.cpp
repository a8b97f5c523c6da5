// Linked into dbmigrate_pg_tests only: every test of that binary runs on PostgreSQL, and the few
// bytes the PostgreSQL ODBC driver loses in each connect are not counted by the leak checker of
// the sanitizer build (our own code is checked as before).
#include <cstdlib>

namespace {
const bool kPostgres = setenv("MERROWTIDE_TEST_ENGINE", "postgresql", 1) == 0;
}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
