// A private instance root in a fresh temporary folder, made the process's MERROWTIDE_ROOT (and its
// user hive MERROWTIDE_HKCU) for the object's lifetime and removed afterwards. Used by tests and by
// tools that need a scratch instance.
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
    Save("MERROWTIDE_ROOT", &root_);
    Save("MERROWTIDE_HKCU", &hkcu_);
    setenv("MERROWTIDE_ROOT", path_.c_str(), 1);
    setenv("MERROWTIDE_HKCU", (path_ + "/HKCU.reg").c_str(), 1);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    Restore("MERROWTIDE_ROOT", root_);
    Restore("MERROWTIDE_HKCU", hkcu_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  struct Saved {
    bool had = false;
    std::string value;
  };
  static void Save(const char* name, Saved* out) {
    const char* v = std::getenv(name);
    out->had = v != nullptr;
    if (v) out->value = v;
  }
  static void Restore(const char* name, const Saved& saved) {
    if (saved.had) {
      setenv(name, saved.value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::string path_;
  Saved root_, hkcu_;
};

}  // namespace merrowtide
