// Header fields: splitting a message, field access by name, folding and the written order.
#include "mailformat/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace mail = merrowtide::mail;

namespace {

// Splits at LF only: getline drops the LF, a final LF adds no empty last line, and a CR would stay
// in its line.
std::vector<std::string> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Takes its argument by value, so the caller's list keeps its order. The read-back tests need it
// because WriteHeader moves the known fields to the front; comparing sorted lists checks that no
// field is lost, added or changed, and leaves the order to WrittenOrder.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Header, SplitsFieldsAndBody) {
  struct Case {
    const char* name;
    std::string input;
    // The fields as the parser hands them over: continuations joined, trailing blanks and the line
    // end gone.
    std::vector<std::string> fields;
    std::string body;
  };
  // Two rules meet on lines such as "\xe9t\xe9". Below a field, a line that starts with a blank,
  // an 8-bit byte or DEL continues that field if it holds a colon, so "A: 1" and "\xe9t\xe9: x"
  // become one field; without a colon the 8-bit line starts the body and is kept there. An empty
  // or blank-only line ends the header and belongs to neither side.
  const std::vector<Case> cases = {
      // Where the header ends.
      {"empty line ends the header", "A: 1\n\nB: 2\n", {"A: 1"}, "B: 2\n"},
      {"blank-only line ends the header", "A: 1\n   \nB: 2\n", {"A: 1"}, "B: 2\n"},
      {"line without colon starts the body", "A: 1\nplain text\nB: 2\n", {"A: 1"}, "plain text\nB: 2\n"},
      {"first line without colon is body", "No colon here\nSubject: x\n\nbody", {}, "No colon here\nSubject: x\n\nbody"},
      {"8-bit line without colon starts the body", "A: 1\n\xe9t\xe9\n\n", {"A: 1"}, "\xe9t\xe9\n\n"},
      {"no header at all", "\nonly a body\n", {}, "only a body\n"},
      {"header without body", "A: 1\nB: 2", {"A: 1", "B: 2"}, ""},
      {"empty text", "", {}, ""},
      // Line ends.
      {"CR LF reads as LF, body keeps CRs", "Subject: a\r\n  b\r\nFrom: x\r\n\r\nbody\r\n", {"Subject: a b", "From: x"},
       "body\r\n"},
      {"bare CR is not a line end", "A: 1\rB: 2\r\rbody", {"A: 1\rB: 2\r\rbody"}, ""},
      {"trailing blanks of a field dropped", "A: 1 \t\nB:\x0b\n\n", {"A: 1", "B:"}, ""},
      // Continuations.
      {"continuation joined by one blank", "Subject: a\n  b\nFrom: x\n\nbody\n", {"Subject: a b", "From: x"}, "body\n"},
      {"several continuations in order", "A: 1\n 2\n\t3\n    4\nB: 5\n", {"A: 1 2 3 4", "B: 5"}, ""},
      {"continuation above the first field dropped", " lead\nA: 1\n\nx", {"A: 1"}, "x"},
      {"8-bit and tab continuations", "A: 1\n\xe9t\xe9: x\n\t2\n\n", {"A: 1 \xe9t\xe9: x 2"}, ""},
      {"DEL starts a continuation", "A: 1\n\x7f: x\n\n", {"A: 1 \x7f: x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::MailMessage m = mail::ParseMessage(c.input);
    EXPECT_EQ(m.fields, c.fields);
    EXPECT_EQ(m.body, c.body);
  }
}

TEST(Header, LongLineAndManyLines) {
  // A header line of 10,000 characters, and a header of 20,000 continuation lines: parsed whole
  // (the second in linear time; putting each line in front would take minutes).
  std::string longValue(10000, 'x');
  mail::MailMessage a = mail::ParseMessage("Subject: " + longValue + "\n\nbody");
  // Asserted, not expected, since a count other than one would make the lookups below meaningless.
  ASSERT_EQ(a.fields.size(), 1u);
  EXPECT_EQ(mail::FieldValue(a.fields, "subject"), longValue);
  EXPECT_EQ(a.body, "body");

  std::string many = "X-Many: start\n";
  // Each line adds two characters to the field: the joining blank and the "w". The 13 characters
  // of "X-Many: start" thus grow to 13 + 40000 = 40013.
  for (int i = 0; i < 20000; ++i) many += " w\n";
  mail::MailMessage b = mail::ParseMessage(many + "\nbody");
  ASSERT_EQ(b.fields.size(), 1u);
  EXPECT_EQ(b.fields[0].size(), std::string("X-Many: start").size() + 20000 * 2);
}

TEST(Header, FieldAccessByName) {
  // The fields come from the parser, so the lookups run on the form that callers get: "X-Blank: \t
  // v" still holds its inner blanks, and it is FieldValue that skips them.
  const std::vector<std::string> fields =
      mail::ParseMessage("Subject:Hi\nTo:<a@b.example>\nX-A: one\nX-a: two\nX-Blank: \t v\n\n").fields;
  struct Case {
    const char* name;
    const char* value;
  };
  // A missing field and a name that can match nothing both read as an empty string, so a caller
  // can't tell a missing field from an empty one by the value alone.
  const Case cases[] = {
      {"Subject", "Hi"},  // a value without a blank after the colon keeps its first character
      {"to", "<a@b.example>"},
      {"X-A", "two"},  // the last field of a name wins
      {"X-BLANK", "v"},
      {"X-Missing", ""},
      {"X", ""},  // names are compared whole
      {"X-A:", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail::FieldValue(fields, c.name), c.value);
  }
  // A field without a colon ends the search from the bottom.
  EXPECT_EQ(mail::FieldValue({"A: 1", "nocolon"}, "A"), "");
  // The search runs from the last field up, so here "A: 1" is met before the field without a
  // colon. In the check above the order is reversed and the search stops before it gets to "A: 1".
  EXPECT_EQ(mail::FieldValue({"nocolon", "A: 1"}, "A"), "1");

  std::vector<std::string> edited = fields;
  // Removes both "X-A" and "X-a", as names match in any case, and returns how many went.
  // FieldValue, by contrast, picks just the last of them.
  EXPECT_EQ(mail::DeleteFields(&edited, "x-a"), 2u);
  // The fields that stay keep their order and their exact text, blanks after the colon included.
  EXPECT_EQ(edited, (std::vector<std::string>{"Subject:Hi", "To:<a@b.example>", "X-Blank: \t v"}));
  EXPECT_EQ(mail::DeleteFields(&edited, "x-a"), 0u);
  EXPECT_EQ(mail::DeleteFields(&edited, "X"), 0u) << "names are compared whole";
}

TEST(Header, MadeFieldCannotAddLines) {
  std::vector<std::string> fields = {mail::MakeField("Subject", "evil\r\nBcc: victim@example.com\n\nbody"),
                                     mail::MakeField("To", "a@example.org")};
  // CR and LF each turn into one blank, so "\r\n" leaves two blanks and so does "\n\n". The text
  // after them stays visible in the value but can no longer begin a line of its own.
  EXPECT_EQ(fields[0], "Subject: evil  Bcc: victim@example.com  body");
  // WriteHeader ends each field with a line end but writes no empty line after the last one; the
  // "\n" here supplies it.
  mail::MailMessage again = mail::ParseMessage(mail::WriteHeader(fields) + "\nreal body\n");
  EXPECT_EQ(mail::FieldValue(again.fields, "Bcc"), "");
  EXPECT_EQ(mail::FieldValue(again.fields, "To"), "a@example.org");
  EXPECT_EQ(again.body, "real body\n");
}

TEST(Header, Folding) {
  // "X-A: " is 5 characters, and 60 more make 65, the longest field here that must stay whole.
  std::string at65 = "X-A: " + std::string(60, 'a');
  ASSERT_EQ(at65.size(), 65u);
  // Starts at 8 characters and grows by 5 until it has 203 (8 + 39 * 5), enough for at least two
  // folds.
  std::string words = "Subject:";
  while (words.size() < 200) words += " word";
  // In this field and the next two, the only blank beyond the first 65 characters lies inside the
  // quotes or brackets. The blank after the field name comes too early to be a fold point.
  std::string quoted = "To: \"" + std::string(70, 'q') + " " + std::string(10, 'q') + "\"";
  std::string bracketed = "Received: (" + std::string(70, 'c') + " " + std::string(10, 'c') + ")";
  std::string angled = "From: <" + std::string(70, 'a') + " " + std::string(10, 'a') + ">";
  std::string noBlank = "X-Long: " + std::string(150, 'z');

  EXPECT_EQ(mail::FoldField(at65), at65 + "\n") << "65 characters stay on one line";
  EXPECT_EQ(mail::FoldField(quoted), quoted + "\n") << "no fold inside quotes";
  EXPECT_EQ(mail::FoldField(bracketed), bracketed + "\n") << "no fold inside brackets";
  EXPECT_EQ(mail::FoldField(angled), angled + "\n") << "no fold inside angle brackets";
  EXPECT_EQ(mail::FoldField(noBlank), noBlank + "\n") << "no blank, no fold";

  // A long field of words: every written line but the last is longer than 65 characters, the
  // continuation lines begin with a tab, and the lines read back into the field.
  std::vector<std::string> folded = Lines(mail::FoldField(words));
  // At least a first, a middle and a last line are needed; with a single line the loop below would
  // check nothing.
  ASSERT_GE(folded.size(), 3u);
  for (size_t i = 0; i < folded.size(); ++i) {
    SCOPED_TRACE(folded[i]);
    if (i > 0) {
      // The leading tab is what makes the parser take the line as a continuation.
      EXPECT_EQ(folded[i][0], '\t');
    }
    // The last line is exempt because it holds whatever is left over.
    if (i + 1 < folded.size()) {
      EXPECT_GT(folded[i].size(), 65u);
    }
  }
  // Holds only if a fold takes the place of the blank: the parser joins lines with one blank, so a
  // blank left beside the fold would come back doubled or be lost.
  EXPECT_EQ(mail::ParseMessage(mail::FoldField(words) + "\n").fields, std::vector<std::string>{words});

  // The whole header reads back into the same fields.
  const std::vector<std::string> fields = {at65, words, quoted, bracketed, angled, noBlank};
  // Sorted, because writing puts Received, From, Subject and To ahead of X-A and X-Long.
  EXPECT_EQ(Sorted(mail::ParseMessage(mail::WriteHeader(fields) + "\n").fields), Sorted(fields));
}

TEST(Header, WrittenOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::string header;
  };
  // The known order is Return-Path, Received, Date, From, Subject, Sender, To, Cc; other fields
  // follow in the order they came. Names are matched in any case but written as spelled, as "from"
  // and "SUBJECT" show.
  const std::vector<Case> cases = {
      {"known fields first, in their order", "To: t\nReceived: r\nDate: d\nX-A: x\nFrom: f\n\n",
       "Received: r\nDate: d\nFrom: f\nTo: t\nX-A: x\n"},
      {"all eight, names in any case", "CC: c\nto: t\nSender: s\nSUBJECT: u\nfrom: f\nDate: d\nReceived: r\nReturn-Path: p\n\n",
       "Return-Path: p\nReceived: r\nDate: d\nfrom: f\nSUBJECT: u\nSender: s\nto: t\nCC: c\n"},
      {"repeated fields keep their order", "Received: 2\nX-B: b\nReceived: 1\nX-A: a\n\n",
       "Received: 2\nReceived: 1\nX-B: b\nX-A: a\n"},
      {"no fields", "\nbody", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail::WriteHeader(mail::ParseMessage(c.input).fields), c.header);
  }
}

// A message built field by field and line by line reads back as it was built, whatever its
// values hold: a line end in a value stays inside its field.
TEST(Header, BuiltMessageReadsBackAsBuilt) {
  mail::MailMessage built;
  built.AddField("Subject", "first");
  built.AddField("X-Note", "two\r\nBcc: stranger@elsewhere.example");
  built.AddField("subject", "second");
  built.AddField("X-Gone", "a");
  built.AddField("X-GONE", "b");
  // Matches in any case and removes both fields, so the second call finds none.
  EXPECT_EQ(built.DeleteField("x-gone"), 2u);
  EXPECT_EQ(built.DeleteField("X-Gone"), 0u);
  built.AddLine("Hello,");
  // An empty line inside the body must not be taken for the end of the header; only the first one
  // in the text is.
  built.AddLine("");
  // The length is given because a plain literal would end at the NUL; 12 counts the NUL itself.
  built.AddLine(std::string("a NUL \0 byte", 12));

  const mail::MailMessage read = mail::ParseMessage(built.Text());
  EXPECT_EQ(Sorted(read.fields), Sorted(built.fields));
  EXPECT_EQ(read.body, built.body);
  // Both Subject fields survive, and repeated fields keep their order when written, so the later
  // one still wins.
  EXPECT_EQ(read.Field("SUBJECT"), "second");
  EXPECT_EQ(read.Field("Bcc"), "");
  // The CR and the LF were each replaced by a blank when the field was added.
  EXPECT_EQ(read.Field("X-Note"), "two  Bcc: stranger@elsewhere.example");
  EXPECT_EQ(built.Text(), built.Header() + "\n" + built.body);
}
