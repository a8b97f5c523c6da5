#include "platform/com/variant.h"

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/base/ascii.h"
#include "platform/base/civil_date.h"
#include "platform/com/dispatch.h"

namespace merrowtide::com {

namespace {

const std::string kEmptyString;

bool IsIntegerVt(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
      return true;
    default:
      return false;
  }
}

// Range of each integer VT as (min, max) in long double so UI8 fits.
void IntegerRange(VARTYPE vt, long double* lo, long double* hi) {
  switch (vt) {
    case VT_I1: *lo = -128; *hi = 127; break;
    case VT_I2: *lo = -32768; *hi = 32767; break;
    case VT_I4: *lo = -2147483648.0L; *hi = 2147483647.0L; break;
    case VT_I8: *lo = -9223372036854775808.0L; *hi = 9223372036854775807.0L; break;
    case VT_UI1: *lo = 0; *hi = 255; break;
    case VT_UI2: *lo = 0; *hi = 65535; break;
    case VT_UI4: *lo = 0; *hi = 4294967295.0L; break;
    default: *lo = 0; *hi = 18446744073709551615.0L; break;
  }
}

// Blanks a text may carry around a number, date or truth value: spaces and tabs, never line ends.
constexpr std::string_view kValueBlanks = " \t";

// Parses a whole string as a number; false when anything but blanks follows it.
bool ParseNumber(const std::string& text, long double* out) {
  std::string t = base::TrimBlanks(text, kValueBlanks);
  if (t.empty()) return false;
  const char* s = t.c_str();
  char* end = nullptr;
  errno = 0;
  long double v = std::strtold(s, &end);
  if (end == s || *end != '\0' || errno == ERANGE) return false;
  if (std::isnan(v) || std::isinf(v)) return false;
  *out = v;
  return true;
}

// Rounds half to even, as automation conversions do.
long double RoundEven(long double v) {
  long double r = std::nearbyint(v);  // default rounding mode is to nearest, ties to even
  return r;
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kDateEpochDays = base::DaysFromCivil(1899, 12, 30);
// Years 100 to 9999, the range automation dates cover.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.99999999;

// Seconds since 1899-12-30 00:00 for a DATE (the fraction counts forward from midnight even for
// negative days).
bool DateToSeconds(DATE d, int64_t* seconds) {
  if (!(d.value >= kMinDate && d.value < kMaxDate + 1)) return false;
  double day = std::trunc(d.value);
  double frac = std::fabs(d.value - day);
  int64_t s = static_cast<int64_t>(day) * 86400 + static_cast<int64_t>(std::llround(frac * 86400.0));
  *seconds = s;
  return true;
}

DATE SecondsToDate(int64_t s) {
  int64_t day = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - day * 86400;  // 0..86399
  double frac = static_cast<double>(rem) / 86400.0;
  return DATE{day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac};
}

}  // namespace

// ---- Variant -----------------------------------------------------------------------------

// Out of line, and with GCC 12's false "may be used uninitialized" about std::variant's copy
// silenced here once instead of in every user.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Variant::Variant(const Variant& o) = default;
Variant::Variant(Variant&& o) noexcept = default;
Variant& Variant::operator=(const Variant& o) = default;
Variant& Variant::operator=(Variant&& o) noexcept = default;
Variant::~Variant() = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Variant::Variant(IDispatch* p) : vt_(VT_DISPATCH), v_(ComPtr<IUnknown>(p)) {}

Variant::Variant(SafeArray a)
    : vt_(static_cast<VARTYPE>(VT_ARRAY | a.elementType)),
      v_(std::make_shared<const SafeArray>(std::move(a))) {}

Variant Variant::Null() {
  Variant v;
  v.vt_ = VT_NULL;
  return v;
}

Variant Variant::Error(HRESULT code) {
  Variant v;
  v.vt_ = VT_ERROR;
  v.v_ = int64_t{code};
  return v;
}

Variant Variant::Integer(VARTYPE vt, int64_t value) {
  Variant v;
  if (vt == VT_UI8) return UInt64(static_cast<uint64_t>(value));
  v.vt_ = IsIntegerVt(vt) ? vt : static_cast<VARTYPE>(VT_I8);
  switch (v.vt_) {
    case VT_I1: value = static_cast<int8_t>(value); break;
    case VT_I2: value = static_cast<int16_t>(value); break;
    case VT_I4: value = static_cast<int32_t>(value); break;
    case VT_UI1: value = static_cast<uint8_t>(value); break;
    case VT_UI2: value = static_cast<uint16_t>(value); break;
    case VT_UI4: value = static_cast<uint32_t>(value); break;
    default: break;
  }
  v.v_ = value;
  return v;
}

Variant Variant::UInt64(uint64_t value) {
  Variant v;
  v.vt_ = VT_UI8;
  v.v_ = value;
  return v;
}

Variant Variant::Object(VARTYPE vt, ComPtr<IUnknown> p) {
  Variant v;
  v.vt_ = vt == VT_DISPATCH ? VT_DISPATCH : VT_UNKNOWN;
  v.v_ = std::move(p);
  return v;
}

bool Variant::IsInteger() const { return IsIntegerVt(vt_); }

int64_t Variant::AsInt64() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  if (auto* p = std::get_if<uint64_t>(&v_)) return static_cast<int64_t>(*p);
  return 0;
}

