// The list POP processor ("List Pop Processor"): pass after pass it empties the mailbox of every
// list, one list after another, and decides for each message what becomes of it: stored in the
// list's area (the send processor distributes it from there), held for the moderator, refused
// with a reply, carried out as a subscribe or unsubscribe by post, or dropped.
//
// The checks, in order, the first that applies deciding: empty; oversize (2 MiB, or the list's
// UPPERLIMIT when SIZELIMIT is on, both inclusive); invalid sender; the server's own X-Loop; the
// server's own addresses; moderator, owner or administrator sender (approvals, moderation.h);
// membership; commands by post (LISTSUB_OK); banned and no-post members; the posting decision.
// Accepted and refused postings pass the duplicate ring first.
//
// Mailbox handling: a message is deleted once it has been handled. A message whose retrieval
// fails, and a posting that could not be stored (in the list or in the moderator area), stays in
// the mailbox for the next pass, and its duplicate hash is taken back so that retry is not
// dropped. The oversize reply goes only to a sender that passes the sender, loop and own-address
// checks (the message is deleted either way), so bounces and loops get no answer.
//
// Threads: one thread; all database work goes through the database proxy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "datastore/listrecords.h"
#include "foundation/message_text.h"
#include "listserver/win_bool.h"
#include "platform/base/windows_types.h"

// Handles one retrieved message of the list's mailbox. TRUE: it is done with and is deleted;
// FALSE: it stays in the mailbox for the next pass.
BOOL ProcessListMessage(const CMessageText& text, const CListRecord& list);

// Passes in which a message may stay in the mailbox unhandled (its retrieval or its store failed)
// before it is removed with a log line, so a message that can never be stored is not retried
// forever.
constexpr int kMaxListMessageAttempts = 3;

// Per list, by POP3 unique id: the passes in which a message stayed unhandled.
struct ListMailboxMemory {
  std::map<std::string, std::map<std::string, int>> failedPasses;
};

// Reads the list's mailbox once: every message is handled and, when ProcessListMessage says so,
// deleted; QUIT at the end. Stops between messages when shutdown has begun. Without a memory
// (or when the server gives no unique ids) a kept message is retried at every pass.
void ProcessListMailbox(const CListRecord& list, ListMailboxMemory* memory = nullptr);

// The mailbox account of a list: POPNAME trimmed, or NAME when that is empty, trimmed.
std::string ListMailboxAccount(const CListRecord& list);

// The thread procedure (started by StartListPopProcessor); returns 0.
unsigned ListPopProcessorProc(void*);
