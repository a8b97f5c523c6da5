// MIME (RFC 2045, 2046): what a message's top-level entity is (its Content-Type and
// Content-Transfer-Encoding), the base64 and quoted-printable transfer encodings both ways, and
// multipart bodies built from parts.
//
// Texts are 8-bit byte strings with LF line ends, as the store keeps messages (the SMTP client
// turns them into CRLF on the wire). Decoders say whether the text was clean: a caller that
// re-encodes a body only does so when nothing would be lost. Nothing here logs, allocates
// beyond its result or keeps state; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtide::mail {

// A Content-Type value (RFC 2045 5.1): type and subtype lower-cased, parameters with lower-cased
// names and their values unquoted. A missing or unreadable value is text/plain with charset
// us-ascii (RFC 2045 5.2).
struct ContentType {
  std::string type = "text";
  std::string subtype = "plain";
  std::vector<std::pair<std::string, std::string>> parameters;

  // The value of the parameter name (compared ignoring case); "" when absent.
  std::string Parameter(std::string_view name) const;
  // type/subtype, both compared ignoring case.
  bool Is(std::string_view wantedType, std::string_view wantedSubtype) const;
  bool IsMultipart() const { return type == "multipart"; }
  // The charset parameter lower-cased, us-ascii when absent (text types only mean anything by it).
  std::string Charset() const;
};

ContentType ParseContentType(std::string_view value);

// A Content-Transfer-Encoding value lower-cased and without blanks or comment; "7bit" when
// empty (RFC 2045 6.1).
std::string ParseTransferEncoding(std::string_view value);

// Base64 (RFC 2045 6.8). Decoding skips line ends and blanks; false (and *out as far as it got)
// for any other character outside the alphabet, data after the padding, or a length that leaves
// bits over. Encoding writes lines of 76 characters, each ended by LF.
[[nodiscard]] bool DecodeBase64(std::string_view text, std::string* out);
std::string EncodeBase64(std::string_view data);

// Quoted-printable (RFC 2045 6.7). Decoding removes soft line breaks ("=" at a line end), turns
// "=XX" into its octet and drops the blanks at the end of each line (transport padding, rule 3);
// false for an "=" that is neither (the text is then kept as it was, "=" included, in *out).
// Encoding keeps each LF as a hard line break, writes every other octet outside 33..126 but
// blanks, and "=", as "=XX" (so a CR is "=0D"), encodes a blank before a line end, and breaks
// lines longer than 76 characters with soft line breaks.
[[nodiscard]] bool DecodeQuotedPrintable(std::string_view text, std::string* out);
std::string EncodeQuotedPrintable(std::string_view data);

// True when every byte is below 0x80.
bool IsAscii(std::string_view text);
// True when text is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text);
// True for a charset under which ASCII bytes mean ASCII characters anywhere in a text, so ASCII
// text can be joined to text of that charset: not the UTF-16/32 and UCS forms, not UTF-7 and
// not the stateful ISO-2022 forms.
bool IsAsciiCompatibleCharset(std::string_view charset);

// One body part: its header fields (each one line "Name: value") and its body.
struct MimePart {
  std::vector<std::string> fields;
  std::string body;
};

// The body of a multipart entity: each part after its delimiter line "--boundary", then the
// closing "--boundary--". The line end before each delimiter belongs to the delimiter
// (RFC 2046 5.1.1), so each part keeps its body byte for byte, final line end included. The
// caller makes sure no part holds a line that begins with "--boundary".
std::string BuildMultipartBody(const std::vector<MimePart>& parts, std::string_view boundary);

// True when some line of text begins with "--boundary" (so it cannot delimit text).
bool HoldsBoundary(std::string_view text, std::string_view boundary);

}  // namespace merrowtide::mail
