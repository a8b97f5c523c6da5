#include "install/instaid/odbc_setup.h"

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "install/instaid/profile_ini.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/paths/paths.h"

namespace merrowtide::install {

namespace {

// The request as SQLConfigDataSource takes it: entries each ended by a zero, and one more zero.
std::string AttributeBlock(const std::vector<std::string>& entries) {
  std::string block;
  for (const std::string& e : entries) {
    block += e;
    block += '\0';
  }
  block += '\0';
  return block;
}

// The odbc.ini a data source is written to: the system's ($ODBCSYSINI, else /etc) or the user's
// ($ODBCINI, else ~/.odbc.ini).
std::string IniPath(bool systemDsn) {
  const char* set = getenv(systemDsn ? "ODBCSYSINI" : "ODBCINI");
  if (set != nullptr && *set != '\0') return systemDsn ? std::string(set) + "/odbc.ini" : std::string(set);
  if (systemDsn) return "/etc/odbc.ini";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.odbc.ini";
}

// A data source's entries may hold its password in clear, so an odbc.ini made here is readable by
// its owner only (as merrowtide-dbinit makes it); the driver manager rewrites an existing file in
// place, keeping its mode. An existing file is left as it is.
bool EnsureIni(bool systemDsn, std::string* error) {
  std::string path = IniPath(systemDsn);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return base::WriteFileAtomically(path, "", 0600, error);
}

// Restores the installer's configuration mode on every way out.
class ConfigMode {
 public:
  explicit ConfigMode(UWORD mode) { SQLSetConfigMode(mode); }
  ~ConfigMode() { SQLSetConfigMode(ODBC_BOTH_DSN); }
};

}  // namespace

std::string InstallerErrorText() {
  DWORD code = 0;
  char message[SQL_MAX_MESSAGE_LENGTH + 1] = "";
  WORD length = 0;
  if (SQLInstallerError(1, &code, message, sizeof message, &length) == SQL_SUCCESS ||
      message[0] != '\0')
    return message;
  return "ODBC installer error";
}

bool IsValidDataSourceName(const std::string& name) {
  if (name.empty() || name.size() > SQL_MAX_DSN_LENGTH || HasControlChars(name)) return false;
  for (unsigned char c : name)
    if (std::strchr("[]{}(),;?*=!@\\|", c) != nullptr) return false;
  return true;
}

bool DriverInstalled(const std::string& driver) {
  UseInstanceOdbcFiles();
  if (driver.empty()) return false;
  char list[16384] = "";
  WORD used = 0;
  if (!SQLGetInstalledDrivers(list, sizeof list, &used)) return false;
  for (const char* p = list; *p != '\0' && p < list + sizeof list; p += std::strlen(p) + 1)
    if (base::EqualsNoCase(p, driver)) return true;
  return false;
}

bool AddDataSource(const std::string& name, const std::string& driver,
                   const std::vector<std::string>& attributes, bool systemDsn, std::string* error) {
  UseInstanceOdbcFiles();
  if (!IsValidDataSourceName(name)) {
    if (error) *error = "invalid data source name";
    return false;
  }
  std::vector<std::string> entries = {"DSN=" + name};
  for (const std::string& a : attributes) {
    // Each entry is one line of odbc.ini: a line end would add entries of its own.
    if (HasControlChars(a)) {
      if (error) *error = "invalid attribute";
      return false;
    }
    entries.push_back(a);
  }
  std::string block = AttributeBlock(entries);
  if (DriverInstalled(driver) && !EnsureIni(systemDsn, error)) return false;
  if (SQLConfigDataSource(nullptr, systemDsn ? ODBC_ADD_SYS_DSN : ODBC_ADD_DSN, driver.c_str(),
                          block.data()))
    return true;
  std::string first = InstallerErrorText();
  if (!DriverInstalled(driver)) {
    // The driver manager says only "General installer error" for a driver it does not know.
    if (error) *error = "The ODBC driver \"" + driver + "\" is not installed.";
    return false;
  }
  ConfigMode mode(systemDsn ? ODBC_SYSTEM_DSN : ODBC_USER_DSN);
  bool ok = SQLWriteDSNToIni(name.c_str(), driver.c_str());
  for (size_t i = 1; ok && i < entries.size(); ++i) {
    size_t eq = entries[i].find('=');
    std::string key = base::TrimBlanks(entries[i].substr(0, eq));
    std::string value = eq == std::string::npos ? "" : base::TrimBlanks(entries[i].substr(eq + 1));
    if (key.empty() || base::EqualsNoCase(key, "DSN") || base::EqualsNoCase(key, "Driver")) continue;
    ok = SQLWritePrivateProfileString(name.c_str(), key.c_str(), value.c_str(), "odbc.ini");
  }
  if (!ok) {
    if (error) *error = InstallerErrorText();
    SQLRemoveDSNFromIni(name.c_str());
    return false;
  }
  return true;
}

bool RemoveSystemDataSource(const std::string& name, const std::string& driver, std::string* error) {
  UseInstanceOdbcFiles();
  if (!IsValidDataSourceName(name)) {
    if (error) *error = "invalid data source name";
    return false;
  }
  std::string block = AttributeBlock({"DSN=" + name, "Driver=" + driver});
  if (SQLConfigDataSource(nullptr, ODBC_REMOVE_SYS_DSN, driver.c_str(), block.data())) return true;
  ConfigMode mode(ODBC_SYSTEM_DSN);
  if (SQLRemoveDSNFromIni(name.c_str())) return true;
  if (error) *error = InstallerErrorText();
  return false;
}

}  // namespace merrowtide::install
