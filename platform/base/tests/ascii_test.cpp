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

}  // namespace
}  // namespace merrowtide::base
