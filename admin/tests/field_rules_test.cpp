// The rules every field shares, without a database: the shared validator of the data store, the
// historical checks with their message ids, line-end and date conversions, which pages the main
// sheet shows, and the Service page's state table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "admin/field_exchange.h"
#include "admin/service_controller.h"
#include "admin/settings_controllers.h"
#include "admin/strings.h"
#include "admin/tests/recording_prompter.h"
#include "datastore/field_check.h"
#include "datastore/dbmanager.h"

namespace merrowtide::admin::test {
namespace {

namespace fc = merrowtide::fieldcheck;

// Picks the validator for a table row, so that one table can mix the kinds of field.
enum class Kind { Address, Account, ListName, Password, Line };

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added.
bool RunCheck(Kind kind, const std::string& v, size_t max, std::string* why) {
  switch (kind) {
    case Kind::Address: return fc::CheckAddress(v, max, why);
    case Kind::Account: return fc::CheckAccountName(v, max, why);
    case Kind::ListName: return fc::CheckListName(v, max, why);
    case Kind::Password: return fc::CheckPassword(v, max, why);
    case Kind::Line: return fc::CheckLineText(v, max, why);
  }
  // Reached only by a value outside the enumerators; it counts as refused.
  return false;
}

// Compares the exact message as well as the verdict, so a value refused for the wrong reason fails
// too.
TEST(SharedValidator, RefusesWhatWouldSplitACommandOrAList) {
  struct Case {
    Kind kind;
    std::string value;
    // The longest length still accepted: with 79, a text of 79 characters passes and one of 80 is
    // refused.
    size_t max;
    const char* message;  // nullptr: accepted
  };
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a"; with 5 it holds a, NUL, b, @ and c.
  const std::string nul("a\0b@c", 5);
  // Rows that break two rules fix the order of the checks: "a@b\r\nRCPT TO:<x@y>" holds a blank as
  // well as CR LF, and the control characters are what is reported. An empty address passes, and
  // so does one without an '@' (79 times 'a'); those two demands belong to Exchange, tested below.
  const std::vector<Case> cases = {
      // Addresses: control characters end SMTP and POP3 command lines; separators make lists.
      {Kind::Address, "a@b.example", 79, nullptr},
      {Kind::Address, "", 79, nullptr},
      {Kind::Address, "o'brien@b.example", 79, nullptr},
      // 8-bit text (UTF-8 or Latin-1): plain SMTP carries no such address, so none could be mailed.
      {Kind::Address, "caf\xc3\xa9@b.example", 79,
       "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be delivered."},
      {Kind::Account, "caf\xe9", 79,
       "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be delivered."},
      {Kind::Address, "a@b\r\nRCPT TO:<x@y>", 79, "Control characters are not allowed."},
      {Kind::Address, "a\t@b", 79, "Control characters are not allowed."},
      {Kind::Address, nul, 79, "Control characters are not allowed."},
      {Kind::Address, "a@b\x7f", 79, "Control characters are not allowed."},
      {Kind::Address, "a b@c", 79, "Blanks are not allowed."},
      {Kind::Address, "a@b,c@d", 79, "Only one address is allowed: ',' and ';' separate addresses."},
      {Kind::Address, "a@b;c@d", 79, "Only one address is allowed: ',' and ';' separate addresses."},
      {Kind::Address, std::string(79, 'a'), 79, nullptr},
      {Kind::Address, std::string(80, 'a'), 79, "The text is too long (at most 79 characters)."},
      // Account names follow the address rules.
      {Kind::Account, "control", 79, nullptr},
      {Kind::Account, "con\ntrol", 79, "Control characters are not allowed."},
      // List names also become file names.
      {Kind::ListName, "tools", 79, nullptr},
      {Kind::ListName, "../x", 79, "A list name may not hold '/', '\\', quotes or '@'."},
      {Kind::ListName, "a\\b", 79, "A list name may not hold '/', '\\', quotes or '@'."},
      {Kind::ListName, "it's", 79, "A list name may not hold '/', '\\', quotes or '@'."},
      {Kind::ListName, "..", 79, "A list name may not be \".\" or \"..\"."},
      // Passwords may hold blanks (a remote server's rule), never control characters.
      {Kind::Password, "pass word", 32, nullptr},
      {Kind::Password, "pass\r\nQUIT", 32, "Control characters are not allowed."},
      {Kind::Password, std::string(33, 'p'), 32, "The text is too long (at most 32 characters)."},
      {Kind::Line, "/var/spool/merrowtide", 255, nullptr},
      {Kind::Line, "/var/spool\n", 255, "Control characters are not allowed."},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters and NUL, which keeps the trace readable for these
    // values.
    SCOPED_TRACE(::testing::PrintToString(c.value));
    // Filled beforehand so that a refusal which sets no message shows up as "untouched" instead of
    // an empty text.
    std::string why = "untouched";
    bool ok = RunCheck(c.kind, c.value, c.max, &why);
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << why;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(why, c.message);
    }
  }
  // Stored text may run over several lines, so CR, LF and tab pass here although the one-line
  // checks refuse them. NUL is still refused, and the limit itself is accepted: kMaxStoredText
  // characters pass, one more fails.
  std::string why;
  EXPECT_TRUE(fc::CheckStoredText("line\r\n\tmore\n", &why));
  EXPECT_FALSE(fc::CheckStoredText(std::string("a\0b", 3), &why));
  EXPECT_FALSE(fc::CheckStoredText(std::string(fc::kMaxStoredText + 1, 'x'), &why));
  EXPECT_TRUE(fc::CheckStoredText(std::string(fc::kMaxStoredText, 'x'), &why));
}

// The historical exchanges: their message ids, in the order the page checks.
TEST(Exchange, MessagesOfTheSharedChecks) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> run;
    // The complete list of messages expected, in order; empty means that the value passes.
    std::vector<std::string> errors;
  };
  // The first argument of each check is the field's id, which matters only in the last row. A tab
  // is judged differently by two checks: NoSpaces counts it as a blank (104), EmailAddress as a
  // control character. Numbers fail in two ways as well: 9 and 864001 are outside 10 to 864000 and
  // get the range message, while an empty text and 99999999999, too large for 32 bits, are not
  // taken as integers at all.
  const std::vector<Case> cases = {
      {"empty address passes", [](Exchange& x) { x.EmailAddress(1, ""); }, {}},
      {"address", [](Exchange& x) { x.EmailAddress(1, "a@b"); }, {}},
      {"blank in address", [](Exchange& x) { x.EmailAddress(1, "a b@c"); }, {LoadString(105)}},
      {"no at sign", [](Exchange& x) { x.EmailAddress(1, "ab"); }, {LoadString(106)}},
      {"tab in address", [](Exchange& x) { x.EmailAddress(1, "a\t@b"); },
       {"Control characters are not allowed."}},
      {"no spaces", [](Exchange& x) { x.NoSpaces(1, "a\tb"); }, {LoadString(104)}},
      {"no special", [](Exchange& x) { x.NoSpecialChars(1, "a@b"); }, {LoadString(107)}},
      {"no special: control", [](Exchange& x) { x.NoSpecialChars(1, "a\x01"); },
       {"Control characters are not allowed."}},
      {"blank field", [](Exchange& x) { x.TextLength(1, "", 1, 79); }, {LoadString(109)}},
      {"too long", [](Exchange& x) { x.TextLength(1, std::string(80, 'x'), 1, 79); }, {LoadString(108)}},
      {"too long, may be blank", [](Exchange& x) { x.TextLength(1, std::string(80, 'x'), 0, 79); },
       {LoadString(108)}},
      {"quotes", [](Exchange& x) { x.ForbiddenChars(1, "a'b", "'\""); }, {LoadString(107)}},
      {"number below", [](Exchange& x) { uint32_t n; x.Number(1, "9", 10, 864000, &n); },
       {"Please enter an integer between 10 and 864000."}},
      {"number above", [](Exchange& x) { uint32_t n; x.Number(1, "864001", 10, 864000, &n); },
       {"Please enter an integer between 10 and 864000."}},
      {"blank number", [](Exchange& x) { uint32_t n; x.Number(1, "", 10, 864000, &n); },
       {"Please enter an integer."}},
      {"huge number", [](Exchange& x) { uint32_t n; x.Number(1, "99999999999", 0, 4294967295u, &n); },
       {"Please enter an integer."}},
      // Only the first failure is shown, and it names its field.
      {"first failure only",
       [](Exchange& x) {
         x.TextLength(7, "", 1, 79);
         // "bad" has no '@' and would give message 106 on its own. After the failure of field 7 it
         // adds no message, and the failed field stays 7.
         x.EmailAddress(8, "bad");
         EXPECT_EQ(x.FailedField(), 7);
       },
       {LoadString(109)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prompter and Exchange for each row, because a failure sticks to its Exchange and would
    // silence the rows after it.
    RecordingPrompter p;
    Exchange x(p);
    c.run(x);
    EXPECT_EQ(p.Errors(), c.errors);
    EXPECT_EQ(x.Failed(), !c.errors.empty());
  }
}

TEST(LineEnds, ToCrLfAndBack) {
  struct Case {
    // The same text in both forms: LF alone as stored, CR LF as edited.
    std::string stored, edit;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"no end", "no end"},
      {"\n\n", "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ToCrLf(c.stored), c.edit);
    // The way back restores the text exactly because the stored samples hold no CR; the lines
    // below show what becomes of a stray one.
    EXPECT_EQ(ToLf(ToCrLf(c.stored)), c.stored);
  }
  EXPECT_EQ(ToCrLf("a\r\nb"), "a\r\nb");       // an existing CR LF stays
  EXPECT_EQ(ToLf("a\rb"), "a\nb");             // a lone CR inside becomes LF
  EXPECT_EQ(ToLf("ab\r"), "ab");               // a trailing CR is dropped
  // The first CR stands alone and becomes an LF, then the CR LF pair becomes another: two line
  // ends, not one.
  EXPECT_EQ(ToLf("a\r\r\nb"), "a\n\nb");
}

// Sets the process to Berlin time for each test, since the conversions depend on the local zone,
// and puts the former zone back so that later tests in the same process are not affected.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv() below may invalidate the pointer that getenv()
    // returned.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the changed TZ; the local time functions are not all bound to
    // look at it again by themselves.
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  // Tells a TZ that was unset from one that was empty, which saved_ alone cannot do.
  bool had_ = false;
};

