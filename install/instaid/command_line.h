// Command lines as the installer and the uninstall record carry them ("program arguments"), turned
// into argument vectors and run without a shell.
//
// Splitting: words are separated by blanks (space, tab); a double quote starts or ends a quoted
// part in which blanks are kept; a backslash before a double quote makes it a literal quote;
// every other backslash is literal (Windows paths and Linux paths both pass through).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::install {

std::vector<std::string> SplitCommandLine(const std::string& line);

// The non-empty parts of text between '|' separators (the installer's list separator).
std::vector<std::string> SplitBars(std::string_view text);

// A name with a "/" as it is; else the first executable name in a PATH folder (an empty entry is
// the current folder; no PATH is "/usr/bin:/bin"), "" when there is none.
std::string FindOnPath(const std::string& name);

// Runs argv (argv[0] without a "/" is looked up in PATH, as a command line was), inheriting our
// standard input, output and error. With wait, blocks until it ends and stores its exit status
// (0..255, 128 + signal) in *exitCode; without, the program runs on detached and needs no reaping.
// False (with *error) when it could not be started.
[[nodiscard]] bool RunCommand(const std::vector<std::string>& argv, bool wait, uint32_t* exitCode,
                              std::string* error);

}  // namespace merrowtide::install
