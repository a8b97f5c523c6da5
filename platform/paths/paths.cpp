#include "platform/paths/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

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

std::string InstanceOdbcFolder() { return RootedPath("/etc/merrowtide"); }

void UseInstanceOdbcFiles() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("ODBCSYSINI") || set("ODBCINI")) return;
  const std::string folder = InstanceOdbcFolder();
  const std::string ini = folder + "/odbc.ini";
  struct stat st {};
  // Without the instance's own file the driver manager's usual files stay in use (a data source
  // defined system-wide, as an installer may have done).
  if (::stat(ini.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::setenv("ODBCSYSINI", folder.c_str(), 1);
  ::setenv("ODBCINI", ini.c_str(), 1);
}

}  // namespace merrowtide
