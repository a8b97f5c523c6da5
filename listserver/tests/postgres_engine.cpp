// Linked into listserver_pg_tests only: every test of that binary runs on PostgreSQL.
#include <cstdlib>

namespace {

const bool kPostgres = setenv("MERROWTIDE_TEST_ENGINE", "postgresql", 1) == 0;

}  // namespace
