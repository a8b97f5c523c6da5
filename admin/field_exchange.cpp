/*
 * Checks the text of a page's fields and converts text and dates between their stored and edited
 * forms. Each check leaves at once if an earlier one failed, then reports its own failure through
 * Fail, which keeps the field and shows one message. A page therefore uses one Exchange per pass,
 * since a recorded failure is not cleared.
 */
#include "admin/field_exchange.h"

#include <cmath>
#include <ctime>

#include "admin/strings.h"
#include "datastore/field_check.h"
#include "mailformat/lines.h"
#include "platform/base/civil_date.h"

namespace merrowtide::admin {

bool ContainsAnyOf(std::string_view text, std::string_view set) {
  return text.find_first_of(set) != std::string_view::npos;
}

bool ContainsWhitespace(std::string_view text) { return ContainsAnyOf(text, " \t\n\v\f\r"); }

unsigned EmailAddressProblem(std::string_view text) {
  // The refused set is tested first, so "a b" gives 105 although it also lacks an '@'.
  if (ContainsAnyOf(text, kRefusedChars)) return 105;
  if (text.empty() || text.find('@') != std::string_view::npos) return 0;
  return 106;
}

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR: "a\nb\r\n" becomes "a\r\nb\r\n", so converting twice adds
    // nothing.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

std::string ToLf(std::string_view text) {
  std::string out(text);
  mail::NormalizeLineEnds(&out);
  return out;
}

namespace {
// 1899-12-30 00:00 as a civil day count from 1970-01-01.
constexpr int64_t kDateEpochDays = base::DaysFromCivil(1899, 12, 30);
}  // namespace

double TimeToVariantDate(int64_t time) {
  time_t t = static_cast<time_t>(time);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // tm counts years from 1900 and months from 0. Local noon on 1970-01-01 gives day 25569, and
  // 25569.5 in all.
  int64_t days = base::DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - kDateEpochDays;
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  // Before 1899-12-30 the fraction counts away from zero; those dates never occur here.
  return static_cast<double>(days) + seconds / 86400.0;
}

int64_t VariantDateToTime(double date) {
  double whole = std::floor(date);
  int64_t days = static_cast<int64_t>(whole) + kDateEpochDays;
  // A double rarely holds a second's fraction of a day exactly, so truncating could lose a second.
  // A result of 86400 becomes hour 24, which mktime carries into the next day.
  int64_t seconds = std::llround((date - whole) * 86400.0);
  struct tm local {};
  const base::CivilDate civil = base::CivilFromDays(days);
  local.tm_year = static_cast<int>(civil.year) - 1900;
  local.tm_mon = static_cast<int>(civil.month) - 1;
  local.tm_mday = static_cast<int>(civil.day);
  local.tm_hour = static_cast<int>(seconds / 3600);
  local.tm_min = static_cast<int>(seconds / 60 % 60);
  local.tm_sec = static_cast<int>(seconds % 60);
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

bool Exchange::FailId(int field, unsigned id) { return Fail(field, LoadString(id)); }

bool Exchange::Fail(int field, const std::string& message, const std::string& caption) {
  // Tests whether a field is recorded, not its number, so a control id of 0 counts too.
  if (failed_) return false;
  failed_ = field;
  const std::string label = labels_ != nullptr ? labels_(field) : std::string();
  prompter_.Error(label.empty() ? message : label + ": " + message, caption);
  return false;
}

bool Exchange::NoSpaces(int field, std::string_view text) {
  if (failed_) return false;
  // Tested before LineText so that a tab gets the white space message, not the control character
  // one.
  if (ContainsWhitespace(text)) return FailId(field, kIdNoSpaces);
  return LineText(field, text);
}

bool Exchange::EmailAddress(int field, std::string_view text) {
  if (failed_) return false;
  if (unsigned id = EmailAddressProblem(text)) return FailId(field, id);
  std::string why;
  if (!fieldcheck::CheckAddress(text, SIZE_MAX, &why)) return Fail(field, why);
  return true;
}

bool Exchange::NoSpecialChars(int field, std::string_view text) {
  if (failed_) return false;
  if (text.find('@') != std::string_view::npos || ContainsAnyOf(text, kRefusedChars))
    return FailId(field, kIdIllegalChars);
  std::string why;
  if (!fieldcheck::CheckAccountName(text, SIZE_MAX, &why)) return Fail(field, why);
  return true;
}

bool Exchange::TextLength(int field, std::string_view text, size_t min, size_t max) {
  if (failed_) return false;
  // Empty text with a minimum of 3 gets the length message; only a minimum of 1 means "blank".
  if (text.size() < min && min == 1) return FailId(field, kIdBlank);
  if (text.size() < min || text.size() > max) return FailId(field, kIdTextLength);
  return true;
}

bool Exchange::ForbiddenChars(int field, std::string_view text, std::string_view set) {
  if (failed_) return false;
  if (ContainsAnyOf(text, set)) return FailId(field, kIdIllegalChars);
  return true;
}

bool Exchange::LineText(int field, std::string_view text) {
  if (failed_) return false;
  std::string why;
  if (!fieldcheck::CheckLineText(text, SIZE_MAX, &why)) return Fail(field, why);
  return true;
}

bool Exchange::Number(int field, std::string_view text, uint32_t min, uint32_t max, uint32_t* out) {
  if (failed_) return false;
  uint64_t value = 0;
  // Ten digits are enough for 4294967295 and cannot overflow 64 bits. Longer text is refused even
  // if it is only leading zeros, so a wrapped value is never used.
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits) return Fail(field, "Please enter an integer.");
  // Compared in 64 bits before narrowing: 4294967296 is refused rather than becoming 0. The
  // caller's *out stays untouched on failure.
  if (value < min || value > max)
    return Fail(field, "Please enter an integer between " + std::to_string(min) + " and " +
                           std::to_string(max) + ".");
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace merrowtide::admin
