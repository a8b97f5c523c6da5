// "host:port" as every setting, switch and computer name of the system writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtide::base {

struct HostPortRules {
  // Port used when the text has none; 0 means a port is required.
  uint16_t defaultPort = 0;
  // Port 0 is accepted only where it means "any free port" (an address to listen on).
  bool allowPortZero = false;
};

// Splits "host" or "host:port" (the port after the last colon: decimal, at most 5 digits, at most
// 65535). False for an empty host, a missing required port, a port out of range, or port 0 where
// the rules do not allow it; the outputs are untouched then.
[[nodiscard]] bool ParseHostPort(std::string_view text, const HostPortRules& rules,
                                 std::string* host, uint16_t* port);

}  // namespace merrowtide::base
