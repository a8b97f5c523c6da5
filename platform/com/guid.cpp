#include "platform/com/guid.h"

#include <cstdio>

namespace merrowtide::com {

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> GuidFromString(std::string_view text) {
  GUID g;
  if (!detail::ParseGuid(text, &g)) return std::nullopt;
  return g;
}

std::string GuidToBytes(const GUID& g) {
  std::string b(16, '\0');
  b[0] = static_cast<char>(g.Data1 >> 24);
  b[1] = static_cast<char>(g.Data1 >> 16);
  b[2] = static_cast<char>(g.Data1 >> 8);
  b[3] = static_cast<char>(g.Data1);
  b[4] = static_cast<char>(g.Data2 >> 8);
  b[5] = static_cast<char>(g.Data2);
  b[6] = static_cast<char>(g.Data3 >> 8);
  b[7] = static_cast<char>(g.Data3);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<char>(g.Data4[i]);
  return b;
}

std::optional<GUID> GuidFromBytes(std::string_view b) {
  if (b.size() != 16) return std::nullopt;
  auto u = [&](int i) { return static_cast<uint8_t>(b[i]); };
  GUID g;
  g.Data1 = (uint32_t(u(0)) << 24) | (uint32_t(u(1)) << 16) | (uint32_t(u(2)) << 8) | u(3);
  g.Data2 = static_cast<uint16_t>((u(4) << 8) | u(5));
  g.Data3 = static_cast<uint16_t>((u(6) << 8) | u(7));
  for (int i = 0; i < 8; ++i) g.Data4[i] = u(8 + i);
  return g;
}

}  // namespace merrowtide::com
