// The message parser and writer: fields, folding, header order, dates, addresses, line ends, and
// a cross-check against Python's email package on a corpus of real-world-shaped messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "datastore/message.h"
#include "datastore/tests/support/testenv.h"

namespace {

// The input is handed to the parser as a C string, so a case cannot contain a zero byte: the text
// would end there.
struct ParseCase {
  const char* name;
  std::string input;
  std::vector<std::string> fields;
  std::string body;
};

// Takes two hex digits at a time, so "4a6f" becomes "Jo". An empty string gives an empty result,
// and a single digit left over at the end is ignored.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Opened in binary so that CRs and 8-bit bytes arrive unchanged. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A field's name and its value as the store reads values: after the colon and its blanks.
std::pair<std::string, std::string> Split(const std::string& field) {
  // For "Subject: a b" the colon is at 7 and the value starts at 9, giving "Subject" and "a b".
  // Blanks at the end of the value are kept.
  size_t colon = field.find(':');
  size_t v = colon + 1;
  while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) ++v;
  return {field.substr(0, colon), field.substr(v)};
}

// A moment as "YYYY-MM-DD hh:mm:ss" UTC.
std::string Utc(const CTime& t) {
  struct tm g = t.GetGmtTm();
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &g);
  return buffer;
}

// GetDate answers an unreadable date with the current time instead of an error, so callers that
// expect a failure have to compare the result with the clock.
CTime DateOf(const std::string& value) {
  CMessageRecord m;
  m.SetField("Date", value.c_str());
  return m.GetDate();
}

}  // namespace

