// merrowtide-smtp-setup: prepares the mail server's settings on this instance and adds mailboxes.
//
//   --smtp-port N --pop3-port N     listening ports (REG_DWORD "SmtpPort", "Pop3Port")
//   --address A                     listening address ("ListenAddress")
//   --max-connections N             "MaxConnections"
//   --domain D                      local and control domain, when none is set yet
//   --user ADDRESS PASSWORD         a local user, unless one with that address exists
//   --alias NAME ADDRESS            an alias of an existing user
//   --list NAME PASSWORD            a mailing list, unless one of that name exists
//   --relay PATTERN                 a value named PATTERN under "AllowRelay"
//   --admin ADDRESS                 the administrator's address ("ListAdminEmailAddress"; "" clears it)
//
// Exit status 0 when everything was done, 1 otherwise (the reason on stderr). Passwords are never
// printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datastore/listrecords.h"
#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "datastore/userrecords.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

bool SetDword(const char* name, DWORD value) {
  merrowtide::registry::Key key;
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
             ERROR_SUCCESS;
}

bool SetString(const char* key, const char* name, const std::string& value) {
  merrowtide::registry::Key k;
  return k.Create(HKEY_LOCAL_MACHINE, key) == ERROR_SUCCESS &&
         RegSetValueEx(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

int Fail(const char* what) {
  std::fprintf(stderr, "merrowtide-smtp-setup: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CListSettings settings;
  CMerrowtideDatabaseManager db;
  bool dbOpen = false;
  auto openDb = [&] {
    if (!dbOpen) dbOpen = db.Open();
    return dbOpen;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) { return i + n < argc; };
    if ((a == "--smtp-port" || a == "--pop3-port" || a == "--max-connections") && need(1)) {
      const char* name = a == "--smtp-port" ? "SmtpPort" : a == "--pop3-port" ? "Pop3Port" : "MaxConnections";
      if (!SetDword(name, static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10))))
        return Fail("cannot write the port settings");
    } else if (a == "--address" && need(1)) {
      if (!SetString(MERROWTIDE_SMTP_KEY, "ListenAddress", argv[++i])) return Fail("cannot write the address");
    } else if (a == "--domain" && need(1)) {
      std::string domain = argv[++i];
      if (settings.GetSMTPLocalDomainName().empty() && !settings.SetSMTPLocalDomainName(domain))
        return Fail("cannot write the local domain");
      if (settings.GetControlDomainName().empty() && !settings.SetControlDomainName(domain))
        return Fail("cannot write the control domain");
    } else if (a == "--admin" && need(1)) {
      if (!settings.SetListAdminEmailAddress(argv[++i])) return Fail("cannot write the administrator's address");
    } else if (a == "--relay" && need(1)) {
      if (!SetString(MERROWTIDE_SMTP_KEY "\\AllowRelay", argv[++i], ""))
        return Fail("cannot write the relay pattern");
    } else if (a == "--user" && need(2)) {
      if (!openDb()) return Fail("cannot open the database");
      std::string address = argv[++i], password = argv[++i];
      CUserRecord existing(&db);
      if (existing.Get(address.c_str())) continue;
      CUserRecord user(&db);
      user.m_EmailAddr = address;
      user.SetField("password", password);
      if (!user.Add()) return Fail("cannot add the user");
    } else if (a == "--alias" && need(2)) {
      if (!openDb()) return Fail("cannot open the database");
      std::string name = argv[++i], address = argv[++i];
      CUserRecord user(&db);
      if (!user.Get(address.c_str())) return Fail("no user for the alias");
      CAliasRecord existing(&db);
      if (existing.Get(name.c_str())) continue;
      CAliasRecord alias(&db);
      alias.m_AliasName = name;
      alias.m_UserId = user.m_UserId;
      if (!alias.Add()) return Fail("cannot add the alias");
    } else if (a == "--list" && need(2)) {
      if (!openDb()) return Fail("cannot open the database");
      std::string name = argv[++i], password = argv[++i];
      CListRecord existing(&db);
      if (existing.Get(name.c_str())) continue;
      CListRecord list(&db);
      list.m_Name = name;
      list.m_Password = password;
      if (!list.Add()) return Fail("cannot add the list");
    } else {
      return Fail(("unknown or incomplete argument " + a).c_str());
    }
  }
  return 0;
}
