// The service identity that the application base expects of every program linking it.
const char* g_pszServiceName = "MerrowtideSMTPTest";
const char* g_pszServiceDisplayName = "Korvane Merrowtide SMTP/POP3 (tests)";
