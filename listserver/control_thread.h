// The control-message thread: it empties the control mailbox by POP3 at a fixed interval and
// hands each message to the dispatcher, which drops mail that must not be answered (bounces,
// mail without one plain sender address, the list server's own mail), reads the body line by
// line, recognises commands by the keyword at the start of a line and calls their handlers
// (commands.h). A message with no valid command gets the "EmptyControlMessage.txt" reply when
// that file holds text. The thread also reloads the map of request-file descriptions
// (request_files.h) every hour.
//
// Mailbox handling: a message is deleted once it has been dispatched. A message whose retrieval
// fails stays in the mailbox (logged once). A failure of the store while a command is carried out
// (store_outage.h) is never the message's fault: the message stays in the mailbox unanswered, the
// rest of the mailbox waits with it, and once the store works the message is handled from the
// command that met the failure on (the commands before it are not carried out twice). The log has
// one line when such an outage begins and one when it ends. Messages are recognised across passes
// by their POP3 unique id, which also keeps a message that was handled in a pass whose deletions
// were never committed (the connection dropped before QUIT) from being handled twice.
//
// Automatic mail (Auto-Submitted, Precedence bulk/junk/list, a null envelope sender, a delivery
// report: templates.h) is dropped unanswered, like bounces, so no auto-responder can start a loop.
//
// Limits: at most kMaxCommandsPerMessage commands of one message are carried out (each may send a
// mail, so one message cannot make the server send thousands); the body is read in one pass over
// its lines.
//
// Threads: one control thread. The request-file map is in request_files.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "foundation/net/message_text.h"
#include "listserver/runtime.h"
#include "platform/base/windows_types.h"

// Commands of one message that are carried out; the rest of the message is ignored (logged).
constexpr int kMaxCommandsPerMessage = 100;
// The verbs of the keyword table.
enum class ControlVerb {
  Confirm,
  Subscribe,
  Unsubscribe,  // signoff and unsubscribe
  Review,
  Query,
  SetMail,
  SetConceal,
  SetRepro,
  SetDigest,
  SetAck,
  History,
  Quit,
  Help,
  Get,      // the "get" keyword
  BareLine, // a line that begins with no keyword: tried as a request-file description
  None,     // an empty line
};
const char* ToString(ControlVerb verb);

struct ControlLine {
  ControlVerb verb = ControlVerb::None;
  std::string argument;  // from the table's position on (the whole line for BareLine)
  BOOL value = FALSE;    // the table's extra value (on/off of the set commands)
};

// One body line as the dispatcher reads it: leading '>' removed (a blank between two of them
// stops that), blanks cut at both ends, lower-cased, then matched against the keyword table.
ControlLine ParseControlLine(std::string_view line);

// The argument of subscribe, signoff and unsubscribe: the list name, and the address to act on
// (the sender unless a second word with an '@' after its first character names one).
struct SubscribeArgument {
  std::string listName;
  std::string address;
  BOOL otherAddress = FALSE;
};
SubscribeArgument SplitSubscribeArgument(const std::string& argument, const std::string& sender);

// How far the handling of one control message got: the body lines dealt with, and the valid
// commands among them.
struct ControlProgress {
  int lines = 0;
  int commands = 0;
};

// Handles one retrieved message. TRUE: done with, it is deleted. FALSE: the store failed while a
// command was carried out (nothing was answered for it); *progress (when given) then says how far
// the message got, and a later call with that progress goes on from the command that failed.
BOOL DispatchControlMessage(const CMessageText& text, const ListServerRuntime& runtime,
                            ControlProgress* progress = nullptr);

// What the thread remembers between passes about messages of the control mailbox, by unique id.
struct ControlMailboxMemory {
  std::set<std::string> unretrievable;              // could not be retrieved (reported once each)
  std::set<std::string> dispatched;                 // handled, but whose deletion may not be committed
  std::map<std::string, ControlProgress> unfinished;  // kept back by a failure of the store
};

// One pass over the control mailbox: connect with the account and password of the settings,
// dispatch and delete every message, QUIT.
void RunControlPass(ControlMailboxMemory& memory, const ListServerRuntime& runtime);

// The thread procedure (started by StartControlThread as "Control Thread"); returns 0.
unsigned ControlThreadProc(const ListServerRuntime& runtime);
