// The list POP processor ("List Pop Processor"): pass after pass it empties the mailbox of every
// list, one list after another, and decides for each message what becomes of it: stored in the
// list's area (the send processor distributes it from there), held for the moderator, refused
// with a reply, carried out as a subscribe or unsubscribe by post, or dropped.
//
// The checks, in order, the first that applies deciding: empty; oversize (2 MiB, or the list's
// UPPERLIMIT when SIZELIMIT is on, both inclusive; logged whatever the size, and the reply names
// the limit applied); invalid sender; the server's own X-Loop; automatic mail (Auto-Submitted,
// Precedence bulk/junk/list, a null envelope sender, a delivery report: dropped with a log line,
// never answered, so no auto-responder can start a loop); the server's own addresses; moderator,
// owner or administrator sender (approvals, moderation.h); membership; commands by post
// (LISTSUB_OK); banned and no-post members; a member's answer that keeps a mail loop going
// (loop_guard.h: dropped with a log line naming the member, never answered); the posting
// decision. Accepted and refused postings pass the duplicate ring of their list first. A NUL
// byte, which the store cannot hold, is replaced by a blank (logged) before anything else.
//
// Mailbox handling:
//   - A message is deleted once it has been handled, and the POP3 session is ended (QUIT) after
//     each deletion, so a deletion is final at once: after a crash or kill -9 only the message
//     in hand may be handled again.
//   - A failure of the store (the database does not answer, the disk is full, the database is
//     locked) is never held against a message: it stays in the mailbox, untouched and without
//     a reply, however long the outage lasts, and the rest of the mailbox waits with it. The
//     log has one line when an outage begins and one when it ends (store_outage.h). A message
//     the POP3 server cannot hand over stays as well (one log line per message).
//   - A message that can never be stored (its stored form would pass the store's 2 MiB) is
//     answered to its sender with the reason, kept aside for the list's owner in
//     "<storage>/<NAME>.unhandled/" (one file per message, as retrieved), and then deleted.
//   The oversize reply and that answer go only to a sender that passes the sender, loop,
//   automatic-mail and own-address checks (the message is deleted either way), so bounces and
//   loops get no answer.
//
// Threads: one thread; all database work goes through the database proxy.
#pragma once

#include <string>
#include <vector>

#include "datastore/listrecords.h"
#include "foundation/net/message_text.h"
#include "listserver/runtime.h"
#include "platform/base/windows_types.h"

// Handles one retrieved message of the list's mailbox. TRUE: it is done with and is deleted;
// FALSE: it stays in the mailbox for the next pass (the store failed).
BOOL ProcessListMessage(const CMessageText& text, const CListRecord& list, const ListServerRuntime& runtime);

// Reads the list's mailbox once: every message is handled and, when it is done with, deleted
// and the session ended; a new session goes on with the next one. Stops between messages when
// the runtime's stop signal is set, and at the first message the store keeps in the mailbox.
void ProcessListMailbox(const CListRecord& list, const ListServerRuntime& runtime);

// The mailbox account of a list: POPNAME trimmed, or NAME when that is empty, trimmed.
std::string ListMailboxAccount(const CListRecord& list);

// The folder that keeps the list's messages that could never be handled.
std::string UnhandledFolder(const CListRecord& list);

// The thread procedure (started by StartListPopProcessor); returns 0.
unsigned ListPopProcessorProc(const ListServerRuntime& runtime);
