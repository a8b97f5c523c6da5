// Bounce messages: a MIME report (multipart/mixed: the reason as text/plain, then the undeliverable
// message whole as message/rfc822, RFC 2046) written as a new file of the incoming spool, where the
// router delivers it like any received message.
//
// The report's envelope sender is the null reverse-path (RFC 5321 4.5.5), so a report that cannot
// be delivered in its turn is never answered by another one; its From header is
// "mailer-daemon@<local domain>".
//
// No report is made (and SendBounce succeeds) when the recipient's address is empty, has no "@",
// or contains "mailer-daemon" in any case.
//
// Failures: false, logged, when the spool file cannot be written; the caller then keeps the
// undeliverable message. The file is published by rename, complete and synced.
// Threads: any send thread; each call writes its own file.
#pragma once

#include <string>

namespace merrowtide::mail {

// The text of the report (CR LF line ends, body in transmission form, without the final "."
// line). boundary is the multipart boundary.
std::string BuildBounceReport(const std::string& message, const std::string& recipient,
                              const std::string& reason, const std::string& boundary);

// message: the undeliverable message in its stored form (dots doubled, LF or CR LF line ends,
// with or without its "." line). recipient: the address to notify (any text that
// ExtractEmailAddress reads). reason: the text after "Reason: ".
[[nodiscard]] bool SendBounce(const std::string& message, const std::string& recipient,
                              const std::string& reason);

}  // namespace merrowtide::mail
