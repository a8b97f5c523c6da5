// The bare address of a header value: "Joe <joe@example.org>" -> "joe@example.org".
//
// This is the extraction the list server has always made, not an RFC 822 address parser: it
// drops the first quoted text, keeps what the first <...> holds, drops the first (...) comment and
// the blanks at the end; a step that would leave nothing is skipped. The result is not checked
// to be an address: callers that use it as a recipient, account, file name or row check it.
#pragma once

#include <string>
#include <string_view>

namespace merrowtide::mail {

// Texts this long or longer yield "" (they were never read).
constexpr size_t kMaxAddressText = 260;

// Leading blanks are kept ("\"Joe\" joe@example.org" gives " joe@example.org").
std::string ExtractAddress(std::string_view text);

}  // namespace merrowtide::mail
