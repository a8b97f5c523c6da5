// The monitor's logic without a server or widgets: the order of the tabs, the seven texts and the
// dates in local time, the saved window position, the registry functions with their hive
// prefixes, and the connection failure texts.
#include "monitor/monitor_model.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

namespace {

namespace com = merrowtide::com;
namespace mon = merrowtide::monitor;

// Runs each stored name through ListTabs::Label, so the expectations read as display texts: the
// aggregate, added under the empty name, comes out as "All Lists".
std::vector<std::string> Labels(const mon::ListTabs& tabs) {
  std::vector<std::string> out;
  for (int i = 0; i < tabs.size(); ++i) out.push_back(mon::ListTabs::Label(tabs.at(i).name));
  return out;
}

TEST(ListTabs, OrderIgnoresCaseAndDuplicates) {
  struct Case {
    const char* label;
    std::vector<std::string> arrivals;
    std::vector<std::string> tabs;
  };
  // Where names differ only in case, the spelling that came first stays: in the second case seven
  // arrivals leave four tabs, and "beta" is kept when "Beta" follows.
  const std::vector<Case> cases = {
      {"aggregate first, the rest without regard to case", {"", "beta", "Alpha", "gamma"},
       {"All Lists", "Alpha", "beta", "gamma"}},
      {"a name in another case gets no tab", {"", "beta", "Alpha", "gamma", "ALPHA", "Beta", "alpha"},
       {"All Lists", "Alpha", "beta", "gamma"}},
      {"the aggregate goes first whenever it comes", {"beta", "alpha", ""}, {"All Lists", "alpha", "beta"}},
      {"a second aggregate is ignored", {"", "x", ""}, {"All Lists", "x"}},
      {"prefixes sort before longer names", {"", "ab", "a", "AB-list", "a1"}, {"All Lists", "a", "a1", "ab", "AB-list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mon::ListTabs tabs;
    // The result is dropped on purpose: a repeated name reports -1, which these cases expect, and
    // only the final order is judged.
    for (const std::string& name : c.arrivals) (void)tabs.Add(name, nullptr);
    EXPECT_EQ(Labels(tabs), c.tabs);
  }
}

TEST(ListTabs, AddReportsThePositionAndFindSkipsTheAggregate) {
  mon::ListTabs tabs;
  EXPECT_EQ(tabs.Add("", nullptr), 0);
  EXPECT_EQ(tabs.Add("beta", nullptr), 1);
  // "Alpha" sorts before "beta" and so takes position 1, right behind the aggregate. That moves
  // "beta" to 2, where Find("BETA") meets it below: a position holds only until the tabs next
  // change.
  EXPECT_EQ(tabs.Add("Alpha", nullptr), 1);
  EXPECT_EQ(tabs.Add("ALPHA", nullptr), -1);
  EXPECT_EQ(tabs.Find("BETA"), 2);
  EXPECT_EQ(tabs.Find("alpha"), 1);
  EXPECT_EQ(tabs.Find(""), -1);  // the aggregate is never removed
  EXPECT_EQ(tabs.Find("gamma"), -1);
  tabs.RemoveAt(tabs.Find("alpha"));
  tabs.RemoveAt(7);  // outside: nothing
  EXPECT_EQ(Labels(tabs), (std::vector<std::string>{"All Lists", "beta"}));
}

// TZ for the scope, with the C library told of each change.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    env_.emplace("TZ", zone);
    // The C library keeps the zone it last read, so changing the variable alone might not reach
    // later local time conversions.
    tzset();
  }
  // The variable is given up by hand before tzset. Left to the member's own destructor, that would
  // happen after this body, and tzset would read the scope's zone once more.
  ~ZoneScope() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<merrowtide::testing::ScopedEnv> env_;
};

TEST(StatisticsTexts, DatesAreShownInLocalTimeWithoutSeconds) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  const QLocale c = QLocale::c();
  // 2026-12-16 09:30:45 UTC.
  const DATE date = com::DateFromUnixTime(1797413445);
  struct Case {
    // A POSIX zone string, whose offset is what must be added to local time to get UTC: "XST-2" is
    // therefore east of Greenwich and "YST10" west. Such strings need no zone database on the
    // machine.
    const char* zone;
    const QLocale* locale;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTC0", &us, "12/16/26 9:30\u202fAM"},
      {"XST-2", &us, "12/16/26 11:30\u202fAM"},   // two hours east of UTC
      {"YST10", &us, "12/15/26 11:30\u202fPM"},   // ten hours west: the day before
      {"XST-2", &de, "16.12.26 11:30"},
      {"UTC0", &c, "16 Dec 2026 09:30"},  // its short time has seconds, which are left out
  };
  // Inside the loop c is the case and hides the QLocale of the same name, whose address the table
  // has already taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneScope zone(c.zone);
    std::string shown = mon::FormatStatisticsDate(date, *c.locale);
    // Qt versions differ in the space before AM/PM (narrow no-break or plain).
    std::string expect = c.text;
    // The expectation is adapted only if the result has no narrow no-break space at all. That
    // character is three bytes in UTF-8, hence the replacement by its string size. The texts
    // without AM/PM hold none and stay as they are.
    if (shown.find("\u202f") == std::string::npos) {
      const size_t at = expect.find("\u202f");
      if (at != std::string::npos) expect.replace(at, std::string("\u202f").size(), " ");
    }
    EXPECT_EQ(shown, expect);
  }
  // A zero DATE counts as no date; taken literally it would be midnight of 30 December 1899.
  EXPECT_EQ(mon::FormatStatisticsDate(DATE{}, us), "n/a");
}

