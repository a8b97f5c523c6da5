// RFC 822 dates (section 5): reading a Date field's value as a moment, and writing a moment.
//
// Moments are whole seconds since 1970-01-01 00:00:00 UTC. Day and month names are English
// whatever the locale. Nothing here logs; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtide::mail {

// A Date value as a moment: "[Ddd,] d Mmm yy[yy] hh:mm:ss [zone]", read up to its 79th
// character. A two-digit year below 50 is 20yy, from 50 on 19yy. The zone is an RFC 822 name
// (UT, GMT, EST ... PDT), UTC, a military letter (RFC 822's signs), or +hhmm/-hhmm; a missing or
// unknown zone counts as UTC. Nothing when the value is not such a date or names a day that does
// not exist (31 Feb); second 60 is accepted.
[[nodiscard]] std::optional<int64_t> ParseDate(std::string_view value);

// The moment as "Mon, 05 Jan 1998 10:20:30 GMT".
std::string FormatDate(int64_t moment);

}  // namespace merrowtide::mail
