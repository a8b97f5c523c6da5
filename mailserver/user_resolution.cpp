#include "mailserver/user_resolution.h"

#include <memory>

#include "foundation/log.h"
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

// The steps after the database users: the control and probe mailboxes, the lists, the aliases.
bool ResolveBeyondUsers(CUserRecord& user, const std::string& wanted, bool* systemUser, bool& temporary) {
  std::string control = g_Settings.GetControlUserName() + "@" + g_Settings.GetControlDomainName();
  if (SameAddress(wanted, control)) {
    SetVirtual(user, control, g_Settings.GetControlPassword(), systemUser);
    return true;
  }
  std::string probe = g_Settings.GetProbeEmailAddress() + "@" + g_Settings.GetControlDomainName();
  if (SameAddress(wanted, probe)) {
    SetVirtual(user, probe, g_Settings.GetProbePassword(), systemUser);
    return true;
  }

  std::vector<std::string> names;
  if (g_MailDatabase.GetListNames(names) != DbLookup::Found) {
    temporary = true;
    return false;
  }
  for (const std::string& name : names) {
    CListRecord list(user.GetDatabase());
    switch (g_MailDatabase.GetList(list, name)) {
      case DbLookup::Error: temporary = true; return false;
      // Deleted since the names were read: not a mailbox any more, and no reason to stop.
      case DbLookup::Absent: continue;
      case DbLookup::Found: break;
    }
    std::string listAddress = list.m_Name + "@" + g_Settings.GetControlDomainName();
    if (SameAddress(wanted, listAddress)) {
      SetVirtual(user, listAddress, list.m_Password, systemUser);
      return true;
    }
  }

  CAliasRecord alias(user.GetDatabase());
  switch (g_MailDatabase.GetAlias(alias, wanted)) {
    case DbLookup::Error: temporary = true; return false;
    case DbLookup::Absent: return false;
    case DbLookup::Found: break;
  }
  switch (g_MailDatabase.GetUserById(user, alias.m_UserId)) {
    case DbLookup::Error: temporary = true; return false;
    case DbLookup::Absent: return false;
    case DbLookup::Found: return true;
  }
  return false;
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
  return ResolveBeyondUsers(user, wanted, systemUser, temporary);
}

std::vector<ResolvedUser> ResolveUsers(CDatabaseManager* database, const std::vector<std::string>& addresses) {
  std::vector<ResolvedUser> out(addresses.size());
  std::vector<std::unique_ptr<CUserRecord>> users;
  std::vector<DbLookup> lookups;
  g_MailDatabase.GetUsers(database, addresses, &users, &lookups);
  for (size_t i = 0; i < addresses.size(); ++i) {
    ResolvedUser& r = out[i];
    CUserRecord& user = *users[i];
    switch (lookups[i]) {
      case DbLookup::Found: r.found = true; break;
      case DbLookup::Error: r.temporary = true; break;
      case DbLookup::Absent: r.found = ResolveBeyondUsers(user, addresses[i], &r.systemUser, r.temporary); break;
    }
    if (r.found) {
      r.address = user.m_EmailAddr;
      r.password = UserPassword(user);
    }
  }
  return out;
}

}  // namespace merrowtide::mail