TEST(MessageParse, FieldsAndBody) {
  // Two ways to end the header differ in what the body gets. A line of blanks is a separator and
  // is dropped, so the body after it starts with "B: 2". A line without a colon belongs to the
  // body and stays its first line. CRs are removed from header line ends but kept in the body.
  const std::vector<ParseCase> cases = {
      {"continuation joined by one blank", "Subject: a\n  b\nFrom: x\n\nbody\n", {"Subject: a b", "From: x"}, "body\n"},
      {"first line without colon is body", "No colon here\nSubject: x\n\nbody", {}, "No colon here\nSubject: x\n\nbody"},
      {"CR LF reads as LF, body keeps CRs", "Subject: a\r\n  b\r\nFrom: x\r\n\r\nbody\r\n", {"Subject: a b", "From: x"},
       "body\r\n"},
      {"no header at all", "\nonly a body\n", {}, "only a body\n"},
      {"header without body", "A: 1\nB: 2", {"A: 1", "B: 2"}, ""},
      {"continuation above the first field dropped", " lead\nA: 1\n\nx", {"A: 1"}, "x"},
      {"8-bit and tab continuations", "A: 1\n\xe9t\xe9: x\n\t2\n\n", {"A: 1 \xe9t\xe9: x 2"}, ""},
      {"8-bit line without colon starts the body", "A: 1\n\xe9t\xe9\n\n", {"A: 1"}, "\xe9t\xe9\n\n"},
      {"blank-only line ends the header", "A: 1\n   \nB: 2\n", {"A: 1"}, "B: 2\n"},
      {"bare CR is not a line end", "A: 1\rB: 2\r\rbody", {"A: 1\rB: 2\r\rbody"}, ""},
      {"body line without colon ends header", "A: 1\nplain text\nB: 2\n", {"A: 1"}, "plain text\nB: 2\n"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing needs no database, so the record is made with a null one.
    CMessageRecord m(nullptr, c.input.c_str());
    EXPECT_EQ(m.m_Fields, c.fields);
    EXPECT_EQ(m.m_Body, c.body);
  }
}

TEST(MessageParse, LongHeaderLineAndManyLines) {
  // A header line of 10,000 characters, and a header of 20,000 continuation lines: parsed whole
  // and in linear time (the second would take minutes if each line were put in front).
  std::string longValue(10000, 'x');
  CMessageRecord a(nullptr, ("Subject: " + longValue + "\n\nbody").c_str());
  ASSERT_EQ(a.m_Fields.size(), 1u);
  EXPECT_EQ(a.GetField("subject"), longValue);
  EXPECT_EQ(a.m_Body, "body");

  std::string many = "X-Many: start\n";
  for (int i = 0; i < 20000; ++i) many += " w\n";
  CMessageRecord b(nullptr, (many + "\nbody").c_str());
  ASSERT_EQ(b.m_Fields.size(), 1u);
  // Each continuation line " w" adds one blank and one letter, so the field is 13 + 20000 * 2 =
  // 40013 characters long.
  EXPECT_EQ(b.m_Fields[0].size(), std::string("X-Many: start").size() + 20000 * 2);
}

TEST(MessageParse, FieldAccess) {
  CMessageRecord m(nullptr, "Subject:Hi\nTo:<a@b.example>\nX-A: one\nX-a: two\n\n");
  // A value written without a blank after the colon keeps its first character.
  EXPECT_EQ(m.GetField("Subject"), "Hi");
  EXPECT_EQ(m.GetField("to"), "<a@b.example>");
  EXPECT_EQ(m.GetField("X-A"), "two") << "the last field of a name wins";
  EXPECT_EQ(m.GetField("X-Missing"), "");
  EXPECT_EQ(m.GetField("X"), "") << "names are compared whole";

  m.SetField("X-B", "first");
  m["X-B"] = "second";
  EXPECT_EQ(std::string(m["x-b"]), "second");
  // One call leaves nothing of X-B, neither the first value nor the one assigned after it. A
  // second call finds no such field and returns false.
  EXPECT_TRUE(m.DeleteField("x-b"));
  EXPECT_EQ(m.GetField("X-B"), "");
  EXPECT_FALSE(m.DeleteField("x-b"));

  // A line end inside a value cannot add a field or end the header.
  m.SetField("Subject", "evil\r\nBcc: victim@example.com\n\nbody");
  // The message is written out and parsed again, because an added field or an early end of the
  // header would show only in the written text.
  CMessageRecord again(nullptr, m.GetMessage().c_str());
  EXPECT_EQ(again.GetField("Bcc"), "");
  // CR and LF each become one blank, so every pair of them leaves two blanks in the value.
  EXPECT_EQ(again.GetField("Subject"), "evil  Bcc: victim@example.com  body");

  // A field without a colon ends the scan from the bottom.
  CMessageRecord n;
  n.SetField("A", "1");
  n.m_Fields.push_back("nocolon");
  // Fields are searched from the last one upwards, which is also why the last field of a name
  // wins. "nocolon" stands below A, so the search stops before reaching it.
  EXPECT_EQ(n.GetField("A"), "");
}

TEST(MessageParse, Folding) {
  std::string at65 = "X-A: " + std::string(60, 'a');
  ASSERT_EQ(at65.size(), 65u);
  // The loop below ends at 8 + 39 * 5 = 203 characters, long enough to need more than one fold.
  std::string words = "Subject:";
  while (words.size() < 200) words += " word";
  // The field has 87 characters, and its only blank beyond column 65 lies inside the quotes. The
  // bracketed field below is built the same way, with 93 characters.
  std::string quoted = "To: \"" + std::string(70, 'q') + " " + std::string(10, 'q') + "\"";
  std::string bracketed = "Received: (" + std::string(70, 'c') + " " + std::string(10, 'c') + ")";
  // The one blank, after the colon, comes far too early for a fold, so the 158 characters have to
  // stay on one line.
  std::string noBlank = "X-Long: " + std::string(150, 'z');

  CMessageRecord m;
  for (const std::string& f : {at65, words, quoted, bracketed, noBlank}) m.m_Fields.push_back(f);
  std::string header = m.GetHeader();

  // Every written line but the last of a field is longer than 65 characters, continuation lines
  // begin with a tab, and no line was broken inside quotes or brackets.
  std::istringstream lines(header);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  EXPECT_NE(std::find(all.begin(), all.end(), at65), all.end()) << "65 characters stay on one line";
  EXPECT_NE(std::find(all.begin(), all.end(), quoted), all.end()) << "no fold inside quotes";
  EXPECT_NE(std::find(all.begin(), all.end(), bracketed), all.end()) << "no fold inside brackets";
  EXPECT_NE(std::find(all.begin(), all.end(), noBlank), all.end()) << "no blank, no fold";
  size_t continuations = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // A line is continued when the next one begins with a tab. Only such lines must be longer than
    // 65; the last line of a field may have any length.
    bool continued = i + 1 < all.size() && all[i + 1][0] == '\t';
    if (continued) {
      EXPECT_GT(all[i].size(), 65u) << all[i];
    }
    if (all[i][0] == '\t') ++continuations;
  }
  EXPECT_GE(continuations, 2u) << "a long field of words is folded";

  // What is written reads back into the same fields.
  CMessageRecord back(nullptr, (header + "\n").c_str());
  std::vector<std::string> expected = {words, quoted, bracketed, at65, noBlank};  // written order
  // GetHeader puts the fields in an order of its own, so both sides are sorted and only their
  // contents are compared.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got = back.m_Fields;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST(MessageParse, HeaderOrder) {
  CMessageRecord m(nullptr, "To: t\nReceived: r\nDate: d\nX-A: x\nFrom: f\n\nbody\n");
  // Received, Date, From and To are written in this order wherever they stood in the input, and
  // X-A follows them.
  EXPECT_EQ(m.GetHeader(), "Received: r\nDate: d\nFrom: f\nTo: t\nX-A: x\n");
  EXPECT_EQ(m.GetMessage(), "Received: r\nDate: d\nFrom: f\nTo: t\nX-A: x\n\nbody\n");
  CMessageRecord bodyOnly;
  bodyOnly.m_Body = "text";
  // Without that line, a body whose first line looks like "A: 1" would be read back as a header
  // field.
  EXPECT_EQ(bodyOnly.GetMessage(), "\ntext") << "a message without fields begins with the empty line";
}

