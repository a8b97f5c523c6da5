// CTime: a moment in whole seconds since 1970 (64-bit), with the local calendar view the database
// columns use. Local times are resolved by the C library (mktime), so a wall-clock time that a
// daylight-saving change skips or repeats is resolved the way mktime resolves it.
#pragma once

#include <cstdint>
#include <ctime>

class CTime {
 public:
  CTime() = default;
  explicit CTime(int64_t seconds) : m_time(seconds) {}
  // A local calendar time (month 1..12).
  CTime(int year, int month, int day, int hour, int minute, int second);

  static CTime GetCurrentTime();

  int64_t GetTime() const { return m_time; }

  // Local calendar fields.
  int GetYear() const;
  int GetMonth() const;  // 1..12
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  struct tm GetLocalTm() const;
  struct tm GetGmtTm() const;

  friend bool operator==(const CTime& a, const CTime& b) { return a.m_time == b.m_time; }
  friend bool operator!=(const CTime& a, const CTime& b) { return a.m_time != b.m_time; }
  friend bool operator<(const CTime& a, const CTime& b) { return a.m_time < b.m_time; }

 private:
  int64_t m_time = 0;
};
