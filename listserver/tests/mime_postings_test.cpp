// The list's header and footer around postings of every MIME form, with member variables in
// both: a base64 and a quoted-printable text, a multipart/alternative and a multipart/signed
// posting, sent to members one by one and in an "M" digest. What aiosmtpd received is read by
// Python's email package: each member's copy must decode to the original texts byte for byte,
// show the header and footer expanded for that member, and carry the signed part's bytes as they
// were.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "listserver/digest.h"
#include "listserver/send_processor.h"
#include "listserver/tests/control_test_support.h"
#include "listserver/tests/member_server.h"
#include "testing/child_process.h"

namespace {

namespace lt = merrowtide::listserver::test;
using merrowtide::testing::ChildProcess;
using namespace std::chrono_literals;

// The name is also written out in literals that must change with it: the To field of the postings
// and the "list team" that Footer() expects.
constexpr char kList[] = "team";

// The postings, as senders' mail programs write them (LF line ends, as the store keeps them).
const std::vector<std::pair<std::string, std::string>> kPostings = {
    {"Base64",
     "From: Ann <ann@example.org>\nTo: team@lists.test\nSubject: Base64\nMIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: base64\n\n"
     // "Grüße aus Köln\r\nZweite Zeile – mit Strich\r\n"
     "R3LDvMOfZSBhdXMgS8O2bG4NClp3ZWl0ZSBaZWlsZSDigJMgbWl0IFN0cmljaA0K\n"},
    {"Quoted",
     "From: Bob <bob@example.org>\nTo: team@lists.test\nSubject: Quoted\nMIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
     "Caf=E9 cr=E8me =3D tr=E8s bon.\nA soft=\n break, and a sum: 1 + 1 =3D 2\n"},
    {"Alternative",
     "From: Cat <cat@example.org>\nTo: team@lists.test\nSubject: Alternative\nMIME-Version: 1.0\n"
     "Content-Type: multipart/alternative; boundary=\"alt-7\"\n\n"
     "--alt-7\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
     "Plain words \xe2\x80\x93 and more.\n"
     "--alt-7\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
     "<p>Plain words =E2=80=93 and <b>more</b>.</p>\n"
     "--alt-7--\n"},
    {"Signed",
     "From: Dan <dan@example.org>\nTo: team@lists.test\nSubject: Signed\nMIME-Version: 1.0\n"
     "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
     "boundary=\"sig-b\"\n\n"
     "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\n"
     "--sig-b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
     "Signed text =E2=80=93 do not touch.\n=3D=3D=3D\n"
     "--sig-b\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n\n"
     "-----BEGIN PGP SIGNATURE-----\n\niQEzBAEBCAAdFiEEexampleexampleexampleexample\n=abcd\n"
     "-----END PGP SIGNATURE-----\n"
     "--sig-b--\n"},
};

// For each file given (the originals first, then what arrived): "mail <path>", each leaf part in
// walk order as "leaf <type> <decoded payload as hex>", then "end".
constexpr char kLeavesPy[] = R"PY(
import email, sys
from email import policy
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    print('mail ' + path)
    print('subject ' + (m['Subject'] or '').encode('latin-1').hex())
    print('defects %d' % sum(len(p.defects) for p in m.walk()))
    for p in m.walk():
        if not p.is_multipart():
            print('leaf ' + p.get_content_type() + ' ' + (p.get_payload(decode=True) or b'').hex())
    print('end')
)PY";

// The payload holds the bytes after the transfer encoding is undone, with no charset conversion: a
// Latin-1 "é" stays the one byte E9.
struct Leaf {
  std::string type;
  std::string payload;
};
struct Parsed {
  std::string path;
  std::string subject;
  // Starts at -1 so that a report without a "defects" line cannot pass for a message with none.
  int defects = -1;
  std::vector<Leaf> leaves;
};

