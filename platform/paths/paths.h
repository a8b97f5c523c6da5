// Where an instance keeps its files. MERROWTIDE_ROOT (default "/") rebases every absolute path of
// the system, so tests and private instances run without touching the machine's own folders.
#pragma once

#include <string>

namespace merrowtide {

// The instance root: $MERROWTIDE_ROOT made absolute, or "/" when unset or empty.
std::string RootDir();

// An absolute path of the system ("/etc/merrowtide") rebased under the root.
std::string RootedPath(const std::string& absolutePath);

}  // namespace merrowtide
