/*
 * Converts between a count of seconds and calendar fields through the C library; nothing is
 * cached, so each getter breaks the whole count down again.
 */
#include "datastore/dbtime.h"

CTime::CTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  // March arrives as 3 and is stored as 2.
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies; 0 would shift summer times by the
  // daylight-saving offset.
  t.tm_isdst = -1;
  m_time = static_cast<int64_t>(mktime(&t));
}

CTime CTime::GetCurrentTime() { return CTime(static_cast<int64_t>(time(nullptr))); }

struct tm CTime::GetLocalTm() const {
  struct tm t = {};
  time_t s = static_cast<time_t>(m_time);
  localtime_r(&s, &t);
  return t;
}

struct tm CTime::GetGmtTm() const {
  struct tm t = {};
  time_t s = static_cast<time_t>(m_time);
  gmtime_r(&s, &t);
  return t;
}

int CTime::GetYear() const { return GetLocalTm().tm_year + 1900; }
int CTime::GetMonth() const { return GetLocalTm().tm_mon + 1; }
int CTime::GetDay() const { return GetLocalTm().tm_mday; }
int CTime::GetHour() const { return GetLocalTm().tm_hour; }
int CTime::GetMinute() const { return GetLocalTm().tm_min; }
int CTime::GetSecond() const { return GetLocalTm().tm_sec; }
