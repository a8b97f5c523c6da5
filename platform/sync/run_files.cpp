#include "platform/sync/run_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/paths/paths.h"

namespace merrowtide {

std::string RunDirectory(std::string* error) {
  std::string dir = RootedPath("/run");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    if (error) *error = "cannot create " + dir + ": " + ec.message();
    return {};
  }
  return dir;
}

std::string EncodeRunFileName(const std::string& objectName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < objectName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(objectName[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty()) out = "%00";
  return out;
}

std::string RunFilePath(const std::string& objectName, std::string* error) {
  std::string dir = RunDirectory(error);
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / EncodeRunFileName(objectName)).string();
}

}  // namespace merrowtide
