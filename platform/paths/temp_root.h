// A private instance root in a fresh temporary folder, made the process's MERROWTIDE_ROOT for the
// object's lifetime and removed afterwards. Used by tests and by tools that need a scratch instance.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace merrowtide {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "merrowtide-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    const char* old = std::getenv("MERROWTIDE_ROOT");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("MERROWTIDE_ROOT", path_.c_str(), 1);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    if (hadOld_) {
      setenv("MERROWTIDE_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("MERROWTIDE_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace merrowtide
