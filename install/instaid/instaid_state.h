// State the installer library keeps from load to unload: the uninstall record's path and the text
// of the last ODBC or installer failure.
#pragma once

#include <string>

namespace merrowtide::install {

// The uninstall record's path; empty: nothing is recorded. Kept whole, however long.
std::string& UninstallIniPath();

// g_szLastSQLError: at most 4095 characters are kept.
void SetLastSQLError(const std::string& text);
const std::string& LastSQLError();

// Records key=value in section of the uninstall record when one is set (a failure to write it is
// not reported, as the recording exports never did).
void Record(const std::string& section, const std::string& key, const std::string& value);

// A regular file (a link is followed) at a non-empty path.
bool IsRegularFile(const std::string& path);

// Copies text into a caller's buffer of size bytes: at most size - 1 characters and a zero.
// Nothing is written when size <= 0 or buffer is null.
void CopyOut(const std::string& text, char* buffer, int size);

}  // namespace merrowtide::install