TEST(MessageParse, Dates) {
  struct Case {
    const char* value;
    const char* utc;  // nullptr: unreadable, the current time
  };
  // Offsets are taken off to get UTC: 10:00 -0500 is 15:00, and 10:00 +0130 is 08:30. Of the
  // single letters, A adds one hour, M adds twelve and Y takes twelve away, which lands on the day
  // before. Years 37 and 70 mean 2037 and 1970, while 00, 49, 69 and 2038 are refused. A second of
  // 60 rolls over into the next day, but 31 Feb is refused and not moved into March.
  const std::vector<Case> cases = {
      {"Tue, 1 Dec 1998 10:00:00 -0500", "1998-12-01 15:00:00"},
      {"1 Dec 1998 10:00:00 -0500", "1998-12-01 15:00:00"},
      {"Tue,  1 dec 1998 10:00:00 +0130", "1998-12-01 08:30:00"},
      {"Mon, 05 Jan 1998 10:20:30 GMT", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 UT", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 UTC", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 EST", "1998-01-05 15:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 pdt", "1998-01-05 17:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 A", "1998-01-05 11:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 M", "1998-01-05 22:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 Y", "1998-01-04 22:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 Z", "1998-01-05 10:20:30"},
      {"5 Jan 37 10:20:30 +0000", "2037-01-05 10:20:30"},
      {"5 Jan 70 10:20:30 +0000", "1970-01-05 10:20:30"},
      {"5 Jan 69 10:20:30 +0000", nullptr},
      {"5 Jan 49 10:20:30 +0000", nullptr},
      {"29 Feb 2024 23:59:60 +0000", "2024-03-01 00:00:00"},
      {"Tue, 1 Dec 1998 10:00 -0500", nullptr},
      {"Tue, 1 December 1998 10:00:00 -0500", nullptr},
      {"31 Feb 1999 10:00:00 +0000", nullptr},
      {"1 Jan 00 10:00:00 +0000", nullptr},
      {"1 Jan 2038 10:00:00 +0000", nullptr},
      {"32 Jan 1999 10:00:00 +0000", nullptr},
      {"", nullptr},
      {"garbage", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CTime before = CTime::GetCurrentTime();
    CTime got = DateOf(c.value);
    CTime after = CTime::GetCurrentTime();
    if (c.utc != nullptr) {
      EXPECT_EQ(Utc(got), c.utc);
    } else {
      // An unreadable date must give the current time, so the result has to lie between the clock
      // readings taken before and after the call.
      EXPECT_LE(before.GetTime(), got.GetTime());
      EXPECT_LE(got.GetTime(), after.GetTime());
    }
  }
}

TEST(MessageParse, DatesAgreeWithPython) {
  // The RFC 822 forms Python's parser reads the same way (named zones other than the military
  // letters, numeric zones).
  const std::vector<std::string> values = {"Tue, 1 Dec 1998 10:00:00 -0500", "Wed, 01 Feb 2023 17:00:00 GMT",
                                           "6 Feb 2023 08:30:00 +0100",      "Fri, 10 Mar 2023 22:15:30 -0000",
                                           "Thu, 2 Mar 2023 11:00:00 PST",   "Sun, 31 Dec 2000 23:59:59 +1345"};
  // Prints one number of seconds for each argument, in the order of the arguments, so the loop
  // below can read the output in step with the values.
  std::string script =
      "import sys, email.utils as u\n"
      "for v in sys.argv[1:]: print(u.mktime_tz(u.parsedate_tz(v)))\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), values.begin(), values.end());
  std::string out;
  ASSERT_EQ(merrowtide::testenv::Run(argv, &out), 0) << out;
  std::istringstream lines(out);
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    long long expected = 0;
    // Stops the test if Python printed fewer numbers than there are dates, instead of comparing
    // against a stale or zero value.
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(DateOf(v).GetTime(), expected);
  }
}

TEST(MessageParse, CurrentDateIsEnglishRfc822) {
  // Day and month names stay English whatever the locale (when another one is installed).
  const char* previous = setlocale(LC_TIME, nullptr);
  // The text is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  std::string saved = previous != nullptr ? previous : "C";
  for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"}) {
    // A locale that is not installed is skipped. "C" is part of every C library, so the checks run
    // at least once.
    if (setlocale(LC_TIME, locale) == nullptr) continue;
    SCOPED_TRACE(locale);
    CTime before = CTime::GetCurrentTime();
    std::string date = GetCurrentDateString();
    // "Ddd, dd Mmm yyyy hh:mm:ss GMT"
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_NE(days.find(date.substr(0, 3)), std::string::npos) << date;
    EXPECT_NE(months.find(date.substr(8, 3)), std::string::npos) << date;
    // A 0 stands for any digit and an underscore for a letter of the day or month name, checked
    // above. Every other character must match exactly.
    const std::string shape = "___, 00 ___ 0000 00:00:00 GMT";
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == '0') {
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(date[i]))) << date;
      } else if (shape[i] != '_') {
        EXPECT_EQ(date[i], shape[i]) << date;
      }
    }
    // The parser reads back what the writer made, which also checks the value of the date and not
    // just its form.
    int64_t back = DateOf(date).GetTime();
    EXPECT_LE(before.GetTime(), back);
    EXPECT_LE(back, CTime::GetCurrentTime().GetTime());
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  setlocale(LC_TIME, saved.c_str());
}

