// Linked into the tool's test programs. The PostgreSQL ODBC driver loses a few bytes in every
// SQLDriverConnect, inside the driver; the leak checker of the sanitizer build must not count them
// against the tool's tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
