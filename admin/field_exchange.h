// The shared field checks of every page, without widgets: a page's controller hands each field's
// text to one Exchange, in field order; the first check that fails shows its message through the
// prompter and records the field's control id, and every later check answers false at once. The
// page then keeps focus on that field.
//
// Beyond the historical checks (white space, the refused set "!() /<>,;:\[]", the length range),
// every field also goes through the shared validator of the data store (datastore/field_check.h):
// control characters and list separators never get into an address, name, account or password,
// and no field takes more than its store keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/prompter.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

// The characters that no address or name field accepts.
inline constexpr std::string_view kRefusedChars = fieldcheck::kRefusedChars;

bool ContainsAnyOf(std::string_view text, std::string_view set);
// Blank, tab, line feed, vertical tab, form feed or carriage return.
bool ContainsWhitespace(std::string_view text);

// CheckEmailAddress without the message box: 0 when acceptable (empty, or with an '@' and none of
// the refused characters), else the string id to show (105 or 106).
unsigned EmailAddressProblem(std::string_view text);

// Line ends of multi-line edits: ToCrLf before a stored text goes into an edit, ToLf on the way
// back (CR LF and a lone CR become LF; a CR at the very end is dropped).
std::string ToCrLf(std::string_view text);
std::string ToLf(std::string_view text);

// OLE dates (days since 1899-12-30 as a double) to and from time_t through local calendar
// fields, daylight saving decided by the system; whole seconds.
double TimeToVariantDate(int64_t time);
int64_t VariantDateToTime(double date);

// The label of a page's field as the page shows it ("Probe name"); empty for one it does not know.
using FieldLabels = std::string (*)(int field);

class Exchange {
 public:
  // With labels, a message names the field it is about ("Probe name: Field cannot be blank."),
  // so the person knows which one to correct wherever the page's focus is.
  explicit Exchange(Prompter& prompter, FieldLabels labels = nullptr) : prompter_(prompter), labels_(labels) {}

  bool Failed() const { return failed_.has_value(); }
  std::optional<int> FailedField() const { return failed_; }

  // DDX_NoSpaces: no white space (104).
  bool NoSpaces(int field, std::string_view text);
  // DDX_EmailAddress: CheckEmailAddress (105 or 106), then no control character or separator.
  bool EmailAddress(int field, std::string_view text);
  // DDX_NoSpecialChars: no '@' and none of the refused characters (107), no control character.
  bool NoSpecialChars(int field, std::string_view text);
  // DDV_TextLength: 109 when blank below a minimum of 1, else 108 outside min..max.
  bool TextLength(int field, std::string_view text, size_t min, size_t max);
  // DDV_ForbiddenChars: 107 when any character of set occurs.
  bool ForbiddenChars(int field, std::string_view text, std::string_view set);
  // A one-line text or password: no control character (the shared validator's message).
  bool LineText(int field, std::string_view text);
  // A whole number in min..max (digits only); the range message otherwise.
  bool Number(int field, std::string_view text, uint32_t min, uint32_t max, uint32_t* out);

  // Reports a failure found by the caller's own rule (caption: as Prompter::Error takes it).
  bool Fail(int field, const std::string& message, const std::string& caption = {});

 private:
  bool FailId(int field, unsigned id);

  Prompter& prompter_;
  FieldLabels labels_;
  std::optional<int> failed_;
};

}  // namespace merrowtide::admin
