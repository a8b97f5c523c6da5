#include "automation/listconfig/item_values.h"

#include <limits>

namespace merrowtide::listconfig {

namespace {

// Longest name the administration program accepts.
constexpr size_t kMaxListName = 79;
// Last moment of the stored form: the end of 2037, UTC.
constexpr int64_t kLastStoredMoment = 2145916799;

}  // namespace

DATE DateFromTime(const CTime& time) {
  struct tm local = time.GetLocalTm();
  SystemTime st;
  st.wYear = static_cast<uint16_t>(local.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  st.wDay = static_cast<uint16_t>(local.tm_mday);
  st.wHour = static_cast<uint16_t>(local.tm_hour);
  st.wMinute = static_cast<uint16_t>(local.tm_min);
  st.wSecond = static_cast<uint16_t>(local.tm_sec);
  DATE d;
  if (!com::DateFromSystemTime(st, &d)) return DATE{};
  return d;
}

bool TimeFromDate(DATE date, CTime* out) {
  SystemTime st;
  if (!com::SystemTimeFromDate(date, &st)) return false;
  // Outside these years mktime's answer cannot be stored; checked before asking it.
  if (st.wYear < 1969 || st.wYear > 2038) return false;
  CTime t(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  if (t.GetTime() < 0 || t.GetTime() > kLastStoredMoment) return false;
  *out = t;
  return true;
}

int8_t TypeLetter(const std::string& stored) {
  return stored.empty() ? 0 : static_cast<int8_t>(stored[0]);
}

bool PutTypeLetter(int8_t value, std::string_view allowed, std::string* stored) {
  char c = static_cast<char>(value);
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 0 || allowed.find(c) == std::string_view::npos) return false;
  *stored = std::string(1, c);
  return true;
}

bool IsValidListName(std::string_view name) {
  if (name.empty() || name.size() > kMaxListName || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    // 8-bit names too: the list's mailbox address could never be written to in plain SMTP.
    if (c < 0x20 || c >= 0x7f || c == ' ') return false;
    if (std::string_view("@!()/<>,;:\\[]\"'").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace merrowtide::listconfig
