/*
 * Creates temporary folders and overrides environment variables, undoing both in destructors;
 * nested overrides of one variable must end in reverse order.
 */
#include "testing/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace merrowtide::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside tmpl itself, so path_ can only be taken afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort: a test's leftovers are not its result
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv can invalidate the pointer; old_ stays empty if the variable was unset.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared first: the overrides need its path, and they are restored before the folder
// goes.
TempRoot::TempRoot()
    : dir_("merrowtide"),
      root_("MERROWTIDE_ROOT", dir_.path()),
      hkcu_("MERROWTIDE_HKCU", dir_.path() + "/HKCU.reg") {}

}  // namespace merrowtide::testing
