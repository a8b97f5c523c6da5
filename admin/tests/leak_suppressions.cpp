// Linked into the program's test binaries. Two libraries lose a few bytes that are not ours: the
// PostgreSQL ODBC driver in every SQLDriverConnect, and fontconfig when Qt first lays out text.
// The leak checker of the sanitizer build must not count them; our own code is checked as before.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:psqlodbca.so\nleak:libfontconfig.so\n";
}
