// SMTP message data: the end of DATA, the transmission form and the path syntax. Every stream is
// fed whole, one byte at a time and in uneven pieces: the result may not depend on the cuts.
#include "mailformat/smtp_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mail = merrowtide::mail;

namespace {

// The ways a stream is cut into pieces: whole, bytes, and pieces of 2, 3, 5 and 7.
const std::vector<size_t> kPieceSizes = {1000000, 1, 2, 3, 5, 7};

// What the reader reported after one stream, gathered over all its pieces.
struct EndResult {
  bool ended = false;
  size_t taken = 0;  // bytes of the stream that belong to the data
  bool tooLong = false;
};

// Feeds the stream piece by piece until it is used up or the reader has ended. A maxLine of 0
// means no limit.
EndResult FeedEnd(const std::string& stream, size_t piece, size_t maxLine) {
  mail::DataEndReader reader(maxLine);
  EndResult r;
  for (size_t pos = 0; pos < stream.size() && !reader.Ended(); pos += piece) {
    // The last piece may be shorter than the others.
    size_t n = std::min(piece, stream.size() - pos);
    size_t used = reader.Feed(stream.data() + pos, n);
    r.taken += used;
    // Feed may leave bytes over only when the terminator was found within the piece; those bytes
    // are not part of the data. The loop then stops, so stepping a full piece ahead skips nothing
    // that still matters.
    EXPECT_TRUE(used == n || reader.Ended());
  }
  r.ended = reader.Ended();
  r.tooLong = reader.LineTooLong();
  // The reader's own count has to agree with the sum of what its calls returned.
  EXPECT_EQ(reader.Size(), r.taken);
  return r;
}

// Runs one text through a fresh writer. Append and Finish both add to out, and Finish must come
// last, once: whether a lone "." line is data or the terminator depends on what follows it, so the
// writer can settle that only with more input or at the end.
std::string Form(mail::TransmissionWriter::Input input, const std::string& text, size_t piece) {
  mail::TransmissionWriter writer(input);
  std::string out;
  // substr cuts the last piece short at the end of the text.
  for (size_t pos = 0; pos < text.size(); pos += piece)
    writer.Append(std::string_view(text).substr(pos, piece), &out);
  writer.Finish(&out);
  return out;
}

}  // namespace

TEST(DataEnd, OnlyCrLfDotCrLfEndsTheData) {
  struct Case {
    const char* name;
    std::string stream;
    bool ended;
    size_t taken;  // when ended
  };
  // The terminator counts as taken: in "a\r\n.\r\nMAIL..." the first 6 bytes are, and the next
  // command stays with the caller. The start of the stream counts as the start of a line after CR
  // LF, which is why ".\r\n" alone ends the data. After a bare LF a dot line ends nothing,
  // whatever line end it has itself.
  const std::vector<Case> cases = {
      {"plain", "ab\r\n.\r\n", true, 7},
      {"empty message: the command's CR LF starts the terminator", ".\r\n", true, 3},
      {"a bare-LF dot line is data", "line1\n.\nafter\n\r\n.\r\n", true, 19},
      {"LF dot CR LF is data", "a\n.\r\nb\r\n.\r\n", true, 11},
      {"a stuffed dot line is data", "a\r\n..\r\nb\r\n.\r\n", true, 13},
      {"a bare CR before the terminator", "a\r\r\n.\r\n", true, 7},
      {"bytes after the terminator are not data", "a\r\n.\r\nMAIL FROM:<x@y>\r\n", true, 6},
      {"NUL bytes pass", std::string("a\0\r\n.\r\n", 7), true, 7},
      {"dot CR without LF", "a\r\n.\rx\r\n", false, 0},
      {"no terminator yet", "abc\r\n.", false, 0},
  };
  for (const Case& c : cases) {
    // The sizes from 1 to 7 split CR LF and the terminator at different places, so the reader has
    // to remember where it was between calls.
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EndResult r = FeedEnd(c.stream, piece, 0);
      EXPECT_EQ(r.ended, c.ended);
      // With no terminator, the reader must have taken the whole stream.
      EXPECT_EQ(r.taken, c.ended ? c.taken : c.stream.size());
    }
  }
}

