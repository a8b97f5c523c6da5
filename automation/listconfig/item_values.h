// Value rules shared by the configuration object and its items: VARIANT_BOOL to and from the
// records' flags, DATE to and from the records' local times, the one-letter list and digest types,
// and the rule a list name must meet before it is stored.
//
// Nothing here logs or touches the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/dbtime.h"
#include "platform/com/variant.h"

namespace merrowtide::listconfig {

// Only VARIANT_TRUE (-1) counts as true: a caller's 1 is false, as the interface has always had it.
constexpr bool FlagFromBool(VARIANT_BOOL value) { return value == VARIANT_TRUE; }
constexpr VARIANT_BOOL BoolFromFlag(bool flag) { return flag ? VARIANT_TRUE : VARIANT_FALSE; }

// The stored moment's local calendar fields (milliseconds 0) as a DATE.
DATE DateFromTime(const CTime& time);
// The DATE's calendar fields taken as local time. False, with *out untouched, when the DATE is
// not a calendar time or names a moment the stored form cannot hold (before 1970 or after 2037).
[[nodiscard]] bool TimeFromDate(DATE date, CTime* out);

// The first character of a stored type text (0 for an empty text).
int8_t TypeLetter(const std::string& stored);
// The low 8 bits upper-cased, when they are one of allowed; false (stored unchanged) otherwise.
[[nodiscard]] bool PutTypeLetter(int8_t value, std::string_view allowed, std::string* stored);

// A list name becomes an area name, a mailbox address, a registry value name and part of archive
// file names. The administration program's rule: 1 to 79 characters, no blank, at sign, quote or
// any of !()/<>,;:\[] ; and here also no control character and not "." or "..", so no name can
// leave its folder or split a header or a command.
bool IsValidListName(std::string_view name);

}  // namespace merrowtide::listconfig