uint64_t Variant::AsUInt64() const {
  if (auto* p = std::get_if<uint64_t>(&v_)) return *p;
  if (auto* p = std::get_if<int64_t>(&v_)) return static_cast<uint64_t>(*p);
  return 0;
}

double Variant::AsDouble() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  return 0;
}

const std::string& Variant::AsString() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  return kEmptyString;
}

IUnknown* Variant::AsObject() const {
  if (auto* p = std::get_if<ComPtr<IUnknown>>(&v_)) return p->get();
  return nullptr;
}

IDispatch* Variant::AsDispatch() const {
  return vt_ == VT_DISPATCH ? static_cast<IDispatch*>(AsObject()) : nullptr;
}

const SafeArray& Variant::AsArray() const {
  static const SafeArray kEmpty;
  if (auto* p = std::get_if<std::shared_ptr<const SafeArray>>(&v_)) return **p;
  return kEmpty;
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.vt_ != b.vt_) return false;
  if (a.IsArray()) {
    const SafeArray& x = a.AsArray();
    const SafeArray& y = b.AsArray();
    return x.lowerBound == y.lowerBound && x.elements == y.elements;
  }
  if (a.IsObject()) {
    ComPtr<IUnknown> ia = Identity(a.AsObject()), ib = Identity(b.AsObject());
    return ia.get() == ib.get();
  }
  return a.v_ == b.v_;
}

