// ASCII-only case folding and trimming. Texts are 8-bit byte strings in this system: bytes above
// 0x7f are never folded, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace merrowtide::base {

constexpr char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char AsciiUpperChar(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Orders as if both texts were folded to lower case (byte order otherwise).
bool LessNoCase(std::string_view a, std::string_view b);
// Negative, zero or positive, as strcasecmp, but ASCII-only and safe with embedded zero bytes.
int CompareNoCase(std::string_view a, std::string_view b);

// Blanks are space, tab, CR and LF unless the caller names its own set: each caller keeps the set
// its format has always trimmed (a line's end may matter to one and not to another).
inline constexpr std::string_view kBlanks = " \t\r\n";
std::string TrimBlanks(std::string_view text, std::string_view blanks = kBlanks);
std::string TrimLeadingBlanks(std::string_view text, std::string_view blanks = kBlanks);
std::string TrimTrailingBlanks(std::string_view text, std::string_view blanks = kBlanks);

struct LessNoCaseFn {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return LessNoCase(a, b); }
};

}  // namespace merrowtide::base
