#include "platform/base/civil_date.h"

#include <gtest/gtest.h>

#include <string>

namespace merrowtide::base {
namespace {

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1899, 12, 30) == -25569);  // the origin of automation dates

TEST(CivilDate, CountsDaysFromTheEpochBothWays) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      // Around the epoch.
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {1970, 3, 1, 59},
      // Leap days: every fourth year, not 1900 or 2100 (hundreds), but 2000 (four hundreds).
      {2024, 2, 29, 19782},
      {2024, 3, 1, 19783},
      {1900, 2, 28, -25509},
      {1900, 3, 1, -25508},
      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},
      {2100, 2, 28, 47540},
      {2100, 3, 1, 47541},
      // The ends of the four-hundred-year cycle and of the range automation dates cover.
      {1600, 1, 1, -135140},
      {100, 1, 1, -683003},
      {9999, 12, 31, 2932896},
      // Before year 1: year 0 (1 BC) is a leap year, -1 is not.
      {0, 2, 29, -719469},
      {0, 1, 1, -719528},
      {-1, 12, 31, -719529},
      {-1, 3, 1, -719834},
      {-400, 1, 1, -865625},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  // A day past the month's end lands in the next month, which is how callers find such dates.
  const CivilDate april31 = CivilFromDays(DaysFromCivil(2023, 4, 31));
  EXPECT_EQ(april31.month, 5u);
  EXPECT_EQ(april31.day, 1u);
}

}  // namespace
}  // namespace merrowtide::base