TEST_F(DateTest, RoundTripsToTheSecondAcrossDaylightSaving) {
  // 2026-03-29 is the spring change in Berlin; 2026-10-25 the autumn one.
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 29;
  t.tm_hour = 12;
  t.tm_min = 34;
  t.tm_sec = 56;
  // Leaves it to mktime() to find out whether summer time holds at that moment.
  t.tm_isdst = -1;
  const int64_t noon = mktime(&t);
  // The samples lie on both sides of the clock changes. noon is 12:34:56 in summer time; 12 hours
  // less one second earlier is 23:34:57 on March 28, still winter time. 210 days after noon is
  // October 25, 11:34:56, with the clock set back.
  for (int64_t time : {int64_t{0} + 86400, noon, noon - 12 * 3600 + 1, noon + 210 * 86400,
                       int64_t{2085000000}}) {
    SCOPED_TRACE(time);
    EXPECT_EQ(VariantDateToTime(TimeToVariantDate(time)), time);
  }
  // The DATE counts local calendar days from 1899-12-30: local noon is a half day.
  double date = TimeToVariantDate(noon);
  // The fraction follows the clock on the wall, 45296 / 86400, or about 0.5243, although only 11
  // hours 34 minutes had passed since midnight on this day of the spring change. The tolerance of
  // 1e-9 days is under a tenth of a millisecond.
  EXPECT_NEAR(date - static_cast<int64_t>(date), (12 * 3600 + 34 * 60 + 56) / 86400.0, 1e-9);
  EXPECT_EQ(static_cast<int64_t>(date), 46110);  // 2026-03-29
}

