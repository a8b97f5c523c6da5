// Line ends and body lines.
#include "mailformat/lines.h"

#include <gtest/gtest.h>

namespace mail = merrowtide::mail;

// Both CR LF and a bare CR become one LF, but a CR at the very end of the text is dropped: "a\r"
// gives "a". "\n\r" counts as two line ends. The byte strings with a NUL carry their length, or
// they would end at it.
TEST(Lines, NormalizeLineEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"},       {"a\r", "a"},      {"a\r\r\nb", "a\n\nb"},
      {"\r\n\r\n", "\n\n"}, {"a\n\rb", "a\n\nb"}, {"\r", ""},        {"", ""},
      {"a\nb\n", "a\nb\n"}, {std::string("\xe9\r\n\x00", 4), std::string("\xe9\n\x00", 3)},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    mail::NormalizeLineEnds(&text);
    EXPECT_EQ(text, out) << testing::PrintToString(in);
  }
}

// The stored form of a message body: only CR LF is a line end.
TEST(Lines, CrLfToLfKeepsABareCr) {
  // One pass only: "a\r\r\nb" becomes "a\r\nb", where the CR that stays now stands before the LF.
  // A second call would remove that one too, so convert a text once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\rb"},         {"a\r", "a\r"},     {"a\r\r\nb", "a\r\nb"},
      {"\r\n\r\n", "\n\n"}, {"a\n\rb", "a\n\rb"}, {"\r", "\r"},       {"", ""},
      {"end \r\n", "end \n"}, {std::string("\xe9\r\n\x00", 4), std::string("\xe9\n\x00", 3)},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    mail::CrLfToLf(&text);
    EXPECT_EQ(text, out) << testing::PrintToString(in);
  }
}

TEST(Lines, CountAndPick) {
  struct Case {
    std::string text;
    int count;
    std::vector<std::string> lines;  // lines 1.. ; the line after the last reads ""
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"abc", 0, {"abc"}},
      {"a\nb\n", 2, {"a\n", "b\n"}},
      {"a\n\nc", 2, {"a\n", "\n", "c"}},
      {"\n", 1, {"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(mail::CountLines(c.text), c.count);
    EXPECT_EQ(mail::LineAt(c.text, 0), "");
    EXPECT_EQ(mail::LineAt(c.text, -1), "");
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(mail::LineAt(c.text, int(i) + 1), c.lines[i]) << i + 1;
    EXPECT_EQ(mail::LineAt(c.text, int(c.lines.size()) + 1), "");
  }
}
