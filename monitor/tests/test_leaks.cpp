// The sanitizer build's leak checker: fontconfig keeps a cache for the process's life, allocated
// when Qt first lays out text; that is the library's, not the monitor's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
