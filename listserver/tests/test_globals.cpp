// The module globals a service program defines, for the test binaries.
const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";
