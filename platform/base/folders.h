// Creating a folder together with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

namespace merrowtide::base {

// Creates folder and every missing folder above it. The folder itself gets exactly mode (set with
// chmod, so the umask neither reduces nor widens it); the parents get parentMode reduced by the
// umask, as mkdir -p makes them. Folders that exist keep their modes. A folder made at the same
// moment by another process counts as made. False with the folder that could not be made and the
// errno (both may be null).
[[nodiscard]] bool MakeFolders(const std::string& folder, mode_t mode, mode_t parentMode,
                               std::string* failedPath, int* error);

}  // namespace merrowtide::base