// Runs the script once for all paths and turns its lines into one Parsed per "end". The script
// keeps the order of its arguments, so result i belongs to paths[i]. A failed run is only a
// non-fatal failure here and may give fewer results, so the caller must compare the sizes before
// it indexes.
std::vector<Parsed> ReadLeaves(const std::vector<std::string>& paths) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kLeavesPy};
  argv.insert(argv.end(), paths.begin(), paths.end());
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::vector<Parsed> out;
  Parsed current;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "mail") {
      words >> current.path;
    } else if (kind == "subject") {
      std::string hex;
      words >> hex;
      current.subject = lt::FromHex(hex);
    } else if (kind == "defects") {
      words >> current.defects;
    } else if (kind == "leaf") {
      Leaf leaf;
      std::string hex;
      // An empty part prints nothing after its type. The hex text then stays empty, but the leaf
      // is still added, so the positions of the later leaves hold.
      words >> leaf.type >> hex;
      leaf.payload = lt::FromHex(hex);
      current.leaves.push_back(leaf);
    } else if (kind == "end") {
      out.push_back(current);
      // Without a new record the leaves of one mail would run on into the next.
      current = Parsed();
    }
  }
  return out;
}

// Drops the CR of each CRLF and leaves a lone CR alone. The search goes on at the LF, so a doubled
// CR is not folded away entirely: "a\r\r\n" becomes "a\r\n" and still differs from "a\n" in a
// comparison.
std::string Lf(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}
// Expects text with bare LF line ends; an existing "\r\n" would become "\r\r\n".
std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
// The text after the first empty line, which ends the header fields. The posting must have LF line
// ends and such an empty line. For "Signed" the result starts at the preamble, "This is an
// OpenPGP/MIME signed message", and runs to the closing delimiter.
std::string Body(const std::string& posting) { return posting.substr(posting.find("\n\n") + 2); }