TEST(StatisticsTexts, NumbersOrNotAvailableInAllSeven) {
  ZoneScope utc("UTC0");
  const QLocale de(QLocale::German, QLocale::Germany);
  mon::StatisticsValues v;
  v.totalIncoming = 1234567;  // "%d": no grouping
  v.newSubscribers = 2;
  v.totalOutgoing = -3;
  v.unsubscribers = 0;
  v.rejects = 2147483647;
  v.lastCleared = com::DateFromUnixTime(1797413445);
  const mon::DisplayTexts texts = mon::FormatStatistics(&v, de);
  // The third text belongs to a count that was not set above, so an unset value is told apart from
  // real ones: 0 is shown as "0", and even -3 as a number.
  EXPECT_EQ(texts, (mon::DisplayTexts{"1234567", "2", "n/a", "-3", "0", "2147483647", "16.12.26 09:30"}));
  // A null pointer in place of the values turns every text, the date included, into "n/a".
  const mon::DisplayTexts failed = mon::FormatStatistics(nullptr, de);
  for (const std::string& t : failed) EXPECT_EQ(t, "n/a");
  EXPECT_EQ(mon::ReadStatistics(nullptr, &v), E_POINTER);
}

TEST(WindowPosition, OnlyAPointInsideTheWorkAreaIsUsed) {
  const mon::WorkArea area{100, 50, 1100, 850};  // 1000 x 800 below a 50-pixel panel
  struct Case {
    const char* text;
    std::optional<mon::Point> placed;
  };
  // The setting is an offset from the work area's top left corner, not a screen position: "30,40"
  // gives 100 + 30 and 50 + 40. The right and bottom edges are exclusive, so with a width of 1000
  // the offset 999 is accepted and 1000 is not.
  const std::vector<Case> cases = {
      {"30,40", mon::Point{130, 90}},
      {"0,0", mon::Point{100, 50}},
      {" 12 , 7", std::nullopt},          // scanf's %d skips blanks only before a number
      {" 12, 7", mon::Point{112, 57}},
      {"999,799", mon::Point{1099, 849}},  // the last pixel inside
      {"1000,10", std::nullopt},           // right edge: outside
      {"10,800", std::nullopt},
      {"-1,10", std::nullopt},
      {"10,-1", std::nullopt},
      {"2147483647,0", std::nullopt},      // no wrap into the area
      {"99999999999,0", std::nullopt},
      {"", std::nullopt},
      {"12", std::nullopt},
      {"a,b", std::nullopt},
      {"12;7", std::nullopt},
      {"5,6garbage", mon::Point{105, 56}},  // as scanf reads it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mon::PlaceFromSetting(c.text, area), c.placed);
  }
  // The way back subtracts the corner: 130 - 100 and 90 - 50. The round trip below goes through
  // "540,430".
  EXPECT_EQ(mon::PositionSetting(mon::Point{130, 90}, area), "30,40");
  EXPECT_EQ(mon::PlaceFromSetting(mon::PositionSetting(mon::Point{640, 480}, area), area),
            (mon::Point{640, 480}));
}

