/*
 * Keeps two process-wide strings behind accessors, and supplies the file test and buffer copy that
 * the export files share; Record writes to whichever path was last assigned through
 * UninstallIniPath.
 */
#include "install/instaid/instaid_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "install/instaid/profile_ini.h"

namespace merrowtide::install {

namespace {
// g_szUninstallIni and g_szLastSQLError.
std::string g_uninstallIni;
std::string g_lastSQLError;
constexpr size_t kMaxErrorText = 4095;
}  // namespace

// A mutable reference: assigning to it switches recording on, and emptying it switches recording
// off.
std::string& UninstallIniPath() { return g_uninstallIni; }

void SetLastSQLError(const std::string& text) { g_lastSQLError = text.substr(0, kMaxErrorText); }
const std::string& LastSQLError() { return g_lastSQLError; }

void Record(const std::string& section, const std::string& key, const std::string& value) {
  if (g_uninstallIni.empty()) return;
  (void)WriteProfileString(g_uninstallIni, section, key, value);  // not reported, by contract
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CopyOut(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  // One byte is held back for the zero: "abcdef" with size 5 gives "abcd".
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace merrowtide::install
