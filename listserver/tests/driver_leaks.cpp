// Linked into the list server's test programs. The PostgreSQL ODBC driver loses a few bytes in
// every connect, inside the driver; the sanitizer build's leak checker must not count them against
// the list server. The programs the tests start get the same rule through LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
