// Reply templates and the shared mail utilities: how a template file is found and read, the
// variables, the address checks, and what a real SMTP server (aiosmtpd) receives from
// SendSingleMessage and SendReply, read back with Python's email package.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/list_cache.h"
#include "listserver/list_mail.h"
#include "listserver/list_server_app.h"
#include "listserver/templates.h"
#include "mailformat/header.h"
#include "platform/base/process.h"
#include "testing/scripted_peer.h"
#include "testing/smtp_sink.h"
#include "testing/support.h"
#include "testing/temp_root.h"

// Checks reply texts from template file to delivered mail. The functions under test take their
// settings from the global g_Settings, so each fixture fills it before a test calls them.
// ReplyTest supplies the control address, an empty template folder and a log file, ExpandTest adds
// a fixed time zone, and SendTest adds an SMTP server whose address goes into the same settings.
// Results are then read from return values, from the log text and from the messages the server
// stored.
extern CListSettings g_Settings;

namespace {

using merrowtide::testing::ReadFile;
using merrowtide::testing::WriteFile;
using merrowtide::mail::MailMessage;
using merrowtide::mail::ParseMessage;

// A private instance: its own registry, template folder and log file; the control address is
// lists@example.org.
class ReplyTest : public ::testing::Test {
 protected:
  // The order matters in one place: the folder must exist before its path is stored and before
  // tests write files into it. A failed ASSERT_TRUE here is fatal, so the test body does not run
  // with half of the settings.
  void SetUp() override {
    templates_ = root_ / "templates";
    std::filesystem::create_directories(templates_);
    ASSERT_TRUE(g_Settings.SetControlUserName("lists"));
    ASSERT_TRUE(g_Settings.SetControlDomainName("example.org"));
    ASSERT_TRUE(g_Settings.SetMessageTemplatePath(templates_));
    SetLogFileName("merrowtide.log");
    SetLogDirectory(root_.path());
  }
  // Runs while root_ still exists, so logging has already left this test's folder when the member
  // is destroyed.
  void TearDown() override { UseDefaultLogDirectory(); }

  // Returns the whole log of the test so far, not just the newest line. A search in it proves
  // something about one call only if the text looked for could not come from an earlier call.
  std::string LogText() const { return ReadFile(root_ / "merrowtide.log"); }
  // The text starts as "before:" to show that LoadTemplate appends to what is there. A template
  // that is not found must leave exactly "before:" behind.
  std::string Load(const char* name, BOOL* found = nullptr) {
    CMessageText text("before:");
    BOOL result = LoadTemplate(name, text);
    if (found != nullptr) *found = result;
    return text.ToString();
  }

