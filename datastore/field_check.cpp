/*
 * Tests text against layered rules, the stricter checks adding their own tests to those of the
 * plain address check. Tests run in a fixed order and the first that fails decides the message; on
 * success the message is left as it was. Lengths are counted in bytes, and a null message pointer
 * is accepted when only the answer matters.
 */
#include "datastore/field_check.h"

namespace merrowtide::fieldcheck {

namespace {

// Returns false so that a check can set its message and refuse in one return statement.
bool Fail(std::string* message, const char* text) {
  if (message != nullptr) *message = text;
  return false;
}

bool CheckLength(std::string_view value, size_t max, std::string* message) {
  // The limit itself is allowed: with max 79, 79 bytes pass and 80 fail.
  if (value.size() > max) {
    if (message != nullptr)
      *message = "The text is too long (at most " + std::to_string(max) + " characters).";
    return false;
  }
  return true;
}

bool HasAnyOf(std::string_view text, std::string_view set) {
  return text.find_first_of(set) != std::string_view::npos;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20 without
    // this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool CheckAddress(std::string_view value, size_t max, std::string* message) {
  // Runs before the blank test, so a tab is reported as a control character.
  if (HasControlCharacter(value)) return Fail(message, "Control characters are not allowed.");
  if (value.find(' ') != std::string_view::npos) return Fail(message, "Blanks are not allowed.");
  if (HasAnyOf(value, ",;"))
    return Fail(message, "Only one address is allowed: ',' and ';' separate addresses.");
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x80)
      return Fail(message,
                  "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be "
                  "delivered.");
  return CheckLength(value, max, message);
}

bool CheckAddressSetting(std::string_view value, size_t max, std::string* message) {
  // The set includes the blank, ',' and ';', so "a b@c" gets this message and not the one about
  // blanks.
  if (HasAnyOf(value, kRefusedChars)) return Fail(message, "Illegal characters in email address.");
  if (!value.empty() && value.find('@') == std::string_view::npos)
    return Fail(message, "Invalid email address.");
  return CheckAddress(value, max, message);
}

bool CheckNameSetting(std::string_view value, size_t max, std::string* message) {
  if (value.find('@') != std::string_view::npos || HasAnyOf(value, kRefusedChars))
    return Fail(message, "Illegal characters.");
  return CheckAccountName(value, max, message);
}

bool CheckAccountName(std::string_view value, size_t max, std::string* message) {
  return CheckAddress(value, max, message);
}

bool CheckListName(std::string_view value, size_t max, std::string* message) {
  // An '@' passes this step and is caught by the next one.
  if (!CheckAccountName(value, max, message)) return false;
  if (HasAnyOf(value, "/\\'\"@"))
    return Fail(message, "A list name may not hold '/', '\\', quotes or '@'.");
  // Only the whole names are refused, as they denote directories; "a.b" passes.
  if (value == "." || value == "..") return Fail(message, "A list name may not be \".\" or \"..\".");
  return true;
}

bool CheckPassword(std::string_view value, size_t max, std::string* message) {
  // Blanks and 8-bit bytes pass.
  if (HasControlCharacter(value)) return Fail(message, "Control characters are not allowed.");
  return CheckLength(value, max, message);
}

bool CheckLineText(std::string_view value, size_t max, std::string* message) {
  if (HasControlCharacter(value)) return Fail(message, "Control characters are not allowed.");
  return CheckLength(value, max, message);
}

bool CheckStoredText(std::string_view value, std::string* message) {
  // The view carries its own length, so a NUL in the middle is found and does not end the search.
  if (value.find('\0') != std::string_view::npos)
    return Fail(message, "The text may not hold a NUL character.");
  return CheckLength(value, kMaxStoredText, message);
}

}  // namespace merrowtide::fieldcheck
