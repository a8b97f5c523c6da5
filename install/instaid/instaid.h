/* libinstaid: the installer library that an installation script loads (dlopen) and calls while
 * it sets the system up. Every export has C linkage and an undecorated name; the types are the
 * Windows ones spelled out: BOOL = int (non-zero true), DWORD = uint32_t, BYTE = uint8_t,
 * HWND = void*.
 *
 * The exports that create something (a data source, a service, a virtual root, a program to run
 * at removal) note it in the uninstall record set with SetUninstallINI, which the uninstaller
 * hook (libuninstaid) reads to undo the installation. Nothing is logged or shown; the ODBC and
 * installer exports leave the reason of a failure for GetLastSQLError. The exports are called one
 * at a time.
 *
 * Linux stand-ins: access rights are POSIX ACLs, services are the system's service units, data
 * sources live in unixODBC's odbc.ini files (ODBCSYSINI, ODBCINI), registry paths name keys of the
 * system's own registry, and programs run from argument vectors, never through a shell. */
#ifndef MERROWTIDE_INSTAID_H
#define MERROWTIDE_INSTAID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Files, registry, programs and the uninstall record. */
void SetUninstallINI(const char* path);
int GetBrowserPath(char* path);
int SetAccessPermission(const char* path, const char* account, unsigned access, unsigned flags);
int GetHostName(char* name);
int FileReplaceString(const char* file, const char* find, const char* replace);
int ExecuteApplication(const char* program, const char* arguments, int wait, uint32_t* exitCode);
int UninstallExecuteApplication(const char* program, const char* arguments);
int RegGetVeskEncryptedValue(const char* key, const char* valueName, char* text, int textSize,
                             const uint8_t* scrambleKey);
int RegSetVeskEncryptedValue(const char* key, const char* valueName, const char* text,
                             const uint8_t* scrambleKey);
int RegCopyKey(const char* source, const char* destination);

/* IIS, DCOM and ADO. */
int IsDCOMInstalled(void);
int IsIIS40Installed(void);
int IsIISInstalled(int* version);
int AddVirtualRoot(const char* site, const char* root, const char* physicalPath,
                   int accessPermissions, unsigned flags);
void FillIISWebServerList(void* dialog, int listBoxId, const char* path);
int IsADOInstalled(const char* minimumVersion);

/* Services. */
int StartNTService(const char* name);
int StopNTService(const char* name);
int GetNTServiceStatus(const char* name);
int DeleteNTService(const char* name);
int InstallNTService(const char* name, const char* displayName, int serviceType, int startType,
                     int errorControl, const char* binaryPath, const char* loadOrderGroup,
                     const char* dependencies, const char* account, const char* password);

/* ODBC and SQL. */
char* GetLastSQLError(char* text, int size);
int ExecuteSQLStatement(const char* connectString, const char* sql);
int ExecuteSQLStatementString(const char* connectString, const char* sql, int column, char* text,
                              int size);
int ExecuteSQLScript(const char* connectString, const char* scriptFile, int continueOnError);
int GetDataSourcePath(const char* connectString, char* text, int size);
int GetDataSourceType(const char* connectString, char* text, int size);
int IsDataSource(const char* name);
int IsDatabaseDriver(const char* description);
int InstallDataSource(const char* name, const char* driver, const char* attributes, int systemDsn);

#ifdef __cplusplus
}
#endif

#endif
