#include "platform/base/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace merrowtide::base {

bool MakeFolders(const std::string& folder, mode_t mode, mode_t parentMode,
                 std::string* failedPath, int* error) {
  auto fail = [&](const std::filesystem::path& p, int err) {
    if (failedPath) *failedPath = p.string();
    if (error) *error = err;
    return false;
  };
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool target = it + 1 == missing.rend();
    if (::mkdir(it->c_str(), target ? (mode & 0777) : parentMode) != 0) {
      if (errno == EEXIST) continue;  // another process made it at the same moment
      return fail(*it, errno);
    }
    if (target && ::chmod(it->c_str(), mode) != 0) return fail(*it, errno);
  }
  return true;
}

}  // namespace merrowtide::base
