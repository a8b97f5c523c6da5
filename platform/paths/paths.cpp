#include "platform/paths/paths.h"

#include <cstdlib>
#include <filesystem>

namespace merrowtide {

std::string RootDir() {
  const char* root = std::getenv("MERROWTIDE_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) return root;
  return p.lexically_normal().string();
}

std::string RootedPath(const std::string& absolutePath) {
  std::filesystem::path root = RootDir();
  std::filesystem::path rel = std::filesystem::path(absolutePath).relative_path();
  return (root / rel).lexically_normal().string();
}

}  // namespace merrowtide