// A list with personal header and footer texts, two members who get single copies (m1, m2) and two
// who get digests (d1, d2). The test tells the two kinds apart by the first letter of the address,
// so new members must keep to it.
class MimePostingsTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    lt::EngineFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the engine is used.
    if (HasFatalFailure()) return;
    std::string error;
    // The peer has to run first, because the SMTP setting below takes the server name it returns.
    // Messages arrive in received_ as 1.msg, 2.msg and so on, each with its envelope in the .env
    // file of the same number.
    const std::string server = lt::StartMembersPeer(&peer_, received_.path(), &error);
    ASSERT_FALSE(server.empty()) << error;
    ASSERT_TRUE(g_Settings.SetSMTPServer(server));
    ASSERT_TRUE(g_Settings.SetMessagesToList(1));
    std::filesystem::remove_all(storage_ + "/SendProgress");
    AddList(kList);
    UpdateList(kList, [](CListRecord& l) {
      l.m_DigestOk = true;
      l.m_DigestType = "M";
      // As many as there are postings, so that one digest takes all four. With a lower threshold
      // the count of 10 messages in the test would no longer hold.
      l.m_DThresh = static_cast<int32_t>(kPostings.size());
    });
    // Member variables in both texts, and the "=" lines a quoted-printable decoder would eat.
    const CListRecord list = List(kList);
    // Both pairs hold a std::string, not a literal, because the braced list needs elements of one
    // type. The header's 70 "=" signs and both wordings are repeated in Header() and Footer(),
    // which must change with them.
    for (auto [id, text] :
         {std::pair{list.m_HeadId, std::string("Header for %recipientname%\n") + std::string(70, '=') + "\n"},
          std::pair{list.m_FootId, std::string("Footer: digest %usersettings.digest%, list %listsettings.listname%\n")}}) {
      // The header and footer are themselves messages in the list's area, found by the ids in the
      // list record; only their bodies are replaced.
      CMessageRecord message(&g_DatabaseManager);
      ASSERT_TRUE(message.Get(list.m_AreaId, id));
      message.m_Message.body = text;
      ASSERT_TRUE(message.Update());
    }
    for (const char* single : {"m1@example.org", "m2@example.org"}) Subscribe(single, kList);
    for (const char* digest : {"d1@example.org", "d2@example.org"}) {
      Subscribe(digest, kList);
      CSubscriberRecord sub(&g_DatabaseManager);
      ASSERT_TRUE(sub.Get(digest, kList));
      sub.m_Digest = true;
      // The changed flag is stored through a second record: it is loaded by the key of the first,
      // opened with BeginEdit, given the first one's values and closed with EndEdit. The
      // assignment has to stand between those two calls.
      CSubscriberRecord fresh(&g_DatabaseManager);
      ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
      ASSERT_TRUE(fresh.BeginEdit());
      fresh = sub;
      ASSERT_TRUE(fresh.EndEdit());
    }
  }
  void TearDown() override {
    // Done before the base TearDown, since storage_ comes from the base fixture.
    std::filesystem::remove_all(storage_ + "/SendProgress");
    lt::EngineFixture::TearDown();
  }
  static std::string Header(const std::string& member) { return "Header for " + member + "\n" + std::string(70, '=') + "\n"; }
  // The expanded footer: the member's digest flag must show as "Yes" or "No", not as a number.
  static std::string Footer(bool digest) {
    return std::string("Footer: digest ") + (digest ? "Yes" : "No") + ", list team\n";
  }
  // The raw text aiosmtpd received as message n, with LF line ends.
  std::string Raw(int n) const { return Lf(merrowtide::testing::ReadFile(received_.path() + "/" + std::to_string(n) + ".msg")); }
  std::vector<std::string> Envelope(int n) const {
    std::vector<std::string> lines;
    std::istringstream in(merrowtide::testing::ReadFile(received_.path() + "/" + std::to_string(n) + ".env"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts up from 1.msg and stops at the first number that is missing.
  int Received() const {
    int n = 0;
    while (std::filesystem::exists(received_.path() + "/" + std::to_string(n + 1) + ".msg")) ++n;
    return n;
  }

  merrowtide::testing::TempDir received_{"received"};
  merrowtide::testing::TempDir originals_{"originals"};
  // Declared after the folders, so it is destroyed before the folder it was started with is.
  ChildProcess peer_;
};

// Stores the four postings, sends the single copies and then the digests, and reads the originals
// and the received messages with the same Python parser, so that both sides of each comparison are
// decoded alike.
TEST_F(MimePostingsTest, EveryFormReachesMembersAndDigestsWholeAndReadable) {
  std::vector<std::string> originalPaths;
  for (const auto& [name, text] : kPostings) {
    CMessageRecord message(&g_DatabaseManager, std::string_view(text));
    message.m_AreaId = List(kList).m_AreaId;
    ASSERT_TRUE(message.Add()) << name;
    originalPaths.push_back(originals_.path() + "/" + name + ".eml");
    // The same text that went into the store, so the expected payloads come from what was really
    // posted.
    merrowtide::testing::WriteFile(originalPaths.back(), text);
  }
  CListRecord list = List(kList);
  // Calls until there is nothing more to send, so the test does not depend on how much one call
  // handles.
  while (SendNewMessages(list, runtime_)) {
  }
  while (SendDigest(list, runtime_)) {
  }
  const int count = Received();
  // Four postings to two single members (a copy each: the texts are personal), one digest to each
  // of the two digest members.
  ASSERT_EQ(count, 10) << Log();

  // The originals come first: parsed[0] to parsed[3] are the postings, and received message n is
  // parsed[4 + n - 1], so message 1 is parsed[4] and message 10 is parsed[13].
  std::vector<std::string> paths = originalPaths;
  for (int n = 1; n <= count; ++n) paths.push_back(received_.path() + "/" + std::to_string(n) + ".msg");
  const std::vector<Parsed> parsed = ReadLeaves(paths);
  ASSERT_EQ(parsed.size(), paths.size());
  std::map<std::string, Parsed> originals;
  for (size_t i = 0; i < kPostings.size(); ++i) originals[kPostings[i].first] = parsed[i];
  // The texts as they decode from the originals.
  const std::string base64Text = originals["Base64"].leaves.at(0).payload;
  // The CRLFs are part of the encoded data and so are expected as they are, without Lf(). The
  // literal is split after \x9f because the "e" that follows would be read as another hex digit.
  ASSERT_EQ(base64Text, "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\nZweite Zeile \xe2\x80\x93 mit Strich\r\n");
  // Decoding turns "=3D" into "=" and joins "soft=" with " break" on the next line; the accented
  // letters stay Latin-1 bytes.
  const std::string quotedText = Lf(originals["Quoted"].leaves.at(0).payload);
  ASSERT_EQ(quotedText, "Caf\xe9 cr\xe8me = tr\xe8s bon.\nA soft break, and a sum: 1 + 1 = 2\n");
  // Index 3 is the "Signed" posting, so the order of kPostings matters here.
  const std::string signedBody = Body(kPostings[3].second);

  int digests = 0;
  for (int n = 1; n <= count; ++n) {
    const Parsed& got = parsed[kPostings.size() + static_cast<size_t>(n) - 1];
    const std::vector<std::string> envelope = Envelope(n);
    // The sender and exactly one recipient: a copy shared by two members could not carry both
    // their names.
    ASSERT_EQ(envelope.size(), 2u);
    const std::string member = envelope[1];
    SCOPED_TRACE(member + ": " + got.subject);
    EXPECT_EQ(got.defects, 0);
    const bool digest = member[0] == 'd';
    const std::string header = Header(member);
    const std::string footer = Footer(digest);
    // Each message with its member's texts, each readable: the first and last text parts.
    ASSERT_GE(got.leaves.size(), 1u);
    // ASSERT_LT leaves only the lambda. It prevents reading past the last leaf, while the test
    // goes on with its next check.
    auto leafIs = [&](size_t i, const std::string& type, const std::string& text) {
      ASSERT_LT(i, got.leaves.size());
      EXPECT_EQ(got.leaves[i].type, type);
      EXPECT_EQ(Lf(got.leaves[i].payload), text);
    };
    if (digest) {
      ++digests;
      // Header, table of contents, each posting whole, footer.
      leafIs(0, "text/plain", header);
      leafIs(got.leaves.size() - 1, "text/plain", footer);
      std::vector<std::string> payloads;
      for (const Leaf& leaf : got.leaves) payloads.push_back(leaf.payload);
      // Compares whole payloads byte for byte, the CRLFs of the base64 text included.
      auto has = [&](const std::string& p) { return std::find(payloads.begin(), payloads.end(), p) != payloads.end(); };
      EXPECT_TRUE(has(base64Text));
      bool quoted = false;
      for (const Leaf& leaf : got.leaves) quoted = quoted || Lf(leaf.payload) == quotedText;
      EXPECT_TRUE(quoted);
      // Both alternative parts are single lines whose last line end belongs to the delimiter after
      // them, so there is no line end to fold before comparing.
      for (const Leaf& leaf : originals["Alternative"].leaves) EXPECT_TRUE(has(leaf.payload)) << leaf.type;
      EXPECT_NE(Raw(n).find(signedBody), std::string::npos) << Raw(n);
      // A digest has a subject of its own and would otherwise end in the "unexpected message"
      // branch.
      continue;
    }
    if (got.subject == "Base64") {
      ASSERT_EQ(got.leaves.size(), 1u);
      // Header, posting and footer share one text part. Each text ends its own last line, so the
      // extra "\r\n" makes an empty line between them.
      EXPECT_EQ(got.leaves[0].payload, CrLf(header) + "\r\n" + base64Text + "\r\n" + CrLf(footer));
    } else if (got.subject == "Quoted") {
      ASSERT_EQ(got.leaves.size(), 1u);
      EXPECT_EQ(Lf(got.leaves[0].payload), header + "\n" + quotedText + "\n" + footer);
    } else if (got.subject == "Alternative") {
      // The two alternatives of the original plus a part each for header and footer, which must
      // not be merged into the plain or HTML version.
      ASSERT_EQ(got.leaves.size(), 4u);
      leafIs(0, "text/plain", header);
      EXPECT_EQ(got.leaves[1].type, "text/plain");
      EXPECT_EQ(got.leaves[1].payload, originals["Alternative"].leaves[0].payload);
      EXPECT_EQ(got.leaves[2].type, "text/html");
      EXPECT_EQ(got.leaves[2].payload, originals["Alternative"].leaves[1].payload);
      leafIs(3, "text/plain", footer);
    } else if (got.subject == "Signed") {
      ASSERT_EQ(got.leaves.size(), 4u);
      leafIs(0, "text/plain", header);
      EXPECT_EQ(got.leaves[1].payload, originals["Signed"].leaves[0].payload);
      EXPECT_EQ(got.leaves[2].type, "application/pgp-signature");
      leafIs(3, "text/plain", footer);
      // The signed entity, its preamble and delimiters included, byte for byte.
      EXPECT_NE(Raw(n).find(signedBody), std::string::npos) << Raw(n);
    } else {
      // Subjects are compared whole, so a posting whose subject was altered on the way also lands
      // here.
      ADD_FAILURE() << "unexpected message";
    }
  }
  EXPECT_EQ(digests, 2);
}

}  // namespace

namespace {

// Each text part of each file, decoded strictly with the charset it is labelled with: "leaf
// <type> <text as UTF-8, hex>", or "unreadable <type> <charset>" when its bytes are not text of
// that charset; then "end".
constexpr char kReadableTextsPy[] = R"PY(
import email, sys
from email import policy
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_binary_file(f, policy=policy.compat32)
    for p in m.walk():
        if p.is_multipart() or p.get_content_maintype() != 'text':
            continue
        charset = p.get_content_charset('us-ascii')
        data = p.get_payload(decode=True) or b''
        try:
            text = data.decode(charset).replace('\r\n', '\n')
            print('leaf ' + p.get_content_type() + ' ' + text.encode('utf-8').hex())
        except (LookupError, UnicodeDecodeError):
            print('unreadable ' + p.get_content_type() + ' ' + charset)
    print('end')
)PY";

// What a member's mail program shows of each received message: its text parts as UTF-8, and the
// parts it could not read.
struct Shown {
  std::vector<std::string> texts;
  // One "type charset" entry for each part, such as "text/plain us-ascii" for a part with bytes
  // above 7F and no charset label.
  std::vector<std::string> unreadable;
  // The text must lie within one part, but other text may stand around it, so it does not matter
  // whether header and posting share a part.
  bool Shows(const std::string& text) const {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
  }
};

// Gives one Shown per path, in the order of the paths. The strict decoding happens in the script;
// here its result only needs sorting into readable and unreadable parts.
std::vector<Shown> ReadTexts(const std::vector<std::string>& paths) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kReadableTextsPy};
  argv.insert(argv.end(), paths.begin(), paths.end());
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.output << run.error;
  std::vector<Shown> out;
  Shown current;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, type, rest;
    words >> kind >> type >> rest;
    if (kind == "leaf") current.texts.push_back(lt::FromHex(rest));
    if (kind == "unreadable") current.unreadable.push_back(type + " " + rest);
    if (kind == "end") {
      out.push_back(current);
      current = Shown();
    }
  }
  return out;
}

