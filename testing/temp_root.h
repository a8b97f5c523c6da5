// Test support: folders and environment that a test owns for its lifetime.
//   TempDir     a fresh folder under $TMPDIR (or /tmp), removed with everything in it.
//   TempRoot    a private instance root: a TempDir made the process's MERROWTIDE_ROOT (and its user
//               hive MERROWTIDE_HKCU) for the object's lifetime.
//   ScopedEnv   one environment variable set (or unset) for the object's lifetime, then restored.
#pragma once

#include <optional>
#include <string>

namespace merrowtide::testing {

class TempDir {
 public:
  // prefix: the start of the folder's name.
  explicit TempDir(const std::string& prefix = "merrowtide");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  // value nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempRoot {
 public:
  TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  ScopedEnv root_;
  ScopedEnv hkcu_;
};

}  // namespace merrowtide::testing
