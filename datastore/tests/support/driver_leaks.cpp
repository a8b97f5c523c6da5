// Linked into the data store's test programs. The PostgreSQL ODBC driver loses a few bytes in
// every SQLDriverConnect, inside the driver; the leak checker of the sanitizer build must not
// count them against the data store. Our own code is checked as before.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\n"; }
