#include "platform/base/ascii.h"

#include <gtest/gtest.h>

#include <map>

namespace merrowtide::base {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // Latin-1 and UTF-8 bytes pass through unchanged whatever the locale.
  const std::string mixed = "Ab-Z\xc9\xe9\xc3\xa9\x7f@[`{";
  EXPECT_EQ(AsciiLower(mixed), "ab-z\xc9\xe9\xc3\xa9\x7f@[`{");
  EXPECT_EQ(AsciiUpper(mixed), "AB-Z\xc9\xe9\xc3\xa9\x7f@[`{");
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"List", "lIST", 0},          {"", "", 0},
      {"a", "B", -1},               {"b", "A", 1},
      {"abc", "ABCD", -1},          {std::string("a\0b", 3), std::string("A\0C", 3), -1},
      {"\xc9", "\xe9", -1},  // not folded: two different bytes
      {"[", "a", -1},        // '[' sorts before letters once these are folded to lower case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    int r = CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
    EXPECT_EQ(LessNoCase(c.a, c.b), c.sign < 0);
  }
  EXPECT_TRUE(StartsWithNoCase("Subscribe me", "SUBSCRIBE"));
  EXPECT_FALSE(StartsWithNoCase("Sub", "subscribe"));

  std::map<std::string, int, LessNoCaseFn> names{{"Beta", 2}, {"alpha", 1}};
  EXPECT_EQ(names.count("ALPHA"), 1u);
  EXPECT_EQ(names.begin()->first, "alpha");
}

TEST(Ascii, TrimsBlanksAtBothEnds) {
  EXPECT_EQ(TrimBlanks(" \t list name \r\n"), "list name");
  EXPECT_EQ(TrimBlanks(" \t\r\n"), "");
  EXPECT_EQ(TrimBlanks("x"), "x");
  EXPECT_EQ(TrimBlanks("\vx\f"), "\vx\f");  // only space, tab, CR and LF are blanks
}

TEST(Ascii, TrimsOnlyTheNamedBlanksAtTheNamedEnd) {
  struct Case {
    std::string text;
    std::string_view blanks;
    std::string both, leading, trailing;
  };
  const Case cases[] = {
      // A narrower set leaves the other blanks alone, inside and at the ends.
      {" \t a b\r\n", " \t", "a b\r\n", "a b\r\n", " \t a b\r\n"},
      {"\r\n a \t ", " \t", "\r\n a", "\r\n a \t ", "\r\n a"},
      {" \ta\t ", " ", "\ta\t", "\ta\t ", " \ta\t"},
      {"\r a \r\n", " \t\r", "a \r\n", "a \r\n", "\r a \r\n"},
      // A wider set: vertical tab and form feed too.
      {"\v\f x y \f\v", " \t\r\n\v\f", "x y", "x y \f\v", "\v\f x y"},
      // Nothing but blanks, nothing at all, and a zero byte that is no blank.
      {" \t ", " \t", "", "", ""},
      {"", kBlanks, "", "", ""},
      {std::string(" \0 ", 3), kBlanks, std::string("\0", 1), std::string("\0 ", 2), std::string(" \0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " less " + ::testing::PrintToString(std::string(c.blanks)));
    EXPECT_EQ(TrimBlanks(c.text, c.blanks), c.both);
    EXPECT_EQ(TrimLeadingBlanks(c.text, c.blanks), c.leading);
    EXPECT_EQ(TrimTrailingBlanks(c.text, c.blanks), c.trailing);
  }
  EXPECT_EQ(TrimLeadingBlanks(" \r\nx\n"), "x\n");
  EXPECT_EQ(TrimTrailingBlanks(" x\t\r\n"), " x");
}

}  // namespace
}  // namespace merrowtide::base
