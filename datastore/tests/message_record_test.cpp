// The message record's own side, without a database: its text goes through the mail format
// library (whose tests are in mailformat/tests), what it adds is tested here: the
// field proxy, the body lines the programs add, and the dates its stored form can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "datastore/message.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

// "YYYY-MM-DD hh:mm:ss" UTC.
std::string Utc(const CTime& t) {
  struct tm g = t.GetGmtTm();
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &g);
  return buffer;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(MessageRecord, ParsesEditsAndWritesItsText) {
  CMessageRecord m(nullptr, "To: t\r\nSubject: a\r\n  b\r\nX-A: 1\r\n\r\nbody\r\n");
  EXPECT_EQ(m.m_Message.fields, (std::vector<std::string>{"To: t", "Subject: a b", "X-A: 1"}));
  EXPECT_EQ(m.m_Message.body, "body\r\n");
  EXPECT_EQ(m.GetField("subject"), "a b");
  EXPECT_EQ(m.GetField(nullptr), "");

  m["X-B"] = "first";
  m["X-B"] = std::string("second");
  EXPECT_EQ(std::string(m["x-b"]), "second");
  EXPECT_TRUE(m.DeleteField("x-b"));
  EXPECT_FALSE(m.DeleteField("x-b"));
  EXPECT_FALSE(m.DeleteField(nullptr));
  // A line end inside a value cannot add a field or end the header.
  m.SetField("Subject", "evil\r\nBcc: victim@example.com\n\nbody");
  m.SetField(nullptr, nullptr);
  EXPECT_EQ(m.GetMessage(),
            "Subject: a b\nSubject: evil  Bcc: victim@example.com  body\nTo: t\nX-A: 1\n: \n\nbody\r\n");
  NormalizeLineEnds(m.m_Message.body);
  EXPECT_EQ(m.TotalLines(), 1);
  EXPECT_EQ(m.GetLine(1), "body\n");

  CMessageRecord bodyOnly;
  bodyOnly.m_Message.body = "text";
  EXPECT_EQ(bodyOnly.GetMessage(), "\ntext") << "a message without fields begins with the empty line";
  CMessageRecord none(nullptr, nullptr);
  EXPECT_TRUE(none.m_Message.fields.empty());
  EXPECT_EQ(ExtractEmailAddress(nullptr), "");
  EXPECT_EQ(ExtractEmailAddress("Joe <joe@example.org>"), "joe@example.org");
}