// Compares whole vectors, so the order of the pages counts as well as which ones appear.
TEST(MainSheet, PagesByDatabaseState) {
  using P = SheetPage;
  struct Case {
    bool open;
    int type;
    bool services;
    std::vector<P> pages;
  };
  // How the rows differ: MailingLists and DataPages need an open database, and Service follows the
  // services flag. DatabaseSecurity comes with PostgreSQL, SQL Server and the unknown type, the
  // last even while closed. Maintenance belongs to FoxPro, but only when open: the closed FoxPro
  // row has just General and Advanced.
  const std::vector<Case> cases = {
      {false, CDatabaseManager::dbUnknown, true, {P::General, P::Advanced, P::DatabaseSecurity, P::Service}},
      {true, CDatabaseManager::dbSQLite, true,
       {P::General, P::MailingLists, P::DataPages, P::Advanced, P::Service}},
      {true, CDatabaseManager::dbPostgreSQL, false,
       {P::General, P::MailingLists, P::DataPages, P::Advanced, P::DatabaseSecurity}},
      {true, CDatabaseManager::dbSQLServer, false,
       {P::General, P::MailingLists, P::DataPages, P::Advanced, P::DatabaseSecurity}},
      {true, CDatabaseManager::dbFoxPro, false,
       {P::General, P::MailingLists, P::DataPages, P::Advanced, P::Maintenance}},
      {false, CDatabaseManager::dbFoxPro, false, {P::General, P::Advanced}},
      {true, CDatabaseManager::dbAccess, false, {P::General, P::MailingLists, P::DataPages, P::Advanced}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "open=" << c.open << " type=" << c.type);
    EXPECT_EQ(ComposeMainSheet(c.open, c.type, c.services), c.pages);
  }
}

