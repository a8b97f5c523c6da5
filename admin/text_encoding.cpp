/*
 * Tests whether bytes are well-formed UTF-8 and converts texts between UTF-8 and Windows-1252. One
 * strict decoder serves both the test and the conversion from UTF-8, and one table serves both
 * directions for the bytes 0x80 to 0x9F, where the code page differs from Latin-1.
 */
#include "admin/text_encoding.h"

#include <cstdint>

namespace merrowtide::admin {

namespace {

// 0x80..0x9F of Windows-1252; the rest of the code page is Latin-1.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, so c must be below 0x10000; Latin-1 values and the table's entries
// are. Example: 0x20AC becomes E2 82 AC.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next code point of valid UTF-8 at *i (advanced past it); false at a malformed sequence.
bool NextCodePoint(std::string_view s, size_t* i, uint32_t* c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(*i);
  // The lead byte gives the length; 0 stands for a byte that cannot start a sequence, such as a
  // continuation byte.
  size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || *i + length > s.size()) return false;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  uint32_t value = length == 1 ? b : b & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(*i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: C0 80 decodes to 0, below the least value 0x80 of a two-byte form.
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *i += length;
  *c = value;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  uint32_t c = 0;
  for (size_t i = 0; i < bytes.size();)
    if (!NextCodePoint(bytes, &i, &c)) return false;
  return true;
}

std::string Utf8FromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char b : bytes) AppendUtf8(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b, &out);
  return out;
}

// The result is built apart, so *out is untouched on failure.
bool Windows1252FromUtf8(std::string_view utf8, std::string* out) {
  std::string result;
  result.reserve(utf8.size());
  uint32_t c = 0;
  for (size_t i = 0; i < utf8.size();) {
    if (!NextCodePoint(utf8, &i, &c)) return false;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      result += static_cast<char>(c);
      continue;
    }
    // The index in the table is the offset from 0x80: 0x20AC is found at 0 and becomes byte 0x80.
    size_t k = 0;
    while (k < 32 && kHigh[k] != c) ++k;
    if (k == 32) return false;
    result += static_cast<char>(0x80 + k);
  }
  *out = std::move(result);
  return true;
}

}  // namespace merrowtide::admin