TEST(MessageRecord, DatesTheStoredFormCannotHoldReadAsNow) {
  struct Case {
    const char* value;
    const char* utc;  // nullptr: the current time
  };
  const std::vector<Case> cases = {
      {"Tue, 1 Dec 1998 10:00:00 -0500", "1998-12-01 15:00:00"},
      {"1 Jan 1970 00:00:00 +0000", "1970-01-01 00:00:00"},
      {"31 Dec 2037 23:59:59 +0000", "2037-12-31 23:59:59"},
      {"5 Jan 69 10:20:30 +0000", nullptr},
      {"5 Jan 49 10:20:30 +0000", nullptr},
      {"1 Jan 1970 00:30:00 +0100", nullptr},  // 1969 in UTC
      {"1 Jan 2038 10:00:00 +0000", nullptr},
      {"31 Dec 2037 23:30:00 -0100", nullptr},  // 2038 in UTC
      {"31 Feb 1999 10:00:00 +0000", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CMessageRecord m;
    if (*c.value != '\0') m.SetField("Date", c.value);
    CTime before = CTime::GetCurrentTime();
    CTime got = m.GetDate();
    CTime after = CTime::GetCurrentTime();
    if (c.utc != nullptr) {
      EXPECT_EQ(Utc(got), c.utc);
    } else {
      EXPECT_LE(before.GetTime(), got.GetTime());
      EXPECT_LE(got.GetTime(), after.GetTime());
    }
  }
  // The last Date field is the message's date.
  CMessageRecord twice(nullptr, "Date: 1 Jan 2000 00:00:00 +0000\nDate: 2 Jan 2000 00:00:00 +0000\n\n");
  EXPECT_EQ(Utc(twice.GetDate()), "2000-01-02 00:00:00");

  // The current date written by the record reads back as now.
  CTime before = CTime::GetCurrentTime();
  CMessageRecord now;
  now.SetField("Date", GetCurrentDateString().c_str());
  EXPECT_LE(before.GetTime(), now.GetDate().GetTime());
  EXPECT_LE(now.GetDate().GetTime(), CTime::GetCurrentTime().GetTime());
}

TEST(MessageRecord, AddLineNeverFormatsMessageText) {
  CMessageRecord m;
  m.AddLine("100% off %s %n %d");  // text from a message: appended as it is
  m.AddLine("%d items for %s", 3, "you");
  std::string longFormat(1100, 'x');
  longFormat += " %s";
  m.AddLine(longFormat.c_str(), "ignored");
  EXPECT_EQ(m.m_Message.body, "100% off %s %n %d\n3 items for you\n" + longFormat + "\n");

  CMessageRecord::SetStringLoader([](unsigned id) { return id == 7 ? std::string("Welcome to %s") : std::string(); });
  CMessageRecord n;
  n.AddLine(7u, "chat");
  n.AddLine(8u);
  CMessageRecord::SetStringLoader(nullptr);
  EXPECT_EQ(n.m_Message.body, "Welcome to chat\n\n");
}

// A NUL byte is an ordinary byte of a message: parsed, read, written and edited, nothing after it
// is lost. Each text is read from a string with its length and from a file.
TEST(MessageRecord, NulBytesAreKeptOnEveryPath) {
  using namespace std::string_literals;
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> fields;
    std::string body;
    const char* name;  // a field to read by name, and its value
    std::string value;
  };
  const std::vector<Case> cases = {
      {"in a header value", "Subject: a\0b\nTo: t\n\nbody\n"s, {"Subject: a\0b"s, "To: t"}, "body\n",
       "subject", "a\0b"s},
      {"in a header name", "X-A\0B: v\nTo: t\n\nbody\n"s, {"X-A\0B: v"s, "To: t"}, "body\n", "to", "t"},
      {"at the start of a header line", "To: t\n\0X: v\n\nbody\n"s, {"To: t \0X: v"s}, "body\n", "to",
       "t \0X: v"s},
      {"in the body", "To: t\n\nline\0one\nline two\n"s, {"To: t"}, "line\0one\nline two\n"s, "to", "t"},
      {"at the very end", "To: t\n\nbody\n\0"s, {"To: t"}, "body\n\0"s, "to", "t"},
      {"at the very end of a header", "To: t\0"s, {"To: t\0"s}, "", "to", "t\0"s},
  };
  merrowtide::testing::TempDir folder("merrowtide-nul");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder / "message.eml";
    merrowtide::testing::WriteFile(path, c.text);
    for (const std::string& text : {c.text, merrowtide::testing::ReadFile(path)}) {
      CMessageRecord m(nullptr, std::string_view(text));
      EXPECT_EQ(m.m_Message.fields, c.fields);
      EXPECT_EQ(m.m_Message.body, c.body);
      EXPECT_EQ(m.GetField(c.name), c.value);
      EXPECT_EQ(m.TotalLines(), std::count(c.body.begin(), c.body.end(), '\n'));
      // Written back (fields in the written order) and read again, the message is the same.
      CMessageRecord again(nullptr, std::string_view(m.GetMessage()));
      EXPECT_EQ(Sorted(again.m_Message.fields), Sorted(c.fields));
      EXPECT_EQ(again.m_Message.body, c.body);
    }
  }
  // Values set through the record keep their NUL bytes too.
  CMessageRecord m;
  m["X-Set"] = "a\0b"s;
  m.SetField("X-View", "c\0d"sv);
  EXPECT_EQ(m.GetField("x-set"), "a\0b"s);
  EXPECT_EQ(std::string(m["x-view"]), "c\0d"s);
  EXPECT_EQ(m.GetHeader(), "X-Set: a\0b\nX-View: c\0d\n"s);
  m.m_Message.body = "one\0\ntwo"s;
  EXPECT_EQ(m.GetLine(1), "one\0\n"s);
  EXPECT_EQ(m.GetLine(2), "two");
}