TEST(ServicePage, StateTable) {
  // Goes through the three states that have a display, 1, 4 and 7, and the values around them,
  // which have none.
  for (int state = 0; state <= 7; ++state) {
    SCOPED_TRACE(state);
    // The marker text shows whether ShowState() wrote a status: for the other states "before" has
    // to survive. Both buttons start disabled, so an enabled one was enabled by the call.
    ServiceDisplay d{"before", false, false};
    ShowState(state, &d);
    switch (state) {
      case 1: EXPECT_EQ(d.status, "Stopped."); EXPECT_TRUE(d.startEnabled); EXPECT_FALSE(d.stopEnabled); break;
      case 4: EXPECT_EQ(d.status, "Running."); EXPECT_FALSE(d.startEnabled); EXPECT_TRUE(d.stopEnabled); break;
      case 7: EXPECT_EQ(d.status, "Paused."); EXPECT_TRUE(d.startEnabled); EXPECT_TRUE(d.stopEnabled); break;
      default: EXPECT_EQ(d.status, "before"); EXPECT_FALSE(d.startEnabled); EXPECT_FALSE(d.stopEnabled);
    }
  }
}

TEST(Strings, FormatTakesTheValueAsData) {
  // The list name itself holds %s and %n. Were it read as a format, %s would fetch an argument
  // that does not exist and %n would write to memory; it has to come out unchanged.
  EXPECT_EQ(FormatString(116, "100%s%n"), "Are you sure you want to delete the list 100%s%n?");
}

}  // namespace
}  // namespace merrowtide::admin::test
