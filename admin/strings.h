// The program's string table: the texts shown to the person, by the identifiers the pages use.
// Texts are kept exactly, typos included ("occured"): people and documentation quote them.
#pragma once

#include <string>

namespace merrowtide::admin {

inline constexpr unsigned kIdAbout = 101;
inline constexpr unsigned kIdCaption = 103;
inline constexpr unsigned kIdNoSpaces = 104;
inline constexpr unsigned kIdIllegalAddressChars = 105;
inline constexpr unsigned kIdInvalidAddress = 106;
inline constexpr unsigned kIdIllegalChars = 107;
inline constexpr unsigned kIdTextLength = 108;
inline constexpr unsigned kIdBlank = 109;

// The text of id; "" for an id the table does not hold. Covers 101-117 and 132-149; the texts of
// the subscriber, user and request-file pages (118-131) live beside those pages.
std::string LoadString(unsigned id);

// A text with one "%s" replaced by value (value is data, never a format).
std::string FormatString(unsigned id, const std::string& value);

}  // namespace merrowtide::admin
