// merrowtide-settings: loads the settings of this instance (creating the defaults of a new one)
// and prints them. Passwords are never printed: a short fingerprint shows whether two runs saw
// the same one.
//
//   merrowtide-settings set KEY NAME VALUE
// writes one REG_SZ value (creating its key) for the settings that have no program of their own
// to write them (the gateway's, SendMail's server, the monitor's computer). KEY begins with
// HKEY_LOCAL_MACHINE\ or HKLM\ (this instance's machine hive), or HKEY_CURRENT_USER\ or HKCU\.
// A value with a control character is refused: no setting written this way takes one. Exit
// status 0 when written, 1 otherwise (the reason on stderr), 2 for a wrong command line.
#include <md5.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "datastore/settings.h"
#include "platform/base/ascii.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

std::string Fingerprint(const std::string& secret) {
  if (secret.empty()) return "<empty>";
  unsigned char digest[16];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  MD5Final(digest, &ctx);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return "<hidden, " + std::to_string(secret.size()) + " characters, fingerprint " + hex + ">";
}

void Line(const char* name, const std::string& value) {
  std::printf("  %-22s %s\n", name, value.c_str());
}

int SetValue(const std::string& path, const std::string& name, const std::string& value) {
  const struct {
    const char* prefix;
    HKEY root;
  } kRoots[] = {{"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
                {"HKLM\\", HKEY_LOCAL_MACHINE},
                {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
                {"HKCU\\", HKEY_CURRENT_USER}};
  for (const auto& r : kRoots) {
    const std::string prefix = r.prefix;
    if (path.size() <= prefix.size() || !merrowtide::base::EqualsNoCase(path.substr(0, prefix.size()), prefix))
      continue;
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        std::fprintf(stderr, "merrowtide-settings: the value holds a control character\n");
        return 1;
      }
    }
    merrowtide::registry::Key key;
    LONG rc = key.Create(r.root, path.substr(prefix.size()), KEY_WRITE);
    if (rc == ERROR_SUCCESS) rc = merrowtide::registry::SetValue(key.get(), name, REG_SZ, value + std::string(1, '\0'));
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "merrowtide-settings: cannot write %s\\%s: %s\n", path.c_str(), name.c_str(),
                   RegLastErrorText());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "merrowtide-settings: %s: the key must begin with HKLM\\ or HKCU\\\n", path.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc != 5 || std::strcmp(argv[1], "set") != 0) {
      std::fprintf(stderr, "usage: merrowtide-settings [set KEY NAME VALUE]\n");
      return 2;
    }
    return SetValue(argv[2], argv[3], argv[4]);
  }
  CListSettings s;
  std::printf("Instance root: %s\n", merrowtide::RootDir().c_str());
  std::printf("Registry:      %s\n", merrowtide::registry::HivePath(HKEY_LOCAL_MACHINE).c_str());
  if (!s.RemoteComputerName().empty())
    std::printf("Settings are read from computer %s\n", s.RemoteComputerName().c_str());
  std::printf("Settings:\n");
  Line("POP3Server", s.GetPOP3Server());
  Line("ControlDomainName", s.GetControlDomainName());
  Line("ControlUserName", s.GetControlUserName());
  Line("ControlPassword", Fingerprint(s.GetControlPassword()));
  Line("SMTPServer", s.GetSMTPServer());
  Line("ListAdminEmailAddress", s.GetListAdminEmailAddress());
  Line("LocalDomainName", s.GetSMTPLocalDomainName());
  Line("LocalStorage", s.GetSMTPLocalStorage());
  Line("DBUserLoginName", s.GetDBUserName());
  Line("DBUserPassword", Fingerprint(s.GetDBPassword()));
  Line("ControlWait", std::to_string(s.GetControlWait()));
  Line("MaintWait", std::to_string(s.GetMaintWait()));
  Line("PopWaitFactor", std::to_string(s.GetPopWaitFactor()));
  Line("SendThreads", std::to_string(s.GetTotalSendThreads()));
  Line("SendWaitFactor", std::to_string(s.GetSendWaitFactor()));
  Line("MessageTemplatePath", s.GetMessageTemplatePath());
  Line("MaxHistoryCount", std::to_string(s.GetMaxHistoryCount()));
  Line("ConfirmationHours", std::to_string(s.GetConfirmationHours()));
  Line("ProbeEmailAddress", s.GetProbeEmailAddress());
  Line("ProbePassword", Fingerprint(s.GetProbePassword()));
  Line("ControlPopName", s.GetControlPopName());
  Line("ProbePopName", s.GetProbePopName());
  Line("MessagesFromList", std::to_string(s.GetMessagesFromList()));
  Line("ReplyToList", std::to_string(s.GetReplyToList()));
  Line("MessagesToList", std::to_string(s.GetMessagesToList()));
  // A hive that could not be read leaves only defaults: say so instead of looking healthy.
  merrowtide::registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_PRODUCT_KEY, KEY_READ) != ERROR_SUCCESS) {
    std::fprintf(stderr, "merrowtide-settings: the registry cannot be read: %s\n",
                 RegLastErrorText());
    return 1;
  }
  return 0;
}