  merrowtide::testing::TempRoot root_;
  // Kept without a trailing separator; the tests add "/" and the file name themselves.
  std::string templates_;
};

TEST_F(ReplyTest, TemplateFilesAreFoundByExactNameThenIgnoringCase) {
  // Trailing separator or not: the same file.
  ASSERT_TRUE(g_Settings.SetMessageTemplatePath(templates_ + "/"));
  // The folder setting ends in "/" here, and the path must still hold a single separator. No file
  // exists yet, so the exact name is also what comes back when nothing matches.
  EXPECT_EQ(TemplatePath(kQueryTemplate), templates_ + "/QueryTemplate.txt");
  ASSERT_TRUE(g_Settings.SetMessageTemplatePath(templates_));
  EXPECT_EQ(TemplatePath(kQueryTemplate), templates_ + "/QueryTemplate.txt");

  // This pair needs a file system that tells case apart. Otherwise the second write would replace
  // the first, and the text would be "lower" instead of "exact".
  WriteFile(templates_ + "/QueryTemplate.txt", "exact");
  WriteFile(templates_ + "/querytemplate.txt", "lower");
  WriteFile(templates_ + "/UNSUBSCRIBETEMPLATE.TXT", "upper");
  WriteFile(templates_ + "/ReviewTemplate.txt", "");
  // A folder with the exact template name: it must count as not found and not be opened as a file.
  std::filesystem::create_directories(templates_ + "/AckTemplate.txt");

  struct Case {
    const char* name;
    BOOL found;
    const char* text;  // appended to "before:"
  } cases[] = {
      {kQueryTemplate, TRUE, "exact"},        // the exact name wins over a case variant
      {kUnSubscribeTemplate, TRUE, "upper"},  // found ignoring case
      {kReviewTemplate, TRUE, ""},            // an empty file is found
      {kConcealTemplate, FALSE, ""},          // missing
      {kAckTemplate, FALSE, ""},              // a folder is no template
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -1 is neither TRUE nor FALSE, so the comparison below also fails if the result is not
    // stored.
    BOOL found = -1;
    EXPECT_EQ(Load(c.name, &found), std::string("before:") + c.text);
    EXPECT_EQ(found, c.found);
  }

  // Read again at every use: an edit shows at once.
  WriteFile(templates_ + "/QueryTemplate.txt", "edited");
  EXPECT_EQ(Load(kQueryTemplate), "before:edited");
}

TEST_F(ReplyTest, LargeFilesAreReadWholeAndANulEndsOnlyItsChunk) {
  // Chunks of 65534 bytes: a NUL in the first drops the rest of that chunk only.
  std::string first(65534, 'a');
  // Ten characters stay in front of the NUL, and the 65523 after it are dropped with the rest of
  // the chunk. Because the string is exactly one chunk long, the next string begins on a chunk
  // boundary and must survive whole.
  first[10] = '\0';
  // 70000 bytes span one full chunk and 4466 bytes of another, so reading must go on after the
  // chunk with the NUL and also after a full one.
  std::string second(70000, 'b');
  WriteFile(templates_ + "/ModeratorTemplate.txt", first + second);
  EXPECT_EQ(Load(kModeratorTemplate), "before:" + std::string(10, 'a') + second);

  // Three full chunks make 196602 bytes, which leaves a short last chunk of 3398 that must not be
  // lost or padded.
  const std::string big(200000, 'x');
  WriteFile(templates_ + "/ModeratorTemplate.txt", big);
  EXPECT_EQ(Load(kModeratorTemplate), "before:" + big);
}

TEST_F(ReplyTest, FileBuiltInTextOrNothing) {
  // Which templates fall back to which built-in text, and the four that have none.
  struct Case {
    const char* name;
    // 0 marks a template without a built-in text. For such a name a missing file means that there
    // is nothing to send.
    unsigned builtIn;
  } table[] = {
      {"ConfirmTemplate.txt", 202}, {"AlreadySubscribedTemplate.txt", 0},
      {"NoSubscribersTemplate.txt", 204}, {"UnSubscribeTemplate.txt", 205},
      {"ReviewTemplate.txt", 209}, {"QueryTemplate.txt", 206},
      {"MailNoMailTemplate.txt", 207}, {"ConcealTemplate.txt", 208},
      {"ReproTemplate.txt", 210}, {"DigestTemplate.txt", 211},
      {"AckTemplate.txt", 212}, {"ControlHelpTemplate.txt", 218},
      {"EmptyControlMessage.txt", 0}, {"SubscriberPostAckTemplate.txt", 197},
      {"NonSubscriberPostAckTemplate.txt", 0}, {"NoSubscriberPostsTemplate.txt", 198},
      {"NoNonSubscriberPostsTemplate.txt", 199}, {"OversizedTemplate.txt", 201},
      {"ModeratorTemplate.txt", 200}, {"ModeratedSubscriberPostAckTemplate.txt", 216},
      {"ModeratedNonSubscriberPostAckTemplate.txt", 0}, {"MessageProbe.txt", 196},
  };
  // Each name occurs once in the table and the folder starts empty, so every round begins with its
  // file missing and then goes through the missing, empty and filled states in that order.
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuiltInTextOf(c.name), c.builtIn);
    // GetTemplateText replaces the string, unlike LoadTemplate, which appends. "stale" must be
    // gone even when the result is FALSE.
    std::string text = "stale";
    // Missing file: the built-in text, or nothing for a file-only template.
    EXPECT_EQ(GetTemplateText(c.name, text), c.builtIn != 0 ? TRUE : FALSE);
    EXPECT_EQ(text, c.builtIn != 0 ? LoadBuiltInText(c.builtIn) : "");
    if (c.builtIn != 0) {
      EXPECT_NE(text, "");
    }
    // An existing empty file wins over the built-in text; a file-only template still sends nothing.
    WriteFile(templates_ + "/" + c.name, "");
    // The return value alone does not tell whether there is text: a name with a built-in text
    // gives TRUE together with an empty string here.
    EXPECT_EQ(GetTemplateText(c.name, text), c.builtIn != 0 ? TRUE : FALSE);
    EXPECT_EQ(text, "");
    WriteFile(templates_ + "/" + c.name, "Hello %sendername%");
    EXPECT_EQ(GetTemplateText(c.name, text), TRUE);
    // The variable comes back unexpanded; filling it in is a separate step done by ExpandTemplate.
    EXPECT_EQ(text, "Hello %sendername%");
  }
  // Texts users and their filters know, word for word.
  EXPECT_EQ(LoadBuiltInText(212),
            "Your have successfully changed your \"Acknowledgement\" setting for %listsettings.listname%.\r\n"
            "\r\n-Merrowtide-\r\n");
  EXPECT_NE(LoadBuiltInText(206).find("%usersettings.noposts%"), std::string::npos);
  // The line with QUIT ends in a bare line feed while the next one ends in CR LF. Making the line
  // ends uniform would break this check.
  EXPECT_NE(LoadBuiltInText(218).find("\tQUIT\n  GET <infofile>\r\n"), std::string::npos);
  // 203 belongs to no template in the table above, so it is checked here on its own. Searching
  // backwards from position 0 makes this a test of how the text starts.
  EXPECT_EQ(LoadBuiltInText(203).rfind("Welcome to the %listsettings.listname% Mailing List.\r\n", 0), 0u);
  // A number without a text gives an empty string, not an error.
  EXPECT_EQ(LoadBuiltInText(213), "");
}

