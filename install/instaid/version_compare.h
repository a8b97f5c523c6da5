// Four-part version numbers ("2.0.3002.0") as the ADO probe compares them.
#pragma once

#include <string>

namespace merrowtide::install {

// Compares two versions part by part as decimal numbers (dots separate, missing parts are 0):
// negative, zero or positive.
int CompareVersions(const std::string& a, const std::string& b);

// The version of a library file: the numbers after ".so." in the name it resolves to
// ("libmsado.so.2.0.3002.0" -> "2.0.3002.0"), the file's version information on this system;
// "0.0.0.0" when it has none.
std::string LibraryVersion(const std::string& path);

}  // namespace merrowtide::install