TEST(DataEnd, TextLineLimitCountsTheLineEnd) {
  // A limit of 10 octets with the CR LF: 8 characters pass, 9 do not.
  for (size_t piece : kPieceSizes) {
    SCOPED_TRACE(piece);
    EXPECT_FALSE(FeedEnd("12345678\r\nabc\r\n.\r\n", piece, 10).tooLong);
    // 9 characters and CR LF make 11 octets, one too many. The short line after it does not clear
    // the flag.
    EndResult r = FeedEnd("123456789\r\nabc\r\n.\r\n", piece, 10);
    EXPECT_TRUE(r.tooLong);
    EXPECT_TRUE(r.ended);  // the reader goes on to the end of the data
    // A limit of 0 lets a line of 5000 characters pass.
    EXPECT_FALSE(FeedEnd(std::string(5000, 'x') + "\r\n.\r\n", piece, 0).tooLong);
  }
}

TEST(TransmissionForm, KeepsEveryByteAndIsNeverSplit) {
  using Input = mail::TransmissionWriter::Input;
  struct Case {
    const char* name;
    // Stuffed input has its line dots doubled already, so "..x" passes as it is and only a lone
    // dot line that isn't the end gains a dot. Text input has none doubled, so each dot at a line
    // start gains one: "..x" becomes "...x".
    Input input;
    std::string in, out;
  };
  // In both modes a bare LF is written as CR LF, which would turn "\n.\n" into a terminator in the
  // middle of the message; the added dot prevents that. Finish completes an open last line and
  // adds the terminator unless stuffed data brought its own, so "a" and "a\r\n" give the same
  // form.
  const std::vector<Case> cases = {
      // SMTP data as received.
      {"CR LF data passes unchanged", Input::Stuffed, "A: b\r\n\r\nbody\r\n..x\r\n.\r\n", "A: b\r\n\r\nbody\r\n..x\r\n.\r\n"},
      {"a bare-LF dot line leaves stuffed", Input::Stuffed, "line1\n.\nafter\n\r\n.\r\n", "line1\r\n..\r\nafter\r\n\r\n.\r\n"},
      // Its sender stuffed a line that a bare LF began like any other: its first dot is the stuffing.
      {"a stuffed line after a bare LF", Input::Stuffed, "x\n..y\n...\r\n.\r\n", "x\r\n..y\r\n...\r\n.\r\n"},
      {"an unstuffed line after a bare LF", Input::Stuffed, "x\n.y\r\n.\r\n", "x\r\n.y\r\n.\r\n"},
      {"a bare-LF dot line before CR LF is data", Input::Stuffed, "x\n.\r\ny\r\n.\r\n", "x\r\n..\r\ny\r\n.\r\n"},
      {"a bare-LF dot line at the end is data", Input::Stuffed, "x\n.\r\n", "x\r\n..\r\n.\r\n"},
      {"trailing blanks and bare CR are data", Input::Stuffed, "a  \r\nb\rc \r\n\r\r\n.\r\n", "a  \r\nb\rc \r\n\r\r\n.\r\n"},
      {"a dot line with data after it is data", Input::Stuffed, "a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot CR without LF", Input::Stuffed, "a\r\n.\rb\r\n.\r\n", "a\r\n.\rb\r\n.\r\n"},
      {"terminator added", Input::Stuffed, "a\r\n", "a\r\n.\r\n"},
      {"line end and terminator added", Input::Stuffed, "a", "a\r\n.\r\n"},
      {"empty data", Input::Stuffed, "", ".\r\n"},
      {"empty message", Input::Stuffed, ".\r\n", ".\r\n"},
      {"dot at the very end", Input::Stuffed, "a\r\n.", "a\r\n..\r\n.\r\n"},
      {"dot and bare LF", Input::Stuffed, ".\n", "..\r\n.\r\n"},
      // A text as composed.
      {"every dot line start", Input::Text, ".first\n.\n..x\r\n", "..first\r\n..\r\n...x\r\n.\r\n"},
      {"bare LF becomes CR LF, CR LF stays one", Input::Text, "a\nb\r\nc", "a\r\nb\r\nc\r\n.\r\n"},
      {"an empty Subject keeps its blank", Input::Text, "Subject: \r\n\r\nbody  \r\n", "Subject: \r\n\r\nbody  \r\n.\r\n"},
      {"bare CR is data", Input::Text, "a\rb\r", "a\rb\r\r\n.\r\n"},
      {"empty text", Input::Text, "", ".\r\n"},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Form(c.input, c.in, piece), c.out);
    }
  }
}

