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
#include <vector>

#include "datastore/userrecords.h"
#include "platform/base/windows_types.h"

namespace merrowtide::mail {

// Fills user's address field (the address that matched; for an alias, the aliased user's own
// address) and its "Password" property. *systemUser is set to true for a virtual mailbox and left
// untouched otherwise.
[[nodiscard]] bool ResolveUser(CUserRecord& user, const char* address, bool* systemUser,
                               bool* temporaryFailure);

// ResolveUser for many addresses at once (the recipients of one spool file): the database users
// among them are looked up in one call of the database window, the aliases of the rest in another,
// and the lists only for addresses at the control domain, so the answers are ResolveUser's.
struct ResolvedUser {
  bool found = false;
  bool temporary = false;  // a lookup failed: ask again later
  bool systemUser = false;
  std::string address;  // found: the address that matched (an alias: its user's own)
  std::string password;
};
std::vector<ResolvedUser> ResolveUsers(CDatabaseManager* database, const std::vector<std::string>& addresses);

// The found user's mailbox password ("" means no mailbox).
std::string UserPassword(const CUserRecord& user);

}  // namespace merrowtide::mail
