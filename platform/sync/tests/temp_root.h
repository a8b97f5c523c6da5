// A private instance root for one test: MERROWTIDE_ROOT points at a fresh temporary folder for
// the life of the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace merrowtide::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mt-root-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    m_path = made ? made : "";
    ::setenv("MERROWTIDE_ROOT", m_path.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("MERROWTIDE_ROOT");
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace merrowtide::testing
