// The router: turns each file of the incoming spool into one copy per recipient. A recipient this
// server owns gets the message appended to its mailbox (mailbox.h); any other recipient gets a
// file of its own in the outgoing spool, which the send threads deliver.
//
// Each copy carries "X-KVSMTP-Destination" (its recipient) and "X-KVSMTP-Originator" (the
// envelope sender), placed first in the header; the rest of the message keeps the bytes it was
// received with, apart from the completion of a missing Date, From or Message-Id and, in
// mailboxes, the transmission form (CR LF line ends, no blanks before a line end).
//
// Exactly once: a spool file is marked (mode 0640, synced) before its first copy is made. A
// marked file is one whose processing was cut off, and its local copies are then made only where
// the mailbox does not already hold the identical message; its outgoing and re-spool files have
// names derived from the spool file, so a second run replaces them instead of adding more. The
// completed header is derived from the spool file alone, so both runs make the same bytes.
//
// Failures: a busy mailbox (or a database that cannot answer) delays that recipient: the spool
// file stays when it names no other, else a new spool file names that recipient alone. A local
// domain address with no mailbox is kept in the "undeliverable" folder. Any I/O failure is fatal:
// it is logged, the stop event is set and the process is asked to end with kRouterFailureExit.
#pragma once

#include <functional>
#include <string>

namespace merrowtide::mail {

inline constexpr int kRouterFailureExit = 109;

// Called once after a fatal router failure (the program ends itself with a failure status).
void SetRouterFailureHandler(std::function<void()> handler);

[[nodiscard]] bool StartRouter();
// One pass over the incoming spool; false after a fatal failure. (The router thread's step.)
[[nodiscard]] bool ScanIncoming();

// Mailbox transmission form: CR removed, LF made CR LF with the blanks before it removed, and
// CR LF "." CR LF added when the text does not already end with it.
std::string NormalizeMessage(std::string_view text);

// The header completion: the message (dot-stuffed, ending with its "." line) with "Date", "From"
// and "Message-Id" added when missing or empty, and the two X-KVSMTP fields set. date and
// messageId are the values used for missing fields.
std::string PrepareCopy(std::string_view message, const std::string& destination,
                        const std::string& originator, const std::string& date,
                        const std::string& messageId);

}  // namespace merrowtide::mail