TEST(SubstituteVariables, Table) {
  // The keys are lower case because a name is lower-cased before it is looked up. The value of
  // "pct" contains a variable itself, to show that inserted text is not scanned again.
  const CMapStringToString map = {{"name", "Joe"}, {"pct", "100% %name%"}, {"a", "A"},
                                  {std::string(29, 'n'), "long"}};
  const std::string n29(29, 'n'), n30(30, 'n');
  struct Case {
    std::string text;
    // A name may have at most limit - 1 characters. With 30, a run of 30 is given up as a name and
    // copied, so the '%' after it opens a new name instead of closing the old one; that is why
    // "%name%" behind it still becomes "Joe".
    int limit;
    std::string expected;
  } cases[] = {
      {"Hi %name%!", 30, "Hi Joe!"},
      {"Hi %NaMe%!", 30, "Hi Joe!"},                       // names ignore case
      {"%Missing%", 30, "%missing%"},                      // unknown: lower-cased between '%'
      {"100%% sure", 30, "100%% sure"},                    // "%%" stays
      {"%pct%", 30, "100% %name%"},                        // values are data, never read again
      {"%a%%a%", 30, "AA"},
      {"%" + n29 + "%", 30, "long"},                       // 29 characters: a name
      {"%" + n30 + "%name%", 30, "%" + n30 + "Joe"},       // 30: copied, then a new name opens
      {"50% OFF and 20% more", 30, "50% off and 20% more"},  // as the original: a "name" between
      {"tail %unclosed", 30, "tail %unclosed"},            // the end inside a name loses nothing
      {"", 30, ""},
      {"%name%", 3, "%name%"},                             // limit 3: at most 2 characters
      {"%a%", 3, "A"},
      {"%" + std::string(200, 'q') + "%", 1000, "%" + std::string(128, 'q') + std::string(72, 'q') + "%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SubstituteVariables(c.text.c_str(), map, c.limit), c.expected);
  }
  // The limit is cut to 128: a 127-character name is looked up, a 128-character one is not.
  const CMapStringToString longNames = {{std::string(127, 'k'), "found"}};
  // 127 is the longest name possible, one less than the largest limit of 128, although the caller
  // asks for 1000.
  EXPECT_EQ(SubstituteVariables(("%" + std::string(127, 'k') + "%").c_str(), longNames, 1000), "found");
  // A null text is allowed and gives an empty string.
  EXPECT_EQ(SubstituteVariables(nullptr, map, 30), "");
}

// A fixed clock view: UTC, so "%x %X" of a known moment has a known text.
class ExpandTest : public ReplyTest {
 protected:
  // TZ is already set when this runs, because tz_ is built with the fixture. tzset makes the C
  // library take it up before any time is formatted.
  void SetUp() override {
    ReplyTest::SetUp();
    tzset();
  }
  void TearDown() override {
    ReplyTest::TearDown();
    // The override has to go before tzset is called. In the other order the C library would keep
    // UTC for the tests that follow in this process.
    tz_.reset();
    tzset();
  }
  // A pointer, so that TearDown can end the override at a chosen moment instead of waiting for the
  // fixture's destruction.
  std::unique_ptr<merrowtide::testing::ScopedEnv> tz_ = std::make_unique<merrowtide::testing::ScopedEnv>("TZ", "UTC");
};

TEST_F(ExpandTest, EveryVariable) {
  // The values differ where they can, so that a swapped field shows. Note that "mail" is the
  // reverse of m_NoMail, while "noposts" and "banned" show their fields directly.
  CListRecord list;
  list.m_Name = "Gardening";
  list.m_AdminId = "owner@example.org";
  list.m_Moderator = "mod@example.org";
  list.m_UpperLimit = 4096;
  list.m_SizeLimit = false;           // maxsize shows UPPERLIMIT whatever SIZELIMIT says
  list.m_DigestSent = CTime(883736430);  // 1998-01-02 10:20:30 UTC
  CSubscriberRecord sub;
  sub.m_Ack = true;
  sub.m_Conceal = false;
  sub.m_Digest = true;
  sub.m_NoMail = false;  // mail: Yes
  sub.m_Repro = true;
  sub.m_SubDate = CTime(946684799);  // 1999-12-31 23:59:59 UTC
  sub.m_TotPost = 42;
  sub.m_Banned = false;
  sub.m_NoPost = true;

  const char* text =
      "%listsettings.listname%|%listsettings.admin%|%listsettings.lastdigest%|%listsettings.listaddress%|"
      "%listsettings.maxsize%|%listsettings.moderator%|%listsettings.controlname%|%sendername%|"
      "%recipientname%|%confirmationid%|%usersettings.ack%|%usersettings.conceal%|%usersettings.digest%|"
      "%usersettings.mail%|%usersettings.repro%|%usersettings.subscribedate%|%usersettings.totalposts%|"
      "%usersettings.banned%|%usersettings.noposts%|%LISTSETTINGS.LISTNAME%|%nosuch.thing%";
  EXPECT_EQ(ExpandTemplate(text, &sub, &list, "r@x.org", "0badc0de", "s@y.org", TRUE, TRUE),
            "Gardening|owner@example.org|01/02/98 10:20:30|Gardening@example.org|4096|mod@example.org|"
            "lists@example.org|s@y.org|r@x.org|0badc0de|Yes|No|Yes|Yes|Yes|12/31/99 23:59:59|42|No|Yes|"
            "Gardening|%nosuch.thing%");

  // Date and time: the C library's "%x" and "%X" of now (the C locale here).
  const std::string now = ExpandTemplate("%date% %time%", nullptr, nullptr, nullptr, nullptr, nullptr, TRUE, TRUE);
  const std::string shape = "99/99/99 99:99:99";  // 9: any digit
  // The moment itself cannot be predicted, so only the form is compared. Starting from equal sizes
  // also keeps the loop from indexing past the end of a shorter result, since it stops as soon as
  // same is false.
  bool same = now.size() == shape.size();
  for (size_t i = 0; same && i < shape.size(); ++i)
    same = shape[i] == '9' ? (now[i] >= '0' && now[i] <= '9') : now[i] == shape[i];
  EXPECT_TRUE(same) << now;
}

TEST_F(ExpandTest, SwitchesAndMissingRecords) {
  // No size limit is set on this record, so the 65535 in the expected texts is the record's
  // default.
  CListRecord list;
  list.m_Name = "Knitting";
  CSubscriberRecord sub;
  sub.m_NoMail = true;
  const char* text = "[%usersettings.ack%][%usersettings.mail%][%recipientname%][%listsettings.listname%]"
                     "[%listsettings.maxsize%][%listsettings.controlname%][%sendername%][%confirmationid%]";
  struct Case {
    const char* what;
    const CSubscriberRecord* sub;
    const CListRecord* list;
    // user governs the %usersettings...% names and recipient governs %recipientname%. When a
    // switch is off its names stay in the text and can be filled in later; when it is on but the
    // record is missing they become empty.
    BOOL user, recipient;
    std::string expected;
  } cases[] = {
      {"both off: per-recipient names stay", &sub, &list, FALSE, FALSE,
       "[%usersettings.ack%][%usersettings.mail%][%recipientname%][Knitting][65535][lists@example.org][s@y][]"},
      {"both on", &sub, &list, TRUE, TRUE, "[No][No][r@x][Knitting][65535][lists@example.org][s@y][]"},
      {"no subscription: empty", nullptr, &list, TRUE, TRUE, "[][][r@x][Knitting][65535][lists@example.org][s@y][]"},
      {"no list: empty but the control address", &sub, nullptr, TRUE, FALSE,
       "[No][No][%recipientname%][][][lists@example.org][s@y][]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The confirmation id is null in every case, which gives the empty last bracket. The control
    // address comes from g_Settings and not from the list, so it is there even without a list
    // record.
    EXPECT_EQ(ExpandTemplate(text, c.sub, c.list, "r@x", nullptr, "s@y", c.user, c.recipient), c.expected);
  }
}

// The rule is one plain address: exactly one '@' with text on both sides, and no blanks, control
// characters or listed punctuation. This is stricter than what SendSingleMessage takes, which
// splits a list at ';'. A line break must fail as well, since the text after it could otherwise be
// read as an SMTP command of its own.
TEST(ReplyAddresses, IsValidAddressTable) {
  struct Case {
    const char* address;
    BOOL valid;
  } cases[] = {
      {"joe@example.org", TRUE},
      {"first.last+tag@sub.example.org", TRUE},
      {"", FALSE},
      {"joe.example.org", FALSE},       // no '@'
      {"joe @example.org", FALSE},      // blank
      {"<joe@example.org>", FALSE},     // angle brackets
      {"a@x,b@y", FALSE},               // two addresses
      {"a@x;b@y", FALSE},               // a list for the SMTP client
      {"a@b@c", FALSE},                 // more than one '@'
      {"@example.org", FALSE},          // nothing before the '@'
      {"joe@", FALSE},                  // nothing after it
      {"joe@example.org\r", FALSE},     // control characters
      {"joe@example.org\nRCPT TO:<x@y>", FALSE},
      {"joe\t@example.org", FALSE},
      {"joe\x7f@example.org", FALSE},
      {"j!oe@x", FALSE}, {"j(oe@x", FALSE}, {"j)oe@x", FALSE}, {"j/oe@x", FALSE},
      {"j:oe@x", FALSE}, {"j\\oe@x", FALSE}, {"j[oe@x", FALSE}, {"j]oe@x", FALSE},
      {"j\xe9@example.org", TRUE},      // 8-bit bytes pass through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsValidAddress(c.address), c.valid);
  }
  // Null counts as an invalid address, so callers need no check of their own.
  EXPECT_EQ(IsValidAddress(nullptr), FALSE);
  // The second argument is a set of characters, not a substring: "abc" and "xyc" share the 'c'. An
  // empty set matches nothing.
  EXPECT_EQ(ContainsAnyOf("abc", "xyc"), TRUE);
  EXPECT_EQ(ContainsAnyOf("abc", "xyz"), FALSE);
  EXPECT_EQ(ContainsAnyOf("abc", ""), FALSE);
}

TEST_F(ReplyTest, SenderLoopMarkerAndOwnAddresses) {
  // From and X-Loop both occur twice on purpose, with blanks and mixed case in the later ones, to
  // fix which occurrence counts and how it is cleaned.
  const MailMessage message = ParseMessage(
      "From: Early <early@example.net>\n"
      "Reply-To: other@example.net\n"
      "Sender: sender@example.net\n"
      "From: \"Joe Q\" <  Joe.Q@Example.NET >\n"
      "X-Loop: someone@else\n"
      "X-Loop:   LISTS@example.ORG  \n"
      "\nbody\n");
  EXPECT_EQ(GetSenderAddress(message, FALSE), "Joe.Q@Example.NET");  // the last From, trimmed
  // TRUE asks for the address in lower case; FALSE keeps it as written.
  EXPECT_EQ(GetSenderAddress(message, TRUE), "joe.q@example.net");
  EXPECT_EQ(HasOwnXLoop(message), TRUE);
  // The last X-Loop decides. Our own address stands in the first one here, and the later foreign
  // one makes the result FALSE.
  EXPECT_EQ(HasOwnXLoop(ParseMessage("From: a@b\nX-Loop: lists@example.org\nX-Loop: x@y\n\n")), FALSE);
  // The same line after the blank line is body text and does not count as a marker.
  EXPECT_EQ(HasOwnXLoop(ParseMessage("From: a@b\n\nX-Loop: lists@example.org\n")), FALSE);
  // Reply-To is no substitute for a missing From; the sender is then empty.
  EXPECT_EQ(GetSenderAddress(ParseMessage("Reply-To: a@b\n\n"), TRUE), "");

  // g_ListCache is shared by the whole process, so its content is set aside here and swapped back
  // below. The checks in between use EXPECT and not ASSERT, because a fatal failure would return
  // early and leave the two test lists in the cache.
  std::vector<CListRecord> saved;
  {
    std::lock_guard<std::mutex> lock(g_csListCache);
    saved.swap(g_ListCache);
    for (const char* name : {"Gardening", "Knitting"}) {
      CListRecord list;
      list.m_Name = name;
      g_ListCache.push_back(list);
    }
  }
  EXPECT_EQ(IsFromOurselves("LISTS@Example.Org"), TRUE);
  EXPECT_EQ(IsFromOurselves("gardening@EXAMPLE.org"), TRUE);
  EXPECT_EQ(IsFromOurselves("Knitting@example.org"), TRUE);
  // The list name matches but the domain does not, and both parts must. In the next check the
  // domain matches but "joe" is neither a list nor the control name.
  EXPECT_EQ(IsFromOurselves("knitting@example.net"), FALSE);
  EXPECT_EQ(IsFromOurselves("joe@example.org"), FALSE);
  {
    std::lock_guard<std::mutex> lock(g_csListCache);
    g_ListCache.swap(saved);
  }
  // Each of the three matches must also leave a log line naming what matched, spelled as in the
  // list record ("Gardening") and not as in the address tested.
  const std::string log = LogText();
  EXPECT_NE(log.find("Message is from the control account.  Ignoring message to avoid message loop!"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Message is from list Gardening.  Ignoring message to avoid message loop!"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Message is from list Knitting.  Ignoring message to avoid message loop!"),
            std::string::npos) << log;
}

// The header fields of a received message and its body, as Python's email package reads them.
std::string ParsedByPython(const std::string& path) {
  // get_all prints every occurrence as a Python list, so a doubled header shows as two entries and
  // an absent one as None. The date changes with each run, so only its readability is printed. %r
  // writes a line end as \n, which is why the expected bodies hold a backslash and an 'n'.
  const char* script =
      "import email, email.policy, email.utils, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
      "for k in ('From', 'To', 'X-Loop', 'Subject', 'Reply-To'):\n"
      "    print('%s=%s' % (k, m.get_all(k)))\n"
      "print('Date-ok=%s' % (email.utils.parsedate_to_datetime(m['Date']) is not None))\n"
      "print('Body=%r' % m.get_payload().replace('\\r\\n', '\\n'))\n";
  merrowtide::base::RunResult run =
      merrowtide::base::RunProgram({"/usr/bin/python3", "-c", script, path}, {}, false);
  // A missing or unreadable Date makes the script raise an exception, which ends it with a nonzero
  // code and fails here.
  EXPECT_EQ(run.exitCode, 0) << run.output << run.error;
  return run.output;
}

class SendTest : public ReplyTest {
 protected:
  bool StartSink(const std::vector<std::string>& rules) {
    std::string error;
    if (!sink_.Start(rules, &error)) {
      ADD_FAILURE() << "aiosmtpd did not start: " << error;
      return false;
    }
    // Sending functions find the server through this setting, so it must be stored after the start
    // and before the first send.
    return g_Settings.SetSMTPServer(sink_.Server());
  }
  merrowtide::testing::SmtpSink sink_;
};

TEST_F(SendTest, ReplyArrivesWithItsHeadersAtExactlyOneAddress) {
  ASSERT_TRUE(StartSink({}));
  // MakeReply supplies From, To, X-Loop, Subject and Date; Reply-To is left to the caller and
  // added next.
  MailMessage reply = MakeReply("joe@example.net", "Request for information");
  reply.AddField("Reply-To", GetControlAddress().c_str());
  // Text from a message is data: a '%' in it is no format.
  reply.body = ExpandTemplate("Hello %sendername%, 100% done %s %n\n", nullptr, nullptr,
                              "joe@example.net", nullptr, "%s%n%x@example.net", TRUE, TRUE);
  EXPECT_EQ(SendReply(reply), 0);
  ASSERT_EQ(sink_.MessageCount(), 1);
  // The envelope lists the sender first and then each recipient, so two entries mean exactly one
  // recipient.
  EXPECT_EQ(sink_.Envelope(1), (std::vector<std::string>{"lists@example.org", "joe@example.net"}));
  // In the body, "% done %" is taken for an unknown name and put back unchanged, and the last '%'
  // opens a name that does not end, so it stays too. The sender's own "%s%n%x" arrives untouched.
  EXPECT_EQ(ParsedByPython(sink_.Folder() + "/1.msg"),
            "From=['lists@example.org']\n"
            "To=['joe@example.net']\n"
            "X-Loop=['lists@example.org']\n"
            "Subject=['Request for information']\n"
            "Reply-To=['lists@example.org']\n"
            "Date-ok=True\n"
            "Body='Hello %s%n%x@example.net, 100% done %s %n\\n'\n");

  // No subject asked, none sent.
  EXPECT_EQ(SendReply(MakeReply("ann@example.net", nullptr)), 0);
  ASSERT_EQ(sink_.MessageCount(), 2);
  // None means that the header is absent, which differs from a Subject with an empty value.
  EXPECT_NE(ParsedByPython(sink_.Folder() + "/2.msg").find("Subject=None\n"), std::string::npos);

  // SendSingleMessage itself takes a configured list of recipients.
  EXPECT_EQ(SendSingleMessage("lists@example.org", "m1@example.net; m2@example.net", "Subject: x\n\nbody\n"), 0);
  ASSERT_EQ(sink_.MessageCount(), 3);
  EXPECT_EQ(sink_.Envelope(3), (std::vector<std::string>{"lists@example.org", "m1@example.net", "m2@example.net"}));
}

TEST_F(SendTest, AReplyToAnAddressThatIsNotOnePlainAddressGoesNowhere) {
  ASSERT_TRUE(StartSink({}));
  // The first entry would be a valid list for SendSingleMessage, so the refusal has to come from
  // SendReply. An empty address is refused in the same way.
  for (const char* to : {"a@x.org;b@y.org", "a@x.org,b@y.org", "a@x.org\r\nRCPT TO:<b@y.org>", "a@x.org\r",
                         "<a@x.org>", ""}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(SendReply(MakeReply(to, "Help for Merrowtide")), SMTP_ERR_BADRECIPIENT);
  }
  // Nothing reached the server: the next good reply is the first message it holds.
  EXPECT_EQ(SendReply(MakeReply("c@z.org", "Help for Merrowtide")), 0);
  ASSERT_EQ(sink_.MessageCount(), 1);
  EXPECT_EQ(sink_.Envelope(1), (std::vector<std::string>{"lists@example.org", "c@z.org"}));
  // The refusal is logged with the destination as given, so the log shows which address was turned
  // down even though nothing was sent.
  EXPECT_NE(LogText().find("Destination: a@x.org;b@y.org SMTP Server: " + sink_.Server() +
                           "  Reason: Invalid return address"),
            std::string::npos)
      << LogText();
}

TEST_F(SendTest, FailuresAreLoggedWithTheirReasonAndNeverReadAsSuccess) {
  // The three rules refuse at different steps: RCPT by recipient, DATA and MAIL by sender. Each
  // case below uses an address that sets off one of them.
  ASSERT_TRUE(StartSink({"rcpt:gone@example.net:550 No such user", "data:big@example.org:552 Too big",
                         "mail:busy@example.org:451 Try later"}));
  struct Case {
    const char* from;
    const char* to;
    int code;
    // Compared as the beginning of the logged reason. The last one stops before the error number,
    // so that number is not tested.
    const char* reason;
  } cases[] = {
      {"lists@example.org", "gone@example.net", -9, "Email address does not exist!"},
      {"big@example.org", "joe@example.net", -13, "Message is too large!"},
      // A temporary refusal has no code of its own: still a failure, with an unknown reason.
      {"busy@example.org", "joe@example.net", -1, "Unknown reason.  Error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(SendSingleMessage(c.from, c.to, "Subject: t\n\nbody\n"), c.code);
    // Sender and recipient are part of the text searched for, so a line left by an earlier case
    // cannot satisfy this one.
    const std::string line = std::string("Unable to send message.  Originator: ") + c.from +
                             " Destination: " + c.to + " SMTP Server: " + sink_.Server() + "  Reason: " + c.reason;
    EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  }
  // Even the message refused at DATA, after its recipient was accepted, must not be stored.
  EXPECT_EQ(sink_.MessageCount(), 0);

  // Nobody listening.
  const std::string down = "127.0.0.1:" + std::to_string(merrowtide::testing::FreePort());
  ASSERT_TRUE(g_Settings.SetSMTPServer(down));
  EXPECT_EQ(SendSingleMessage("lists@example.org", "joe@example.net", "x"), -14);
  // The address of the dead port is included in the search, which ties the line to this attempt
  // and not to the sends through the sink.
  EXPECT_NE(LogText().find("SMTP Server: " + down + "  Reason: Failed to connect to SMTP server!"), std::string::npos);

  // A server that refuses us at the greeting, and one that refuses HELO.
  using merrowtide::testing::ScriptedPeer;
  {
    // The refusal arrives in place of the 220 greeting. The connection itself succeeded, so the
    // code is -15 and not the -14 of a failed connect.
    ScriptedPeer peer({ScriptedPeer::Send("554 Go away\r\n"), ScriptedPeer::Line()});
    ASSERT_TRUE(g_Settings.SetSMTPServer(peer.Server()));
    EXPECT_EQ(SendSingleMessage("lists@example.org", "joe@example.net", "x"), -15);
    EXPECT_NE(LogText().find("Reason: Received error code from remote mail server, or server did not respond "
                             "once connected"),
              std::string::npos);
  }
  {
    // Here the greeting is accepted and the 501 answers the client's first line, which gives -16.
    // The reason searched for below occurs in no earlier send of this test.
    ScriptedPeer peer({ScriptedPeer::Send("220 hi\r\n"), ScriptedPeer::Line(), ScriptedPeer::Send("501 No\r\n"),
                       ScriptedPeer::Line()});
    ASSERT_TRUE(g_Settings.SetSMTPServer(peer.Server()));
    EXPECT_EQ(SendSingleMessage("lists@example.org", "joe@example.net", "x"), -16);
    EXPECT_NE(LogText().find("Reason: Received error after HELO"), std::string::npos);
  }
}

}  // namespace