HRESULT Variant::ChangeType(VARTYPE to, Variant* out) const {
  *out = Variant();
  if (to == vt_ || to == VT_VARIANT) {
    *out = *this;
    return S_OK;
  }
  if (to & VT_ARRAY) {
    // Any array becomes an array of variants; other array conversions are not offered.
    if (!IsArray() || to != (VT_ARRAY | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
    SafeArray a = AsArray();
    a.elementType = VT_VARIANT;
    *out = Variant(std::move(a));
    return S_OK;
  }
  if (IsArray() || vt_ == VT_NULL) return DISP_E_TYPEMISMATCH;

  if (IsIntegerVt(to)) {
    long double lo, hi, v;
    IntegerRange(to, &lo, &hi);
    if (vt_ == VT_EMPTY) v = 0;
    else if (vt_ == VT_UI8) v = static_cast<long double>(AsUInt64());
    else if (IsIntegerVt(vt_) || vt_ == VT_BOOL) v = static_cast<long double>(AsInt64());
    else if (vt_ == VT_R8 || vt_ == VT_DATE) v = RoundEven(AsDouble());
    else if (vt_ == VT_BSTR) {
      if (!ParseNumber(AsString(), &v)) return DISP_E_TYPEMISMATCH;
      v = RoundEven(v);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    if (!std::isfinite(v) || v < lo || v > hi) return DISP_E_OVERFLOW;
    if (to == VT_UI8) *out = UInt64(static_cast<uint64_t>(v));
    else *out = Integer(to, static_cast<int64_t>(v));
    return S_OK;
  }

  switch (to) {
    case VT_R8:
    case VT_DATE: {
      double v;
      if (vt_ == VT_EMPTY) v = 0;
      else if (vt_ == VT_UI8) v = static_cast<double>(AsUInt64());
      else if (IsIntegerVt(vt_) || vt_ == VT_BOOL) v = static_cast<double>(AsInt64());
      else if (vt_ == VT_R8 || vt_ == VT_DATE) v = AsDouble();
      else if (vt_ == VT_BSTR) {
        DATE d;
        long double n;
        if (to == VT_DATE && ParseDate(base::TrimBlanks(AsString(), kValueBlanks), &d)) v = d.value;
        else if (ParseNumber(AsString(), &n)) v = static_cast<double>(n);
        else return DISP_E_TYPEMISMATCH;
      } else {
        return DISP_E_TYPEMISMATCH;
      }
      if (to == VT_DATE && !(v >= kMinDate && v < kMaxDate + 1)) return DISP_E_OVERFLOW;
      *out = to == VT_DATE ? Variant(DATE{v}) : Variant(v);
      return S_OK;
    }
    case VT_BOOL: {
      bool b;
      if (vt_ == VT_EMPTY) b = false;
      else if (IsIntegerVt(vt_)) b = AsInt64() != 0;
      else if (vt_ == VT_R8 || vt_ == VT_DATE) b = AsDouble() != 0;
      else if (vt_ == VT_BSTR) {
        std::string t = base::TrimBlanks(AsString(), kValueBlanks);
        long double n;
        if (base::EqualsNoCase(t, "true")) b = true;
        else if (base::EqualsNoCase(t, "false")) b = false;
        else if (ParseNumber(t, &n)) b = n != 0;
        else return DISP_E_TYPEMISMATCH;
      } else {
        return DISP_E_TYPEMISMATCH;
      }
      *out = Variant(b);
      return S_OK;
    }
    case VT_BSTR: {
      char buf[64];
      if (vt_ == VT_EMPTY) *out = Variant(std::string());
      else if (vt_ == VT_UI8) {
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(AsUInt64()));
        *out = Variant(std::string(buf));
      } else if (IsIntegerVt(vt_)) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(AsInt64()));
        *out = Variant(std::string(buf));
      } else if (vt_ == VT_BOOL) {
        *out = Variant(std::string(AsInt64() ? "True" : "False"));
      } else if (vt_ == VT_R8) {
        std::snprintf(buf, sizeof buf, "%.15g", AsDouble());
        *out = Variant(std::string(buf));
      } else if (vt_ == VT_DATE) {
        *out = Variant(FormatDate(DATE{AsDouble()}));
      } else {
        return DISP_E_TYPEMISMATCH;
      }
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (vt_ == VT_EMPTY) {
        *out = Object(to, nullptr);
        return S_OK;
      }
      if (!IsObject()) return DISP_E_TYPEMISMATCH;
      if (!AsObject()) {
        *out = Object(to, nullptr);
        return S_OK;
      }
      ComPtr<IUnknown> p;
      HRESULT hr = AsObject()->QueryInterface(to == VT_DISPATCH ? IDispatch::kIID : IUnknown::kIID,
                                              p.put_void());
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      *out = Object(to, std::move(p));
      return S_OK;
    }
    case VT_ERROR:
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

ComPtr<IUnknown> Identity(IUnknown* p) {
  ComPtr<IUnknown> id;
  if (p) p->QueryInterface(IUnknown::kIID, id.put_void());
  return id;
}

// ---- Dates -------------------------------------------------------------------------------

bool DateFromSystemTime(const SystemTime& st, DATE* out) {
  if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  int64_t days = base::DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  const base::CivilDate back = base::CivilFromDays(days);
  if (back.month != st.wMonth || back.day != st.wDay) return false;  // 31 April and the like
  int64_t s = (days - kDateEpochDays) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  DATE d = SecondsToDate(s);
  double ms = st.wMilliseconds / 86400000.0;
  d.value += d.value >= 0 ? ms : -ms;
  *out = d;
  return true;
}

bool SystemTimeFromDate(DATE d, SystemTime* out) {
  int64_t s;
  if (!DateToSeconds(d, &s)) return false;
  int64_t day = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - day * 86400;
  const base::CivilDate date = base::CivilFromDays(day + kDateEpochDays);
  if (date.year < 100 || date.year > 9999) return false;
  SystemTime st;
  st.wYear = static_cast<uint16_t>(date.year);
  st.wMonth = static_cast<uint16_t>(date.month);
  st.wDay = static_cast<uint16_t>(date.day);
  // 1970-01-01 was a Thursday (4).
  int64_t dow = (day + kDateEpochDays + 4) % 7;
  st.wDayOfWeek = static_cast<uint16_t>(dow < 0 ? dow + 7 : dow);
  st.wHour = static_cast<uint16_t>(rem / 3600);
  st.wMinute = static_cast<uint16_t>(rem % 3600 / 60);
  st.wSecond = static_cast<uint16_t>(rem % 60);
  *out = st;
  return true;
}

DATE DateFromUnixTime(double secondsSinceEpoch) {
  return SecondsToDate(static_cast<int64_t>(std::llround(secondsSinceEpoch)) -
                       kDateEpochDays * 86400);
}

double UnixTimeFromDate(DATE d) {
  int64_t s;
  if (!DateToSeconds(d, &s)) return 0;
  return static_cast<double>(s + kDateEpochDays * 86400);
}

DATE DateNowUtc() {
  using namespace std::chrono;
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  return DateFromUnixTime(now);
}

std::string FormatDate(DATE d) {
  SystemTime st;
  if (!SystemTimeFromDate(d, &st)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return buf;
}

bool ParseDate(const std::string& text, DATE* out) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  char tail;
  int n = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (n != 3 && n != 5 && n != 6) return false;
  if (n == 3 && text.size() != 10) return false;
  SystemTime st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(mo);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(h);
  st.wMinute = static_cast<uint16_t>(mi);
  st.wSecond = static_cast<uint16_t>(s);
  return DateFromSystemTime(st, out);
}

}  // namespace merrowtide::com
