// RFC 822 dates: reading Date values (a table, and Python's email.utils as an independent
// reader) and writing moments (English names in any locale, checked against Python).
#include "mailformat/date.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include "platform/base/process.h"

namespace mail = merrowtide::mail;

namespace {

// A moment as "YYYY-MM-DD hh:mm:ss" UTC.
std::string Utc(int64_t moment) {
  time_t s = static_cast<time_t>(moment);
  struct tm g = {};
  gmtime_r(&s, &g);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &g);
  return buffer;
}

// One output line per argument of a Python snippet that reads sys.argv[1:].
std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  merrowtide::base::RunResult run = merrowtide::base::RunProgram(argv, {}, /*mergeStderr=*/false);
  EXPECT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::istringstream in(run.output);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), args.size()) << run.output;
  lines.resize(args.size());
  return lines;
}

}  // namespace

TEST(Date, Reads) {
  struct Case {
    const char* value;
    const char* utc;  // nullptr: not a date
  };
  const std::vector<Case> cases = {
      // Forms: with and without weekday, zone, and in any case.
      {"Tue, 1 Dec 1998 10:00:00 -0500", "1998-12-01 15:00:00"},
      {"1 Dec 1998 10:00:00 -0500", "1998-12-01 15:00:00"},
      {"Tue,  1 dec 1998 10:00:00 +0130", "1998-12-01 08:30:00"},
      {"Mon, 05 Jan 1998 10:20:30", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 +0000 (GMT)", "1998-01-05 10:20:30"},
      // Zones: RFC 822 names, UTC, military letters with RFC 822's signs, unknown ones as UTC.
      {"Mon, 05 Jan 1998 10:20:30 GMT", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 UT", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 UTC", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 EST", "1998-01-05 15:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 EDT", "1998-01-05 14:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 CST", "1998-01-05 16:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 MDT", "1998-01-05 16:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 pdt", "1998-01-05 17:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 A", "1998-01-05 11:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 M", "1998-01-05 22:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 N", "1998-01-05 09:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 Y", "1998-01-04 22:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 Z", "1998-01-05 10:20:30"},
      {"Mon, 05 Jan 1998 10:20:30 CET", "1998-01-05 13:20:30"},  // read as the letter C
      {"Mon, 05 Jan 1998 10:20:30 xyz", "1998-01-05 10:20:30"},
      // Years: two digits below 50 are 20yy; any four-digit year.
      {"5 Jan 37 10:20:30 +0000", "2037-01-05 10:20:30"},
      {"5 Jan 49 10:20:30 +0000", "2049-01-05 10:20:30"},
      {"5 Jan 50 10:20:30 +0000", "1950-01-05 10:20:30"},
      {"5 Jan 70 10:20:30 +0000", "1970-01-05 10:20:30"},
      {"1 Jan 2038 10:00:00 +0000", "2038-01-01 10:00:00"},
      // Calendar: leap days, second 60.
      {"29 Feb 2024 23:59:60 +0000", "2024-03-01 00:00:00"},
      {"29 Feb 2000 12:00:00 +0000", "2000-02-29 12:00:00"},
      {"29 Feb 1900 12:00:00 +0000", nullptr},
      {"31 Feb 1999 10:00:00 +0000", nullptr},
      {"31 Apr 1999 10:00:00 +0000", nullptr},
      {"32 Jan 1999 10:00:00 +0000", nullptr},
      {"0 Jan 1999 10:00:00 +0000", nullptr},
      {"1 Jan 10000 10:00:00 +0000", nullptr},
      {"1 Jan 0 10:00:00 +0000", nullptr},
      // Not dates.
      {"Tue, 1 Dec 1998 10:00 -0500", nullptr},
      {"Tue, 1 December 1998 10:00:00 -0500", nullptr},
      {"1 Dec 1998 24:00:00 +0000", nullptr},
      {"1 Dec 1998 10:60:00 +0000", nullptr},
      {"1 Dec 1998 10:00:61 +0000", nullptr},
      {"1 Dec 1998 -1:00:00 +0000", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"garbage", nullptr},
      {"Tue,", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<int64_t> got = mail::ParseDate(c.value);
    if (c.utc == nullptr) {
      EXPECT_FALSE(got.has_value()) << Utc(*got);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Utc(*got), c.utc);
    }
  }
}

TEST(Date, ReadsOnlyTheFirst79Characters) {
  const std::string date = "Tue, 1 Dec 1998 10:00:00";
  // The zone is the 80th character on: not read, so the moment is taken as UTC.
  EXPECT_EQ(Utc(*mail::ParseDate(date + std::string(79 - date.size(), ' ') + "-0500")), "1998-12-01 10:00:00");
  EXPECT_EQ(Utc(*mail::ParseDate(date + std::string(78 - date.size(), ' ') + "-0500")), "1998-12-01 10:00:00");
  EXPECT_EQ(Utc(*mail::ParseDate(date + std::string(50, ' ') + "-0500")), "1998-12-01 15:00:00");
}

TEST(Date, ReadsAsPythonDoes) {
  // The forms Python's reader takes the same way: RFC 822 zone names and numeric zones (it reads
  // the military letters with the opposite sign, as RFC 1123 advises).
  const std::vector<std::string> values = {
      "Tue, 1 Dec 1998 10:00:00 -0500",  "Wed, 01 Feb 2023 17:00:00 GMT", "6 Feb 2023 08:30:00 +0100",
      "Fri, 10 Mar 2023 22:15:30 -0000", "Thu, 2 Mar 2023 11:00:00 PST",  "Sun, 31 Dec 2000 23:59:59 +1345",
      "Mon, 05 Jan 1998 10:20:30 EDT",   "29 Feb 2024 12:00:00 -1200",    "1 Jan 1970 00:00:00 +0100"};
  std::vector<std::string> expected =
      Python("import sys, email.utils as u\nfor v in sys.argv[1:]: print(u.mktime_tz(u.parsedate_tz(v)))\n", values);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    std::optional<int64_t> got = mail::ParseDate(values[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::to_string(*got), expected[i]);
  }
}

TEST(Date, WritesEnglishNamesInAnyLocale) {
  const std::vector<int64_t> moments = {0, 884010030, 951782400, 1709251199, 2147483647, 4102444800, -86400};
  std::vector<std::string> args;
  for (int64_t m : moments) args.push_back(std::to_string(m));
  std::vector<std::string> expected =
      Python("import sys, email.utils as u\nfor v in sys.argv[1:]: print(u.formatdate(int(v), usegmt=True))\n", args);
  ASSERT_EQ(mail::FormatDate(884010030), "Mon, 05 Jan 1998 14:20:30 GMT");

  const char* previous = setlocale(LC_TIME, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  int locales = 0;
  for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (setlocale(LC_TIME, locale) == nullptr) continue;
    ++locales;
    SCOPED_TRACE(locale);
    for (size_t i = 0; i < moments.size(); ++i) {
      std::string written = mail::FormatDate(moments[i]);
      EXPECT_EQ(written, expected[i]);
      EXPECT_EQ(mail::ParseDate(written), moments[i]) << written;
    }
  }
  setlocale(LC_TIME, saved.c_str());
  EXPECT_GE(locales, 1);
}
