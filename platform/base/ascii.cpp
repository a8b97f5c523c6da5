/*
 * Folds, compares and trims byte strings without consulting the locale. CompareNoCase carries the
 * equality, prefix and ordering tests, so they all agree on which texts match.
 */
#include "platform/base/ascii.h"

namespace merrowtide::base {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpperChar(c);
  return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes above 0x7f sort after ASCII even where char is signed.
    unsigned char x = static_cast<unsigned char>(AsciiLowerChar(a[i]));
    unsigned char y = static_cast<unsigned char>(AsciiLowerChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first: "ab" comes before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool LessNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) < 0; }

std::string TrimBlanks(std::string_view text, std::string_view blanks) {
  return TrimTrailingBlanks(TrimLeadingBlanks(text, blanks), blanks);
}

std::string TrimLeadingBlanks(std::string_view text, std::string_view blanks) {
  // Finds nothing when the text is empty or all blanks, which gives an empty string.
  size_t b = text.find_first_not_of(blanks);
  return b == std::string_view::npos ? std::string() : std::string(text.substr(b));
}

std::string TrimTrailingBlanks(std::string_view text, std::string_view blanks) {
  // The index of the last character kept, hence e + 1 as length: "ab \n" gives 1 and keeps two.
  size_t e = text.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string() : std::string(text.substr(0, e + 1));
}

}  // namespace merrowtide::base
