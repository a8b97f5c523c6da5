// Where the uninstaller hook finds its uninstall record, and whether it may trust it.
//
// The uninstaller names the hook library on its command line with "-c" ("-c/path/libuninstaid.so",
// or "-c" followed by the path as the next argument). The record is the file beside that library
// with the same base name and the extension "INI" (libuninstaid.so -> libuninstaid.INI).
//
// The record names programs that the hook runs with the uninstaller's rights (root): it is used
// only when it is a regular file owned by root or by the user running the hook, that neither its
// group nor others may write, in a folder of the same owners that neither group nor others may
// write.
#pragma once

#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::install {

// The arguments of this process (from /proc/self/cmdline).
std::vector<std::string> ProcessArguments();

// The path given with "-c", "" when there is none. Only an argument that begins with "-c" counts,
// never a "-c" inside another argument.
std::string HookPathFromArguments(const std::vector<std::string>& args);

// The record's path for the hook library at hookPath.
std::string RecordPathFor(const std::string& hookPath);

// The record at path opened for reading when it may be acted on, so what is read is the file that
// was checked; an invalid descriptor with the reason in *why otherwise.
base::UniqueFd OpenTrustedRecord(const std::string& path, std::string* why);

}  // namespace merrowtide::install
