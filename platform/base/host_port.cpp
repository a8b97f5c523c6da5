#include "platform/base/host_port.h"

namespace merrowtide::base {

bool ParseHostPort(std::string_view text, const HostPortRules& rules, std::string* host,
                   uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (text.empty() || rules.defaultPort == 0) return false;
    *host = std::string(text);
    *port = rules.defaultPort;
    return true;
  }
  std::string_view digits = text.substr(colon + 1);
  if (colon == 0 || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  unsigned long value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned long>(c - '0');
  if (value > 65535 || (value == 0 && !rules.allowPortZero)) return false;
  *host = std::string(text.substr(0, colon));
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace merrowtide::base
