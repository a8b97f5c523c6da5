// The PostgreSQL ODBC driver loses a few bytes in every connect, inside the driver; the leak
// checker of the sanitizer build must not count them against the installer library.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
