#include "install/uninstaid/hook_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/unique_fd.h"

namespace merrowtide::install {

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> args;
  std::string all = text.str();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string HookPathFromArguments(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("-c", 0) != 0) continue;
    std::string path = a.size() > 2 ? a.substr(2) : (i + 1 < args.size() ? args[i + 1] : "");
    // A path quoted inside the argument (as a Windows command line carried it).
    if (path.size() >= 2 && path.front() == '"') {
      size_t close = path.find('"', 1);
      path = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return path;
  }
  return "";
}

std::string RecordPathFor(const std::string& hookPath) {
  if (hookPath.empty()) return "";
  std::filesystem::path path = std::filesystem::absolute(hookPath);
  std::string name = path.filename().string();
  // The extension is replaced; a name without one gets ".INI".
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return (path.parent_path() / (base + ".INI")).string();
}

namespace {
bool OwnedAndClosed(const struct stat& st, const char* what, const std::string& path, std::string* why) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (why) *why = std::string(what) + " " + path + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (why) *why = std::string(what) + " " + path + " may be written by others";
    return false;
  }
  return true;
}
}  // namespace

base::UniqueFd OpenTrustedRecord(const std::string& path, std::string* why) {
  // Opened without following a link, and checked on what was opened.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
    return {};
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = path + " is not a regular file";
    return {};
  }
  if (!OwnedAndClosed(st, "the record", path, why)) return {};
  std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir;
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) {
    if (why) *why = "cannot examine " + folder;
    return {};
  }
  if (!OwnedAndClosed(dir, "the folder", folder, why)) return {};
  return fd;
}

}  // namespace merrowtide::install
