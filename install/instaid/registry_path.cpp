/*
 * Turns a textual registry path into a predefined root handle and the subkey below it, using a
 * fixed table.
 */
#include "install/instaid/registry_path.h"

#include "platform/base/ascii.h"

namespace merrowtide::install {

bool SplitRegistryPath(const std::string& path, HKEY* root, std::string* subKey) {
  static const struct {
    const char* name;
    HKEY key;
  } kRoots[] = {{"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
                {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
                {"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT}};
  for (const auto& r : kRoots) {
    // The names include the backslash, so "HKEY_LOCAL_MACHINE" alone does not match, and the size
    // test refuses a path ending right after it.
    if (base::StartsWithNoCase(path, r.name) && path.size() > std::string(r.name).size()) {
      *root = r.key;
      *subKey = path.substr(std::string(r.name).size());
      return true;
    }
  }
  return false;
}

}  // namespace merrowtide::install