// Whatever the bytes, the form has CR LF line ends only and exactly one terminator, at its end;
// and it holds every byte that went in: apart from its terminator it differs from the input only
// in dots added and in CRs added before bare LFs.
TEST(TransmissionForm, RandomDataEndsOnceAndLosesNothing) {
  using Input = mail::TransmissionWriter::Input;
  // CR LF read as LF, then every dot left out.
  auto content = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Only a CR right before an LF is left out; a bare CR is content and must survive.
      // "a\r\n..b\r" gives "a\nb\r". Dots go because stuffing changes their number; the fixed
      // cases above check them exactly.
      if (s[i] == '.' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) continue;
      out += s[i];
    }
    return out;
  };
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Few characters, most of them ones the rules turn on, make short strings hit dot lines and odd
  // line ends often.
  const char alphabet[] = {'a', ' ', '.', '\r', '\n'};
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    // Lengths from 0 to 23, the empty text included.
    for (int n = random() % 24; n > 0; --n) in += alphabet[random() % 5];
    for (Input input : {Input::Text, Input::Stuffed}) {
      SCOPED_TRACE(testing::PrintToString(in) + (input == Input::Text ? " as text" : " as data"));
      std::string out = Form(input, in, 1);
      // The form made byte by byte must equal the one made from pieces of 1 to 6 bytes.
      EXPECT_EQ(out, Form(input, in, 1 + random() % 6));
      const size_t end = out.find("\r\n.\r\n");
      // find gives the first terminator, so finding it 5 bytes before the end proves there is no
      // earlier one. A form that starts with ".\r\n" needs its own check, as it would end at once
      // with no CR LF before the dot; that is right only for an empty message.
      ASSERT_TRUE(out == ".\r\n" || (out.rfind(".\r\n", 0) != 0 && end == out.size() - 5)) << out;
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') {
          EXPECT_TRUE(i > 0 && out[i - 1] == '\r') << out;
        }
      }
      // A copy, since the terminator is cut from it while the failure messages still show the
      // input.
      std::string data = in;
      // Data that ended with its own terminator keeps it as the end.
      if (input == Input::Stuffed && (data == ".\r\n" || (data.size() >= 5 && data.compare(data.size() - 5, 5, "\r\n.\r\n") == 0)))
        data.resize(data.size() - 3);
      // For the input "a\r" this is "a\r" plus the "\n" added below. The writer gives
      // "a\r\r\n.\r\n", which without its last 3 bytes reads as "a\r\n", the same.
      std::string expect = content(data);
      if (!data.empty() && data.back() != '\n') expect += '\n';  // the last line gets its end
      EXPECT_EQ(content(out.substr(0, out.size() - 3)), expect) << testing::PrintToString(out);
    }
  }
}

