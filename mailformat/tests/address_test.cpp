// The bare address of a header value.
#include "mailformat/address.h"

#include <gtest/gtest.h>

namespace mail = merrowtide::mail;

TEST(Address, Extract) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The usual forms.
      {"\"Joe Bloggs\" <joe@example.org>", "joe@example.org"},
      {"Joe Bloggs <joe@example.org>", "joe@example.org"},
      {"joe@example.org (Joe Bloggs)", "joe@example.org"},
      {"joe@example.org   ", "joe@example.org"},
      {"joe@example.org", "joe@example.org"},
      {"\"Bob (work)\" <bob@example.com>", "bob@example.com"},
      // Leading blanks stay; only the first quoted text and comment go.
      {"\"Joe\" joe@example.org", " joe@example.org"},
      {"a@b (one) (two)", "a@b  (two)"},
      // A step that would leave nothing is skipped.
      {"<>", "<>"},
      {"\"only quoted\"", "\"only quoted\""},
      {"(only comment)", "(only comment)"},
      {"a> then <b", "a> then <b"},
      {"", ""},
      // Texts of 260 characters or more are not read.
      {std::string(259, 'a'), std::string(259, 'a')},
      {std::string(260, 'a'), ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(mail::ExtractAddress(text), expected);
  }
}
