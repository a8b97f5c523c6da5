// Registry key paths as the installer names them: a root name ("HKEY_LOCAL_MACHINE",
// "HKEY_CURRENT_USER" or "HKEY_CLASSES_ROOT"), a backslash and the subkey path.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace merrowtide::install {

// False for a path that begins with no root name (or has nothing after it).
[[nodiscard]] bool SplitRegistryPath(const std::string& path, HKEY* root, std::string* subKey);

}  // namespace merrowtide::install