TEST(MessageParse, Addresses) {
  // An address in angle brackets wins, and otherwise a quoted name or a comment in brackets is
  // taken off. The blank after a quoted name stays in the result. Text in which no address can be
  // told apart, such as "<>" or a lone quoted name, comes back unchanged. 259 characters are still
  // accepted, while 260 give an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"Joe Bloggs\" <joe@example.org>", "joe@example.org"},
      {"Joe Bloggs <joe@example.org>", "joe@example.org"},
      {"\"Joe\" joe@example.org", " joe@example.org"},
      {"joe@example.org (Joe Bloggs)", "joe@example.org"},
      {"joe@example.org   ", "joe@example.org"},
      {"<>", "<>"},
      {"\"only quoted\"", "\"only quoted\""},
      {"a> then <b", "a> then <b"},
      {std::string(259, 'a'), std::string(259, 'a')},
      {std::string(260, 'a'), ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(ExtractEmailAddress(text.c_str()), expected);
  }
  EXPECT_EQ(ExtractEmailAddress(nullptr), "");
}

TEST(MessageParse, LineEndsAndBodyLines) {
  // CR LF and a lone CR each become one LF, so "a\r\r\nb" gets two. A CR at the very end of the
  // text is the exception: it is dropped and leaves no LF.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r", "a"}, {"a\r\r\nb", "a\n\nb"}, {"\r\n\r\n", "\n\n"}, {"", ""}};
  for (const auto& [in, out] : ends) {
    // NormalizeLineEnds changes its argument in place, so it works on a copy and the original
    // stays available for the failure message.
    std::string text = in;
    NormalizeLineEnds(text);
    EXPECT_EQ(text, out) << merrowtide::testenv::Hex(in);
  }

  CMessageRecord m;
  m.m_Body = "abc";
  // TotalLines counts line ends, while GetLine also returns a last line that has none. A loop from
  // 1 to TotalLines would therefore miss "abc".
  EXPECT_EQ(m.TotalLines(), 0);
  EXPECT_EQ(m.GetLine(1), "abc");
  EXPECT_EQ(m.GetLine(2), "");
  // Line numbers start at 1. Zero and numbers past the end give an empty string.
  EXPECT_EQ(m.GetLine(0), "");
  m.m_Body = "a\nb\n";
  EXPECT_EQ(m.TotalLines(), 2);
  EXPECT_EQ(m.GetLine(1), "a\n");
  EXPECT_EQ(m.GetLine(2), "b\n");
  EXPECT_EQ(m.GetLine(3), "");
}