// A header and footer in UTF-8 on postings that are no UTF-8 text: without MIME fields (read as
// us-ascii), in Latin-1 8bit and in Latin-1 quoted-printable. Every member reads the texts and
// the posting, in single copies and in an "S" digest.
class CharsetTextsTest : public lt::EngineFixture {
 protected:
  void SetUp() override {
    lt::EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(members_.Start(&error)) << error;
    ASSERT_TRUE(g_Settings.SetSMTPServer(members_.Server()));
    std::filesystem::remove_all(storage_ + "/SendProgress");
    AddList(kList);
    // One posting makes a digest.
    UpdateList(kList, [](CListRecord& l) {
      l.m_DigestOk = true;
      l.m_DigestType = "S";
      l.m_DThresh = 1;
    });
    Subscribe("single@example.org", kList);
    Subscribe("digest@example.org", kList);
    CSubscriberRecord sub(&g_DatabaseManager);
    ASSERT_TRUE(sub.Get("digest@example.org", kList));
    sub.m_Digest = true;
    CSubscriberRecord fresh(&g_DatabaseManager);
    ASSERT_TRUE(fresh.GetByPrimaryKey(sub, true, true));
    ASSERT_TRUE(fresh.BeginEdit());
    fresh = sub;
    ASSERT_TRUE(fresh.EndEdit());
  }
  void TearDown() override {
    std::filesystem::remove_all(storage_ + "/SendProgress");
    lt::EngineFixture::TearDown();
  }
  // Needs the list from SetUp and must run before anything is sent. A failed assertion returns
  // from here only, not from the calling test.
  void SetTexts(const std::string& header, const std::string& footer) {
    const CListRecord list = List(kList);
    for (auto [id, text] : {std::pair{list.m_HeadId, header}, std::pair{list.m_FootId, footer}}) {
      CMessageRecord message(&g_DatabaseManager);
      ASSERT_TRUE(message.Get(list.m_AreaId, id));
      message.m_Message.body = text;
      ASSERT_TRUE(message.Update());
    }
  }
  // Each test gets its own fixture object and so its own server and folder, and its message
  // numbers start at 1.
  lt::MemberServer members_;
};

