// merrowtide-settings: loads the settings of this instance (creating the defaults of a new one)
// and prints them. Passwords are never printed: a short fingerprint shows whether two runs saw
// the same one.
#include <md5.h>

#include <cstdio>
#include <string>

#include "datastore/settings.h"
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

}  // namespace

int main() {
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