TEST(MessageParse, AddLineNeverFormatsMessageText) {
  CMessageRecord m;
  m.AddLine("100% off %s %n %d");  // text from a message: appended as it is
  // Only a call with further arguments treats the text as a format.
  m.AddLine("%d items for %s", 3, "you");
  // This format is 1103 characters long and is appended as it stands, with its %s unfilled and the
  // argument unused.
  std::string longFormat(1100, 'x');
  longFormat += " %s";
  m.AddLine(longFormat.c_str(), "ignored");
  EXPECT_EQ(m.m_Body, "100% off %s %n %d\n3 items for you\n" + longFormat + "\n");

  // The loader is set on the class and serves every record, so it is taken away again once the two
  // lines are added.
  CMessageRecord::SetStringLoader([](unsigned id) { return id == 7 ? std::string("Welcome to %s") : std::string(); });
  CMessageRecord n;
  n.AddLine(7u, "chat");
  // The loader has only an empty string for 8, which still adds a line: the second line end in the
  // expected body.
  n.AddLine(8u);
  CMessageRecord::SetStringLoader(nullptr);
  EXPECT_EQ(n.m_Body, "Welcome to chat\n\n");
}

TEST(MessageParse, CorpusAgreesWithPythonEmail) {
  const char* source = getenv("MERROWTIDE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string folder = std::string(source) + "/datastore/tests/corpus";
  std::string oracle = std::string(source) + "/datastore/tests/email_oracle.py";

  // The corpus as it is, and as this parser writes it back (folded, LF line ends in the header).
  char scratchPattern[] = "/tmp/merrowtide-corpus.XXXXXX";
  // mkdtemp writes the name it chose over the X characters, so the pattern has to be an array that
  // can be changed.
  ASSERT_NE(mkdtemp(scratchPattern), nullptr);
  std::string scratch = scratchPattern;
  std::vector<std::string> files;
  // Results are kept by plain file name while files holds full paths. The order in which the
  // directory is listed does not matter, since both sides are matched by name.
  std::map<std::string, CMessageRecord> parsed;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    std::string data = ReadFile(entry.path());
    parsed.emplace(name, CMessageRecord(nullptr, data.c_str()));
    files.push_back(entry.path());
    // What this parser writes (header reordered and folded) reads back, here and in Python, into
    // the same fields and body.
    std::string rewritten = "rewritten-" + name;
    std::string text = parsed.at(name).GetMessage();
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before Python opens it.
    std::ofstream(scratch + "/" + rewritten, std::ios::binary) << text;
    parsed.emplace(rewritten, CMessageRecord(nullptr, text.c_str()));
    files.push_back(scratch + "/" + rewritten);
    std::vector<std::string> before = parsed.at(name).m_Fields, after = parsed.at(rewritten).m_Fields;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << name;
    EXPECT_EQ(parsed.at(rewritten).m_Body, parsed.at(name).m_Body) << name;
  }
  // Every corpus file is counted twice, as it is and rewritten, so 12 means at least six messages.
  ASSERT_GE(files.size(), 12u) << "corpus missing";

  std::vector<std::string> argv = {"/usr/bin/python3", oracle};
  argv.insert(argv.end(), files.begin(), files.end());
  std::string out;
  ASSERT_EQ(merrowtide::testenv::Run(argv, &out), 0) << out;
  // The scratch files can go only now, after Python has read them.
  std::filesystem::remove_all(scratch);

  std::istringstream lines(out);
  std::string line, current;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> pythonFields;
  std::map<std::string, std::string> pythonBody;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    // Names, values and bodies come as hex, so they hold no blanks or line ends that would upset
    // reading by words. An empty value leaves its word empty, which Unhex turns into an empty
    // string.
    words >> kind >> a >> b;
    // A FILE line sets the name under which the F and B lines after it are filed, so it has to
    // come before them.
    if (kind == "FILE") current = a;
    if (kind == "F") pythonFields[current].emplace_back(Unhex(a), Unhex(b));
    if (kind == "B") pythonBody[current] = Unhex(a);
  }
  ASSERT_EQ(pythonBody.size(), parsed.size());

  for (const auto& [name, message] : parsed) {
    SCOPED_TRACE(name);
    ASSERT_EQ(pythonBody.count(name), 1u);
    const auto& expected = pythonFields[name];
    ASSERT_EQ(message.m_Fields.size(), expected.size());
    std::map<std::string, std::string> last;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Fields are compared in the order of the file, so a field that is lost, split or moved
      // shows up here.
      EXPECT_EQ(Split(message.m_Fields[i]), expected[i]);
      // A repeated name overwrites the earlier value, which leaves the last one, the same one
      // GetField is expected to return.
      last[expected[i].first] = expected[i].second;
    }
    for (const auto& [fieldName, value] : last) EXPECT_EQ(message.GetField(fieldName.c_str()), value);
    EXPECT_EQ(message.m_Body, pythonBody[name]);
  }
}
