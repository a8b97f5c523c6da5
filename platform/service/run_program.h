// Runs a helper program (systemctl) without a shell: an absolute path and an argument vector, no
// PATH lookup, stdin from /dev/null.
#pragma once

#include <string>
#include <vector>

namespace merrowtide::service {

struct ProgramResult {
  bool started = false;  // false: the program could not be run at all (see error)
  int exitCode = -1;     // 0..255, or 128 + signal when it was killed
  std::string output;    // stdout and stderr together
  std::string error;
};

ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace merrowtide::service
