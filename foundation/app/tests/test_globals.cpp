// The module globals that a service program defines, for the in-process tests.
const char* g_pszServiceName = "MerrowtideTest";
const char* g_pszServiceDisplayName = "Korvane Merrowtide Test";
