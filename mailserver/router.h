// The router: turns each file of the incoming spool into copies for its recipients. A recipient
// this server owns gets the message appended to its mailbox (mailbox.h); the other recipients
// share a file in the outgoing spool, whatever their domains (up to kMaxCopyRecipients, a
// recipient named twice in two files), which the send threads deliver.
//
// Each copy is the message as it was received, in transmission form (spool_message.h:
// MessageCopy): an "X-KVSMTP-Destination" per recipient and "X-KVSMTP-Originator" (the envelope
// sender) first, a Date, From or Message-Id where the message lacks one, and every byte of the
// message after them as it came, trailing blanks and bare CRs included, a bare LF made CR LF; a
// "." line that a bare LF began is data and stays stuffed, so no copy is ever split. Mailbox and
// outgoing copies are the same bytes.
// The spool file is read in pieces: memory does not depend on the size of a message.
//
// Batches: up to 100 spool files are routed together. Their names are written to a list in the
// incoming folder (".routing", synced) before the first mailbox copy is made (a batch without one
// needs no list: its other copies have names derived from their spool file); mailbox copies are
// appended without a sync each, and every mailbox of the batch is synced once at its end; their
// outgoing copies are written to temporary files and committed together (up to 2048 at a time: one
// shared wait for their data, then the renames, then one sync of the outgoing folder); only then
// are the spool files removed, the folder synced, and the list removed. So every copy is durable
// before its spool file goes, at a few syncs per batch instead of some per copy.
//
// Exactly once: a spool file that a batch cut off by a crash had listed, or whose run stopped for
// a full disk, is marked (mode 0640, synced) at the next pass. A marked file is one whose
// processing was cut off, and its local copies are then made only where the mailbox does not
// already hold the identical message; its outgoing and re-spool files have names derived from the
// spool file, so a second run replaces them instead of adding more, and a recipient whose re-spool
// file is in the folder is left to that file. The completed header is derived from the spool file
// alone, so both runs make the same bytes; a re-spool file carries it, so its copy is that same
// copy too, and a re-spool file made by a marked file's run is marked itself.
//
// Failures: a busy mailbox (or a database that cannot answer) delays that recipient: the spool
// file stays when it names no other, else a new spool file names that recipient alone. Mail to
// the postmaster of the local domain goes to the administrator's address (ListAdminEmailAddress)
// when no user or alias has that name (RFC 5321 4.5.1). A local domain address with no mailbox
// (the postmaster too, when no administrator's address is set) is kept in the "undeliverable"
// folder, and so is a spool file whose envelope names no recipient or no data (logged): no writer
// of ours leaves one. A full disk (ENOSPC, EDQUOT) or a lack of descriptors (EMFILE, ENFILE)
// passes: the spool file stays (marked) for a later pass, the pass ends, and one log line tells of
// it until a file goes through again. Any other I/O failure is fatal: it is logged, the stop event
// is set and the process is asked to end with kRouterFailureExit.
//
// A pass also removes the temporary spool files of the incoming folder that a receive cut short
// left behind: those no writer holds (a session locks the file it writes, LockTemporary) and
// none has written to for an hour.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::mail {

inline constexpr int kRouterFailureExit = 109;

// Called once after a fatal router failure (the program ends itself with a failure status).
void SetRouterFailureHandler(std::function<void()> handler);

[[nodiscard]] bool StartRouter();
// One pass over the incoming spool; false after a fatal failure. (The router thread's step.)
[[nodiscard]] bool ScanIncoming();

// The copy of a message (SMTP data, dot-stuffed, ending with its "." line) for its recipients
// (destinations), as the router makes it: date and messageId are the values used for missing
// fields.
std::string PrepareCopy(std::string_view message, const std::vector<std::string>& destinations,
                        const std::string& originator, const std::string& date, const std::string& messageId);
inline std::string PrepareCopy(std::string_view message, const std::string& destination,
                               const std::string& originator, const std::string& date,
                               const std::string& messageId) {
  return PrepareCopy(message, std::vector<std::string>{destination}, originator, date, messageId);
}

}  // namespace merrowtide::mail