TEST_F(CharsetTextsTest, Utf8TextsOnPostingsOfOtherCharsetsAreReadableInCopiesAndDigests) {
  // The dash (U+2013) does not exist in Latin-1, so this text cannot simply be converted to the
  // charset of the Latin-1 postings. Put in unconverted, its "ü" (C3 BC) would be read there as
  // two wrong characters.
  const std::string header = "F\xc3\xbcr alle auf der Liste \xe2\x80\x93 bitte freundlich bleiben.\n";
  const std::string footer = "Abmelden: eine Mail an team-leave, Gr\xc3\xbc\xc3\x9f" "e.\n";
  SetTexts(header, footer);
  struct Case {
    std::string subject;
    std::string posting;
    std::string text;  // what the member must read of it, as UTF-8
  };
  const std::vector<Case> cases = {
      {"No MIME", "From: ann@example.org\nTo: team@lists.test\nSubject: No MIME\n\nJust plain words.\n",
       "Just plain words.\n"},
      {"Latin-1",
       "From: bob@example.org\nTo: team@lists.test\nSubject: Latin-1\nMIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nCaf\xe9 cr\xe8me br\xfbl\xe9" "e.\n",
       "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e.\n"},
      {"Latin-1 quoted",
       "From: cat@example.org\nTo: team@lists.test\nSubject: Latin-1 quoted\nMIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Caf=E9 au lait, s'il vous pla=EEt.\n",
       "Caf\xc3\xa9 au lait, s'il vous pla\xc3\xaet.\n"},
  };
  for (const Case& c : cases) {
    CMessageRecord message(&g_DatabaseManager, std::string_view(c.posting));
    message.m_AreaId = List(kList).m_AreaId;
    ASSERT_TRUE(message.Add()) << c.subject;
  }
  CListRecord list = List(kList);
  while (SendNewMessages(list, runtime_)) {
  }
  // One call for each posting, as the threshold is 1. The results are dropped because the number
  // of delivered messages is checked next.
  for (size_t n = 0; n < cases.size(); ++n) (void)SendDigest(list, runtime_);
  const std::vector<lt::Delivered> delivered = members_.Read();
  // Three single copies and three digests make 6.
  ASSERT_EQ(delivered.size(), 2 * cases.size()) << Log();
  std::vector<std::string> paths;
  // Read() and ReadTexts() both go by message number, so delivered[n] and shown[n] are the same
  // message: 1.msg is index 0 in both.
  for (size_t n = 1; n <= delivered.size(); ++n) paths.push_back(members_.Folder() + "/" + std::to_string(n) + ".msg");
  const std::vector<Shown> shown = ReadTexts(paths);
  ASSERT_EQ(shown.size(), delivered.size());
  std::map<std::string, int> inDigests;
  for (size_t n = 0; n < delivered.size(); ++n) {
    const bool digest = delivered[n].IsDigest();
    SCOPED_TRACE(delivered[n].Field("Subject"));
    EXPECT_EQ(delivered[n].recipients,
              std::vector<std::string>{digest ? "digest@example.org" : "single@example.org"});
    EXPECT_EQ(delivered[n].defects, 0);
    // The streamed front() is evaluated only when the check fails, and then the vector has an
    // element.
    EXPECT_TRUE(shown[n].unreadable.empty()) << shown[n].unreadable.front();
    EXPECT_TRUE(shown[n].Shows(header));
    EXPECT_TRUE(shown[n].Shows(footer));
    for (const Case& c : cases) {
      // A digest does not carry the posting's subject, so its postings are recognised by their
      // text and counted over all digests.
      if (digest && shown[n].Shows(c.text)) ++inDigests[c.subject];
      if (!digest && delivered[n].Field("Subject") == c.subject) {
        EXPECT_TRUE(shown[n].Shows(c.text));
      }
    }
  }
  // Exactly one: 0 means that a posting was lost or not readable in its digest, 2 that it was sent
  // in two digests. A subject never counted reads as 0 from the map.
  for (const Case& c : cases) EXPECT_EQ(inDigests[c.subject], 1) << c.subject;
}

}  // namespace
