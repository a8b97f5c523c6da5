#include "mailformat/date.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

// A Date value is read up to this many characters.
constexpr size_t kDateChars = 79;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strtok-like reader over the value: skips leading delimiters, returns the text up to the next
// delimiter ("" when nothing is left).
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  std::string_view Next(const char* delimiters) {
    while (pos_ < text_.size() && strchr(delimiters, text_[pos_]) != nullptr) ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && strchr(delimiters, text_[pos_]) == nullptr) ++pos_;
    std::string_view token = text_.substr(start, pos_ - start);
    if (pos_ < text_.size()) ++pos_;  // the delimiter that ended the token
    return token;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A token as a number: optional blanks, optional sign, at least one digit. Digits past eight are
// not counted, so no value overflows.
bool Number(std::string_view token, long* value) {
  size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i >= token.size() || !isdigit(static_cast<unsigned char>(token[i]))) return false;
  long v = 0;
  while (i < token.size() && isdigit(static_cast<unsigned char>(token[i])) && v < 100000000)
    v = v * 10 + (token[i++] - '0');
  *value = negative ? -v : v;
  return true;
}

// Minutes east of UTC of a zone token.
long ZoneMinutes(std::string_view zone) {
  if (zone.empty()) return 0;
  struct Named {
    const char* name;
    long minutes;
  };
  // UTC is named here so that it is not read as the military letter U.
  static const Named named[] = {{"GMT", 0},    {"UT", 0},     {"UTC", 0},    {"EDT", -240},
                                {"EST", -300}, {"CDT", -300}, {"CST", -360}, {"MDT", -360},
                                {"MST", -420}, {"PDT", -420}, {"PST", -480}};
  for (const Named& n : named)
    if (base::EqualsNoCase(zone, n.name)) return n.minutes;
  // The military letters with the signs RFC 822 gives them (A is -1 hour), as mail of its time
  // was written; J is not a zone.
  char first = zone[0];
  if (first >= 'A' && first <= 'I') return -60 * (first - 'A' + 1);
  if (first >= 'K' && first <= 'M') return -60 * (first - 'K' + 10);
  if (first >= 'N' && first <= 'Y') return 60 * (first - 'N' + 1);
  long value = 0;
  if (!Number(zone, &value)) return 0;
  long sign = value < 0 ? -1 : 1;
  long magnitude = value < 0 ? -value : value;
  return sign * ((magnitude / 100) * 60 + magnitude % 100);
}

bool IsLeap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::optional<int64_t> ParseDate(std::string_view value) {
  if (value.size() > kDateChars) value = value.substr(0, kDateChars);
  Tokens tokens(value);

  std::string_view token = tokens.Next(" ,");
  if (token.empty()) return std::nullopt;
  if (!isdigit(static_cast<unsigned char>(token[0]))) token = tokens.Next(" ");  // a weekday
  long day = 0;
  if (!Number(token, &day) || day < 1 || day > 31) return std::nullopt;

  std::string_view monthToken = tokens.Next(" ");
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (base::EqualsNoCase(monthToken, kMonths[m])) month = m + 1;
  if (month == 0) return std::nullopt;

  long year = 0;
  if (!Number(tokens.Next(" "), &year) || year <= 0) return std::nullopt;
  if (year < 50)
    year += 2000;
  else if (year < 100)
    year += 1900;

  long hour = 0, minute = 0, second = 0;
  std::string_view h = tokens.Next(":"), m = tokens.Next(":"), s = tokens.Next(" \n");
  if (!Number(h, &hour) || !Number(m, &minute) || !Number(s, &second)) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;

  long zone = ZoneMinutes(tokens.Next(" \n"));

  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDaysIn[month - 1] + ((month == 2 && IsLeap(year)) ? 1 : 0);
  if (day > last || year > 9999) return std::nullopt;

  struct tm t = {};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = month - 1;
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second);
  return static_cast<int64_t>(timegm(&t)) - zone * 60;
}

std::string FormatDate(int64_t moment) {
  struct tm t = {};
  time_t s = static_cast<time_t>(moment);
  gmtime_r(&s, &t);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

}  // namespace merrowtide::mail
