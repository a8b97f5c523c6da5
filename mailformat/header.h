// RFC 822 header: a message split into its fields and its body (the message value type), access
// to fields by name, and the header written back with long fields folded.
//
// A field is kept as one unfolded line "Name: value" (continuation lines joined by one blank, no
// line end). Texts are 8-bit byte strings, in which a NUL byte is an ordinary byte; names compare
// ignoring ASCII case. Nothing here fails, logs or allocates beyond its result; every function
// may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::mail {

// A message as a value: what both servers build and read mail with (the data store's
// CMessageRecord holds one for a stored row). Written back by Text: the header as WriteHeader
// writes it, an empty line, the body; every line end LF.
struct MailMessage {
  std::vector<std::string> fields;  // in message order
  std::string body;                 // as it stands in the text, line ends included

  // The value of the last field called name ("" when there is none).
  std::string Field(std::string_view name) const;
  // Appends the field "name: value" (line ends in value become blanks).
  void AddField(std::string_view name, std::string_view value);
  // Removes every field called name; how many were removed.
  size_t DeleteField(std::string_view name);
  // Appends text and LF to the body.
  void AddLine(std::string_view text);
  std::string Header() const;
  std::string Text() const;
};

// Splits text at the header's end. The header ends at the first empty (or blank-only) line,
// which belongs to neither part, or at the first line that is neither a field (it has a colon)
// nor a continuation (it starts with a blank); that line starts the body. LF ends a line; the
// blanks and CR at the end of a header line are dropped, so CR LF reads as LF. Continuation lines
// above the first field belong to no field.
MailMessage ParseMessage(std::string_view text);

// True when the text of field before its first colon is name (ignoring case).
bool FieldNameIs(std::string_view field, std::string_view name);

// The value of the last field called name: the text after the colon and the blanks that follow
// it; "" when there is none. The search runs from the last field up and stops at a field without
// a colon.
std::string FieldValue(const std::vector<std::string>& fields, std::string_view name);

// The field "name: value", with every CR and LF replaced by a blank so that a value can add no
// header line.
std::string MakeField(std::string_view name, std::string_view value);

// Removes every field called name; how many were removed.
size_t DeleteFields(std::vector<std::string>* fields, std::string_view name);

// One field as written, LF-terminated: a field of more than 65 characters is folded (LF TAB) at
// a blank once the line holds more than 65 characters, never inside quotes or brackets.
std::string FoldField(std::string_view field);

// The header as written: return-path, received, date, from, subject, sender, to and cc fields
// first (in that order, each in message order), then the others in message order; each folded.
std::string WriteHeader(const std::vector<std::string>& fields);

}  // namespace merrowtide::mail
