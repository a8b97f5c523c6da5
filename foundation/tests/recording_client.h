// A mail client whose reports are kept for the test to read, as the list server's logging
// subclasses would write them to the log.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/runtime/log.h"

template <typename Client>
class Recording : public Client {
 public:
  using Client::Client;
  void Log(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    lines.push_back(FormatV(format, args));
    va_end(args);
  }
  bool Logged(const std::string& needle) const {
    for (const std::string& line : lines)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};
