#include "mailserver/user_resolution.h"

#include <memory>

#include "foundation/runtime/log.h"
#include "mailserver/mail_globals.h"
#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

bool SameAddress(const std::string& a, const std::string& b) { return base::EqualsNoCase(a, b); }

void SetVirtual(CUserRecord& user, const std::string& address, const std::string& password,
                bool* systemUser) {
  user.m_EmailAddr = address;
  user.SetField("Password", password);
  if (systemUser != nullptr) *systemUser = true;
}

}  // namespace

std::string UserPassword(const CUserRecord& user) { return user.GetField("Password"); }

namespace {

// An address the users table did not hold, on its way through the remaining steps.
struct Beyond {
  CUserRecord* user;
  std::string wanted;
  bool* systemUser;
  bool found = false;
  bool temporary = false;  // a lookup failed
};

// The steps after the database users: the control and probe mailboxes, the lists, the aliases.
// Every list's mailbox is at the control domain, so the lists are read only for an address there
// (their names once for all of them); the aliases of the rest are looked up in one call.
void ResolveBeyondUsers(CDatabaseManager* database, std::vector<Beyond>& items) {
  const std::string domain = g_Settings.GetControlDomainName();
  const std::string control = g_Settings.GetControlUserName() + "@" + domain;
  const std::string probe = g_Settings.GetProbeEmailAddress() + "@" + domain;
  std::vector<std::string> names;
  DbLookup namesRead = DbLookup::Absent;  // Absent: not read yet
  std::vector<Beyond*> aliased;
  for (Beyond& item : items) {
    if (SameAddress(item.wanted, control)) {
      SetVirtual(*item.user, control, g_Settings.GetControlPassword(), item.systemUser);
      item.found = true;
      continue;
    }
    if (SameAddress(item.wanted, probe)) {
      SetVirtual(*item.user, probe, g_Settings.GetProbePassword(), item.systemUser);
      item.found = true;
      continue;
    }
    // A quoted local part may hold "@"; a domain never does.
    if (SameAddress(item.wanted.substr(item.wanted.rfind('@') + 1), domain)) {
      if (namesRead == DbLookup::Absent) namesRead = g_MailDatabase.GetListNames(names);
      if (namesRead != DbLookup::Found) {
        item.temporary = true;
        continue;
      }
      for (const std::string& name : names) {
        if (!SameAddress(item.wanted, name + "@" + domain)) continue;
        CListRecord list(database);
        const DbLookup read = g_MailDatabase.GetList(list, name);
        // Absent: deleted since the names were read, so not a mailbox any more.
        if (read == DbLookup::Error) item.temporary = true;
        if (read != DbLookup::Found) continue;
        SetVirtual(*item.user, list.m_Name + "@" + domain, list.m_Password, item.systemUser);
        item.found = true;
        break;
      }
      if (item.found || item.temporary) continue;
    }
    aliased.push_back(&item);
  }
  if (aliased.empty()) return;
  std::vector<std::string> wanted;
  for (const Beyond* item : aliased) wanted.push_back(item->wanted);
  std::vector<std::unique_ptr<CAliasRecord>> aliases;
  std::vector<DbLookup> results;
  g_MailDatabase.GetAliases(database, wanted, &aliases, &results);
  for (size_t i = 0; i < aliased.size(); ++i) {
    Beyond& item = *aliased[i];
    DbLookup result = results[i];
    if (result == DbLookup::Found) result = g_MailDatabase.GetUserById(*item.user, aliases[i]->m_UserId);
    item.found = result == DbLookup::Found;
    item.temporary = result == DbLookup::Error;
  }
}

}  // namespace

bool ResolveUser(CUserRecord& user, const char* address, bool* systemUser,
                 bool* temporaryFailure) {
  bool scratch = false;
  bool& temporary = temporaryFailure != nullptr ? *temporaryFailure : scratch;
  temporary = false;
  const std::string wanted = address != nullptr ? address : "";

  switch (g_MailDatabase.GetUser(user, wanted)) {
    case DbLookup::Found: return true;
    case DbLookup::Error: temporary = true; return false;
    case DbLookup::Absent: break;
  }
  std::vector<Beyond> beyond{Beyond{&user, wanted, systemUser}};
  ResolveBeyondUsers(user.GetDatabase(), beyond);
  temporary = beyond.front().temporary;
  return beyond.front().found;
}

std::vector<ResolvedUser> ResolveUsers(CDatabaseManager* database, const std::vector<std::string>& addresses) {
  std::vector<ResolvedUser> out(addresses.size());
  std::vector<std::unique_ptr<CUserRecord>> users;
  std::vector<DbLookup> lookups;
  g_MailDatabase.GetUsers(database, addresses, &users, &lookups);
  std::vector<Beyond> beyond;
  std::vector<size_t> beyondAt;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (lookups[i] == DbLookup::Found) out[i].found = true;
    if (lookups[i] == DbLookup::Error) out[i].temporary = true;
    if (lookups[i] != DbLookup::Absent) continue;
    beyond.push_back(Beyond{users[i].get(), addresses[i], &out[i].systemUser});
    beyondAt.push_back(i);
  }
  ResolveBeyondUsers(database, beyond);
  for (size_t k = 0; k < beyond.size(); ++k) {
    out[beyondAt[k]].found = beyond[k].found;
    out[beyondAt[k]].temporary = beyond[k].temporary;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!out[i].found) continue;
    out[i].address = users[i]->m_EmailAddr;
    out[i].password = UserPassword(*users[i]);
  }
  return out;
}

}  // namespace merrowtide::mail
