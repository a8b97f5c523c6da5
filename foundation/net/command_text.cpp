#include "foundation/net/command_text.h"

namespace {
// Room the longest command adds around its argument ("RCPT TO:<" ... ">\r\n", with margin).
constexpr size_t kCommandOverhead = 16;
}  // namespace

bool FitsCommandLine(std::string_view value, size_t maxCommand) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         value.size() + kCommandOverhead <= maxCommand;
}

std::string ForTranscript(const char* command) {
  std::string text = command;
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}
