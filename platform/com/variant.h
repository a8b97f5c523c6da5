// Variant: the value type of late-bound calls, event arguments and everything that crosses a
// process boundary. Holds one of: empty, null, signed and unsigned integers of 8 to 64 bits,
// double, DATE, 8-bit string (BSTR), bool, error code, object reference (IUnknown/IDispatch), or a
// one-dimensional array with its lower bound.
//
// Strings are byte strings, passed through unchanged. A null string and "" are the same value.
// Copies share arrays (arrays are immutable once built) and hold their own object references.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/unknown.h"

using VARTYPE = uint16_t;
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_ARRAY = 0x2000,
};

// Automation booleans: true is -1. A distinct type, so that a bool argument is told apart from a
// 16-bit integer when a call is dispatched.
enum VARIANT_BOOL : int16_t { VARIANT_FALSE = 0, VARIANT_TRUE = -1 };

// Automation date: days since 1899-12-30 00:00; the fraction is the time of day (for dates before
// 1899-12-30 the fraction still counts forward from midnight). A distinct type for the same reason
// as VARIANT_BOOL.
struct DATE {
  double value = 0;
  friend bool operator==(const DATE&, const DATE&) = default;
};

// Broken-down calendar time, as in the stored statistics records.
struct SystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

struct IDispatch;

namespace merrowtide::com {

class Variant;

// One-dimensional array. elementType is the VT of each element (VT_VARIANT for mixed arrays).
struct SafeArray {
  VARTYPE elementType = VT_VARIANT;
  int32_t lowerBound = 0;
  std::vector<Variant> elements;
};

class Variant {
 public:
  Variant() = default;
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();
  Variant(int32_t v) : vt_(VT_I4), v_(int64_t{v}) {}
  Variant(double v) : vt_(VT_R8), v_(v) {}
  Variant(bool v) : vt_(VT_BOOL), v_(int64_t{v ? -1 : 0}) {}
  Variant(VARIANT_BOOL v) : vt_(VT_BOOL), v_(int64_t{v}) {}
  Variant(DATE v) : vt_(VT_DATE), v_(v.value) {}
  Variant(const char* s) : vt_(VT_BSTR), v_(std::string(s ? s : "")) {}
  Variant(std::string s) : vt_(VT_BSTR), v_(std::move(s)) {}
  Variant(IDispatch* p);
  Variant(IUnknown* p) : vt_(VT_UNKNOWN), v_(ComPtr<IUnknown>(p)) {}
  Variant(SafeArray a);

  static Variant Null();
  static Variant Error(HRESULT code);
  // Any integer type by its VT (VT_I1 ... VT_UI8); the value must fit (it is truncated otherwise).
  static Variant Integer(VARTYPE vt, int64_t value);
  static Variant UInt64(uint64_t value);
  static Variant Object(VARTYPE vt, ComPtr<IUnknown> p);  // VT_UNKNOWN or VT_DISPATCH

  VARTYPE vt() const { return vt_; }
  bool IsEmpty() const { return vt_ == VT_EMPTY; }
  bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
  bool IsObject() const { return vt_ == VT_UNKNOWN || vt_ == VT_DISPATCH; }
  bool IsInteger() const;

  // Raw accessors; each requires the matching vt (they return a zero value otherwise).
  int64_t AsInt64() const;     // signed integers, VT_BOOL (-1/0), VT_ERROR
  uint64_t AsUInt64() const;   // VT_UI8 (and the other integers, converted)
  double AsDouble() const;     // VT_R8, VT_DATE
  const std::string& AsString() const;
  IUnknown* AsObject() const;  // VT_UNKNOWN or VT_DISPATCH (may be null)
  IDispatch* AsDispatch() const;  // VT_DISPATCH only
  const SafeArray& AsArray() const;

  // Converts to another type by the automation rules (integers and doubles with range checks and
  // rounding to even, strings parsed, booleans as -1/0, objects by QueryInterface). Failure:
  // DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW, and *out is left empty.
  HRESULT ChangeType(VARTYPE to, Variant* out) const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, std::string,
                               ComPtr<IUnknown>, std::shared_ptr<const SafeArray>>;
  VARTYPE vt_ = VT_EMPTY;
  Storage v_;
};

// Calendar conversions. DATE values in the system are UTC unless a caller says otherwise.
// False when the value is outside years 100 to 9999 or the fields are not a valid date.
bool DateFromSystemTime(const SystemTime& st, DATE* out);
// Rounds to the nearest second, as the stored records keep whole seconds.
bool SystemTimeFromDate(DATE d, SystemTime* out);
DATE DateFromUnixTime(double secondsSinceEpoch);
double UnixTimeFromDate(DATE d);
DATE DateNowUtc();
// "YYYY-MM-DD HH:MM:SS" (the form the script host prints and parses).
std::string FormatDate(DATE d);
bool ParseDate(const std::string& text, DATE* out);

}  // namespace merrowtide::com