TEST(MonitorRegistry, PrefixesChooseTheHiveAndTypesMustMatch) {
  merrowtide::testing::TempRoot root;
  // Both hives get the same path and value name with different data, so a prefix that was ignored
  // would make the second write replace the first and fail the reads below. Without a prefix the
  // current user's hive is meant.
  ASSERT_TRUE(mon::SetRegistryString("Server", "listhost", "HKCU\\Software\\Korvane\\Merrowtide\\Monitor"));
  ASSERT_TRUE(mon::SetRegistryString("Server", "machine-wide", "HKLM\\Software\\Korvane\\Merrowtide\\Monitor"));
  ASSERT_TRUE(mon::SetRegistryString("Plain", "user", "Software\\Korvane\\Merrowtide\\Monitor"));

  // Read back apart from the monitor's functions: each went to its own hive, stored with its NUL.
  std::string text;
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_CURRENT_USER, "Software\\Korvane\\Merrowtide\\Monitor",
                                             "Server", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "listhost");
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide\\Monitor",
                                             "Server", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "machine-wide");
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_CURRENT_USER, "Software\\Korvane\\Merrowtide\\Monitor",
                                             "Plain", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "user");
  {
    merrowtide::registry::Key key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Korvane\\Merrowtide\\Monitor"), ERROR_SUCCESS);
    DWORD type = 0;
    std::string raw;
    ASSERT_EQ(merrowtide::registry::QueryValue(key.get(), "Server", &type, &raw), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // The count of 9 takes in the literal's terminating NUL after its eight letters; a plain
    // "listhost" would compare unequal to the raw bytes.
    EXPECT_EQ(raw, std::string("listhost", 9));
  }

  // kMonitorKey leads to the value written above under the spelled-out HKCU path, not to the
  // machine-wide one.
  EXPECT_TRUE(mon::GetRegistryString("Server", &text, mon::kServerNameChars, mon::kMonitorKey));
  EXPECT_EQ(text, "listhost");
  // Read into 80 characters: a longer name is cut to 79 and its NUL.
  ASSERT_TRUE(mon::SetRegistryString("Server", std::string(100, 'n'), mon::kMonitorKey));
  EXPECT_TRUE(mon::GetRegistryString("Server", &text, mon::kServerNameChars, mon::kMonitorKey));
  EXPECT_EQ(text, std::string(79, 'n'));

  const DWORD number = 7;
  // A number is stored under a name that is otherwise read as a string, to show that the stored
  // type decides whether a read succeeds.
  ASSERT_EQ(mon::SetRegistryValue(mon::kMonitorKey, "WindowPosition", REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  // A marker, to prove that a refused read leaves the caller's string alone, so a default put
  // there beforehand survives.
  text = "unchanged";
  EXPECT_FALSE(mon::GetRegistryString("WindowPosition", &text, mon::kWindowPositionChars, mon::kMonitorKey));
  EXPECT_EQ(text, "unchanged");
  DWORD back = 0, size = sizeof back;
  EXPECT_TRUE(mon::GetRegistryValue(mon::kMonitorKey, "WindowPosition", REG_DWORD, &back, &size));
  EXPECT_EQ(back, 7u);
  // The size goes in as the buffer's capacity and may be changed by the call. It is set afresh so
  // that the next read can fail only for its type.
  size = sizeof back;
  EXPECT_FALSE(mon::GetRegistryValue(mon::kMonitorKey, "WindowPosition", REG_SZ, &back, &size));
  // A missing value in an existing key and a missing key give the same plain false.
  EXPECT_FALSE(mon::GetRegistryString("Missing", &text, 40, mon::kMonitorKey));
  EXPECT_FALSE(mon::GetRegistryString("Server", &text, 40, "HKCU\\Software\\Nowhere"));
}

TEST(ConnectFailure, TheSystemTextOrTheCode) {
  EXPECT_EQ(mon::ConnectFailureMessage("local computer", CO_E_SERVER_EXEC_FAILURE),
            "Unable to find Merrowtide server on local computer:\n\nServer execution failed.");
  EXPECT_EQ(mon::ConnectFailureMessage("listhost", E_ACCESSDENIED),
            "Unable to find Merrowtide server on listhost:\n\nAccess is denied.");
  // The Win32 error is wrapped in an HRESULT here, and its system text must still be found.
  EXPECT_EQ(mon::ConnectFailureMessage("nosuch", HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)),
            "Unable to find Merrowtide server on nosuch:\n\nThe network path was not found.");
  // A code without a system text is shown in lower-case hexadecimal within the sentence, and the
  // blank line and second paragraph are dropped. The cast is needed because the literal is beyond
  // the range of a signed 32-bit HRESULT.
  EXPECT_EQ(mon::ConnectFailureMessage("listhost", static_cast<HRESULT>(0x8004ABCDu)),
            "Unable to find Merrowtide server on listhost (0x8004abcd).");
}

}  // namespace
