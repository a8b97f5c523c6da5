// Watching files from a test: how often a file is opened, by this process or any other, as the
// kernel's file events of its folder report it; and waiting until a file has stayed unchanged.
#pragma once

#include <string>

#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

// Counts the opens of the file named `name` in `folder` from construction on.
class FileOpens {
 public:
  FileOpens(const std::string& folder, std::string name);
  bool ok() const { return fd_.valid() && watch_ >= 0; }
  // The opens reported so far.
  int Count();

 private:
  std::string name_;
  base::UniqueFd fd_;
  int watch_ = -1;
  int opens_ = 0;
};

// Waits until path was last changed (written, renamed or its mode or times set) more than
// `seconds` ago by the system clock.
void WaitUnchangedFor(const std::string& path, int seconds);

}  // namespace merrowtide::testing
