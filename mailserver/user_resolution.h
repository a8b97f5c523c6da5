// ResolveUser: whether an address is a mailbox of this server, and its password. Besides the
// database users it knows the list server's mailboxes, made up from the settings and the list
// records at each call: the control mailbox, the probe mailbox and one mailbox per list, all at
// the control domain. Aliases resolve to the user they name.
//
// Every database lookup goes through the database window (mail_globals.h). A lookup that fails
// ends the search with false and *temporaryFailure true, so callers answer "try later" instead of
// "no such user"; a plain miss is false with *temporaryFailure false.
// Threads: any thread (sessions, router); each call uses only its own records.
#pragma once

#include <string>

#include "datastore/userrecords.h"
#include "platform/base/windows_types.h"

namespace merrowtide::mail {

// Fills user's address field (the address that matched; for an alias, the aliased user's own
// address) and its "Password" property. *systemUser is set to true for a virtual mailbox and left
// untouched otherwise.
[[nodiscard]] bool ResolveUser(CUserRecord& user, const char* address, bool* systemUser,
                               bool* temporaryFailure);

// The found user's mailbox password ("" means no mailbox).
std::string UserPassword(const CUserRecord& user);

}  // namespace merrowtide::mail
