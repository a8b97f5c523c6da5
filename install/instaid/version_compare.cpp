#include "install/instaid/version_compare.h"

#include <cstdlib>
#include <filesystem>

namespace merrowtide::install {

namespace {
void Parts(const std::string& text, unsigned long out[4]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    out[i] = 0;
    if (start > text.size()) continue;
    size_t dot = text.find('.', start);
    out[i] = std::strtoul(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str(),
                          nullptr, 10);
    start = dot == std::string::npos ? text.size() + 1 : dot + 1;
  }
}
}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
  unsigned long x[4], y[4];
  Parts(a, x);
  Parts(b, y);
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

std::string LibraryVersion(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  std::string name = (ec ? std::filesystem::path(path) : real).filename().string();
  size_t so = name.find(".so.");
  if (so == std::string::npos) return "0.0.0.0";
  std::string version = name.substr(so + 4);
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) return "0.0.0.0";
  return version;
}

}  // namespace merrowtide::install