TEST(SmtpPath, Syntax) {
  struct Case {
    const char* text;
    // Whether the empty path "<>" is accepted. An empty text is refused even then.
    bool allowNull;
    bool valid;
    // The path without its angle brackets and without a source route such as
    // "@relay.test,@two.test:". Not compared for paths that are refused.
    const char* mailbox;
  };
  // Angle brackets may be missing, but only both together. Each number of an IPv4 literal has one
  // to three digits and is at most 255, so "001" passes while "0004" and "256" don't. Literals,
  // quotes and letter case come back as written. "Postmaster" is accepted without a domain.
  const std::vector<Case> cases = {
      {"<a@b.test>", false, true, "a@b.test"},
      {"a@b.test", false, true, "a@b.test"},
      {"<@relay.test,@two.test:a@b.test>", false, true, "a@b.test"},
      {"<\"a b@c\"@d.test>", false, true, "\"a b@c\"@d.test"},
      {"<Postmaster>", false, true, "Postmaster"},
      // Address literals (RFC 5321 4.1.3).
      {"<u@[10.1.2.3]>", false, true, "u@[10.1.2.3]"},
      {"<u@[255.255.0.001]>", false, true, "u@[255.255.0.001]"},
      {"<u@[IPv6:2001:db8::1]>", false, true, "u@[IPv6:2001:db8::1]"},
      {"<u@[ipv6:::ffff:10.0.0.1]>", false, true, "u@[ipv6:::ffff:10.0.0.1]"},
      {"<u@[x-tag:anything]>", false, true, "u@[x-tag:anything]"},
      {"<user@[300.1.1.1]>", false, false, ""},
      {"<u@[1.2.3.256]>", false, false, ""},
      {"<u@[1.2.3]>", false, false, ""},
      {"<u@[1.2.3.4.5]>", false, false, ""},
      {"<u@[1.2.3.0004]>", false, false, ""},
      {"<u@[1..3.4]>", false, false, ""},
      {"<u@[1.2.3.4.]>", false, false, ""},
      {"<u@[example.test]>", false, false, ""},
      {"<u@[IPv6:1.2.3.4]>", false, false, ""},
      {"<u@[IPv6:2001:db8::1%eth0]>", false, false, ""},
      {"<u@[tag-:x]>", false, false, ""},
      {"<u@[tag:]>", false, false, ""},
      {"<u@[:x]>", false, false, ""},
      {"<u@[]>", false, false, ""},
      {"<user%elsewhere.test@example.test>", false, true, "user%elsewhere.test@example.test"},
      {"<elsewhere.test!u@example.test>", false, true, "elsewhere.test!u@example.test"},
      {"<first.last+tag@sub-domain.example.test>", false, true, "first.last+tag@sub-domain.example.test"},
      {"<>", true, true, ""},
      {"<>", false, false, ""},
      {"<<<>>>", false, false, ""},
      {">", false, false, ""},
      {"<@>", false, false, ""},
      {"<a@b@c>", false, false, ""},
      {"<user@example.test>x", false, false, ""},
      {"<user@example.test> SIZE=1", false, false, ""},
      {"", true, false, ""},
      {"<a@b", false, false, ""},
      {"a@b>", false, false, ""},
      {"<a b@c>", false, false, ""},
      {"<a@b..c>", false, false, ""},
      {"<a@-b.c>", false, false, ""},
      {"<.a@b>", false, false, ""},
      {"<a.@b>", false, false, ""},
      {"<a@b.>", false, false, ""},
      {"<@x.test:>", false, false, ""},
      {"<@x.test,a@b>", false, false, ""},
      {"<a\x01@b>", false, false, ""},
      {"<a@b\x7f>", false, false, ""},
      {"<\"a@b>", false, false, ""},
      {"<@b.test>", false, false, ""},
      {"<a@>", false, false, ""},
      {"<postmaster@>", false, false, ""},
      {"<caf\xc3\xa9@b.test>", false, false, ""},
  };
  for (const Case& c : cases) {
    // Made a std::string so that PrintToString shows the text with its control bytes escaped.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // A value no case expects: for "<>" the mailbox must become empty, and starting from an empty
    // string would hide that ParsePath never wrote it.
    std::string mailbox = "unchanged";
    EXPECT_EQ(mail::ParsePath(c.text, c.allowNull, &mailbox), c.valid);
    if (c.valid) {
      EXPECT_EQ(mailbox, c.mailbox);
    }
  }
  // IsMailbox takes the bare mailbox only: no angle brackets, display name, parameters or line end
  // around it, and no local part without a domain.
  for (const char* ok : {"a@b.test", "\"x y\"@b.test", "a@[1.2.3.4]"}) EXPECT_TRUE(mail::IsMailbox(ok)) << ok;
  for (const char* bad : {"", "a", "a@b.test>", "a@b.test SIZE=1", "Joe <a@b.test>", "<a@b.test>", "a@b.test\r\n"})
    EXPECT_FALSE(mail::IsMailbox(bad)) << bad;
}
