// Linked into datastore_pg_tests only: every test of that binary runs on PostgreSQL, whatever the
// environment says.
#include <cstdlib>

namespace {

const bool kPostgres = setenv("MERROWTIDE_TEST_ENGINE", "postgresql", 1) == 0;

}  // namespace
