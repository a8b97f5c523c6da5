#include "datastore/settings.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datastore/scramble.h"
#include "platform/paths/paths.h"
#include "platform/remote/client.h"

namespace {

constexpr const char* P = MERROWTIDE_PRODUCT_KEY;
constexpr const char* S = MERROWTIDE_SMTP_KEY;
constexpr const char* kProductName = "Merrowtide";
constexpr const char* kBlank = "@#BLANK#@";
constexpr DWORD kRemoteNameBuffer = 100;
constexpr int kReloadEvery = 12;  // the twelfth getter call after a load reloads
constexpr size_t kTextLimit = 256;
constexpr size_t kUserNameLimit = 80;

// A default control or probe password: random, so nobody can guess the mailbox's password.
std::string RandomPassword() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 16) {
    unsigned char buf[32];
    ssize_t n = getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel randomness: nothing safe to fall back on
    }
    for (ssize_t i = 0; i < n && out.size() < 16; ++i)
      if (buf[i] < 248) out.push_back(kAlphabet[buf[i] % 62]);  // 248 = 4 * 62: no bias
  }
  return out;
}

// A REG_SZ value as the settings take it: the text up to its first zero byte, and only when it
// fits with its terminator in limit bytes (the buffer such values were always read through).
bool FittingText(std::string text, size_t limit, std::string* out) {
  if (text.size() + 1 > limit) return false;
  *out = text.substr(0, text.find('\0'));
  return true;
}

}  // namespace

CListSettings::CListSettings() {
  std::string remote;
  DWORD type = REG_NONE;
  if (merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, P, MERROWTIDE_REMOTE_VALUE, &remote, &type) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    (void)FittingText(remote, kRemoteNameBuffer, &m_RemoteComputer);  // a name too long means none
  // Another computer's registry is reached through its gateway.
  if (!m_RemoteComputer.empty()) merrowtide::remote::InstallClient();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CheckHits(true);
}

CListSettings::CListSettings(const CListSettings& other) { *this = other; }

CListSettings& CListSettings::operator=(const CListSettings& other) {
  if (this == &other) return *this;
  std::scoped_lock g(m_lock, other.m_lock);
  m_POP3Server = other.m_POP3Server;
  m_ControlDomainName = other.m_ControlDomainName;
  m_ControlUserName = other.m_ControlUserName;
  m_ControlPassword = other.m_ControlPassword;
  m_SMTPServer = other.m_SMTPServer;
  m_ListAdminEmailAddress = other.m_ListAdminEmailAddress;
  m_LocalDomainName = other.m_LocalDomainName;
  m_LocalStorage = other.m_LocalStorage;
  m_DBUserLoginName = other.m_DBUserLoginName;
  m_DBUserPassword = other.m_DBUserPassword;
  m_ControlWait = other.m_ControlWait;
  m_MaintWait = other.m_MaintWait;
  m_PopWaitFactor = other.m_PopWaitFactor;
  m_SendThreads = other.m_SendThreads;
  m_SendWaitFactor = other.m_SendWaitFactor;
  m_ConfirmationHours = other.m_ConfirmationHours;
  m_MessageTemplatePath = other.m_MessageTemplatePath;
  m_MaxHistoryCount = other.m_MaxHistoryCount;
  m_ProbeEmailAddress = other.m_ProbeEmailAddress;
  m_ProbePassword = other.m_ProbePassword;
  m_ControlPopName = other.m_ControlPopName;
  m_ProbePopName = other.m_ProbePopName;
  m_MessagesFromList = other.m_MessagesFromList;
  m_ReplyToList = other.m_ReplyToList;
  m_MessagesToList = other.m_MessagesToList;
  m_Hits = other.m_Hits;
  m_HiveStamp = other.m_HiveStamp;
  m_RemoteComputer = other.m_RemoteComputer;
  return *this;
}

CListSettings::~CListSettings() = default;

// ---- load ----

void CListSettings::CheckHits(bool force) {
  if (!force && m_Hits++ < kReloadEvery - 1) return;
  // A hive that has not changed since the last load would give the same values (that load wrote
  // back the defaults it needed): only a changed or unknown hive is read. The stamp is taken
  // before reading, so a change made while we read is seen at the next check.
  std::string stamp;
  const bool known = m_RemoteComputer.empty() && merrowtide::registry::HiveStamp(HKEY_LOCAL_MACHINE, &stamp);
  if (!force && known && stamp == m_HiveStamp) {
    m_Hits = 0;
    return;
  }
  m_HiveStamp = known ? stamp : std::string();
  const std::string storage = merrowtide::RootedPath("/var/spool/merrowtide");
  const std::string templates = merrowtide::RootedPath("/etc/merrowtide/templates");
  // Read once per load: without the instance's key nothing is read or written, since a guessed
  // key would either show garbage or overwrite a password that the right key can still read.
  BYTE keyBuf[merrowtide::kScrambleKey];
  const BYTE* key = merrowtide::LoadScrambleKey(keyBuf) ? keyBuf : nullptr;
  LoadText(&CListSettings::m_POP3Server, "POP3Server", P, kTextLimit, Applied::Forced, "localhost", force);
  LoadText(&CListSettings::m_ControlDomainName, "ControlDomainName", P, kTextLimit, Applied::None, "", force);
  LoadText(&CListSettings::m_ControlUserName, "ControlUserName", P, kUserNameLimit, Applied::Forced, kProductName, force);
  LoadPassword(&CListSettings::m_ControlPassword, "ControlPassword", key, true, force);
  LoadText(&CListSettings::m_SMTPServer, "SMTPServer", P, kTextLimit, Applied::Forced, "localhost", force);
  LoadText(&CListSettings::m_ListAdminEmailAddress, "ListAdminEmailAddress", P, kTextLimit, Applied::None, "", force);
  LoadText(&CListSettings::m_LocalDomainName, "LocalDomainName", S, kTextLimit, Applied::None, "", force);
  LoadText(&CListSettings::m_DBUserLoginName, "DBUserLoginName", P, kTextLimit, Applied::None, "", force);
  LoadPassword(&CListSettings::m_DBUserPassword, "DBUserPassword", key, false, force);
  LoadText(&CListSettings::m_LocalStorage, "LocalStorage", S, kTextLimit, Applied::Forced, storage, force);
  LoadNumber(&CListSettings::m_ControlWait, "ControlWait", P, 300000);
  LoadNumber(&CListSettings::m_MaintWait, "MaintWait", P, 86400000);
  LoadNumber(&CListSettings::m_PopWaitFactor, "PopWaitFactor", P, 300000);
  LoadNumber(&CListSettings::m_SendThreads, "SendThreads", S, 30);
  LoadNumber(&CListSettings::m_SendWaitFactor, "SendWaitFactor", P, 300000);
  LoadText(&CListSettings::m_MessageTemplatePath, "MessageTemplatePath", P, kTextLimit, Applied::Every, templates, force);
  LoadNumber(&CListSettings::m_MaxHistoryCount, "MaxHistoryCount", P, 100);
  LoadNumber(&CListSettings::m_ConfirmationHours, "ConfirmationHours", P, 48);
  LoadText(&CListSettings::m_ProbeEmailAddress, "ProbeEmailAddress", P, kTextLimit, Applied::None, "", force);
  LoadPassword(&CListSettings::m_ProbePassword, "ProbePassword", key, true, force);
  LoadText(&CListSettings::m_ControlPopName, "ControlPopName", P, kTextLimit, Applied::None, "", force);
  LoadText(&CListSettings::m_ProbePopName, "ProbePopName", P, kTextLimit, Applied::None, "", force);
  LoadNumber(&CListSettings::m_MessagesFromList, "MessagesFromList", P, 0);
  LoadNumber(&CListSettings::m_ReplyToList, "ReplyToList", P, 1);
  LoadNumber(&CListSettings::m_MessagesToList, "MessagesToList", P, 1);
  m_Hits = 0;
}

void CListSettings::LoadText(std::string CListSettings::*member, const char* name, const char* key,
                             size_t limit, Applied applied, const std::string& def, bool force) {
  if (GetString(name, key, limit, &(this->*member))) return;
  if (applied == Applied::Every || (applied == Applied::Forced && force)) {
    this->*member = def;
    (void)SetRegistry(name, REG_SZ, def.c_str(), DWORD(def.size() + 1), key);  // failures are silent by design
  }
}

void CListSettings::LoadNumber(uint32_t CListSettings::*member, const char* name, const char* key,
                               uint32_t def) {
  uint32_t v = 0;
  if (GetRegistry(name, REG_DWORD, &v, sizeof v, key)) {
    this->*member = v;
    return;
  }
  this->*member = def;
  (void)SetRegistry(name, REG_DWORD, &def, sizeof def, key);  // failures are silent by design
}

void CListSettings::LoadPassword(std::string CListSettings::*member, const char* name,
                                 const BYTE* key, bool defaultOnForce, bool force) {
  if (key == nullptr) return;
  BYTE stored[merrowtide::kScrambleBlock] = {};
  if (GetRegistry(name, REG_BINARY, stored, sizeof stored, P)) {
    char plain[merrowtide::kScrambleBlock + 1] = {};
    merrowtide::UnscrambleValue(stored, reinterpret_cast<BYTE*>(plain), key);
    this->*member = std::string(plain, strnlen(plain, merrowtide::kScrambleBlock));
    return;
  }
  if (defaultOnForce && force) (void)SetPassword(member, name, RandomPassword());
}

// ---- getters ----

std::string CListSettings::GetText(std::string CListSettings::*member) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CheckHits(false);
  return this->*member;
}

uint32_t CListSettings::GetNumber(uint32_t CListSettings::*member) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CheckHits(false);
  return this->*member;
}

std::string CListSettings::GetPOP3Server() { return GetText(&CListSettings::m_POP3Server); }
std::string CListSettings::GetControlDomainName() { return GetText(&CListSettings::m_ControlDomainName); }
std::string CListSettings::GetControlUserName() { return GetText(&CListSettings::m_ControlUserName); }
std::string CListSettings::GetControlPassword() { return GetText(&CListSettings::m_ControlPassword); }
std::string CListSettings::GetSMTPServer() { return GetText(&CListSettings::m_SMTPServer); }
std::string CListSettings::GetListAdminEmailAddress() { return GetText(&CListSettings::m_ListAdminEmailAddress); }
std::string CListSettings::GetSMTPLocalDomainName() { return GetText(&CListSettings::m_LocalDomainName); }
std::string CListSettings::GetSMTPLocalStorage() { return GetText(&CListSettings::m_LocalStorage); }
std::string CListSettings::GetDBUserName() { return GetText(&CListSettings::m_DBUserLoginName); }
std::string CListSettings::GetDBPassword() { return GetText(&CListSettings::m_DBUserPassword); }
uint32_t CListSettings::GetControlWait() { return GetNumber(&CListSettings::m_ControlWait); }
uint32_t CListSettings::GetMaintWait() { return GetNumber(&CListSettings::m_MaintWait); }
uint32_t CListSettings::GetPopWaitFactor() { return GetNumber(&CListSettings::m_PopWaitFactor); }
uint32_t CListSettings::GetTotalSendThreads() { return GetNumber(&CListSettings::m_SendThreads); }
uint32_t CListSettings::GetSendWaitFactor() { return GetNumber(&CListSettings::m_SendWaitFactor); }
uint32_t CListSettings::GetConfirmationHours() { return GetNumber(&CListSettings::m_ConfirmationHours); }
std::string CListSettings::GetMessageTemplatePath() { return GetText(&CListSettings::m_MessageTemplatePath); }
int32_t CListSettings::GetMaxHistoryCount() { return int32_t(GetNumber(&CListSettings::m_MaxHistoryCount)); }
std::string CListSettings::GetProbeEmailAddress() { return GetText(&CListSettings::m_ProbeEmailAddress); }
std::string CListSettings::GetProbePassword() { return GetText(&CListSettings::m_ProbePassword); }
std::string CListSettings::GetControlPopName() { return GetText(&CListSettings::m_ControlPopName); }
std::string CListSettings::GetProbePopName() { return GetText(&CListSettings::m_ProbePopName); }
uint32_t CListSettings::GetMessagesFromList() { return GetNumber(&CListSettings::m_MessagesFromList); }
uint32_t CListSettings::GetReplyToList() { return GetNumber(&CListSettings::m_ReplyToList); }
uint32_t CListSettings::GetMessagesToList() { return GetNumber(&CListSettings::m_MessagesToList); }

// ---- setters ----

bool CListSettings::SetText(std::string CListSettings::*member, const char* name, const char* key,
                            size_t limit, const std::string& value) {
  // A text the next load would not accept (too long for its buffer, or cut by a zero byte) is
  // refused, so the stored and the served value never differ.
  if (value.size() >= limit || value.find('\0') != std::string::npos) return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  this->*member = value;
  return SetRegistry(name, REG_SZ, value.c_str(), DWORD(value.size() + 1), key);
}

bool CListSettings::SetNumber(uint32_t CListSettings::*member, const char* name, const char* key,
                              uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  this->*member = value;
  return SetRegistry(name, REG_DWORD, &value, sizeof value, key);
}

bool CListSettings::SetPassword(std::string CListSettings::*member, const char* name,
                                const std::string& value) {
  if (value.find('\0') != std::string::npos) return false;
  BYTE key[merrowtide::kScrambleKey];
  if (!merrowtide::LoadScrambleKey(key)) return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  this->*member = value;
  BYTE plain[merrowtide::kScrambleBlock] = {};
  std::memcpy(plain, value.data(), std::min(value.size(), merrowtide::kScrambleBlock));
  BYTE stored[merrowtide::kScrambleBlock];
  merrowtide::ScrambleValue(plain, stored, key);
  return SetRegistry(name, REG_BINARY, stored, sizeof stored, P);
}

bool CListSettings::SetPOP3Server(const std::string& v) { return SetText(&CListSettings::m_POP3Server, "POP3Server", P, kTextLimit, v); }
bool CListSettings::SetControlDomainName(const std::string& v) { return SetText(&CListSettings::m_ControlDomainName, "ControlDomainName", P, kTextLimit, v); }
bool CListSettings::SetControlUserName(const std::string& v) { return SetText(&CListSettings::m_ControlUserName, "ControlUserName", P, kUserNameLimit, v); }
bool CListSettings::SetControlPassword(const std::string& v) { return SetPassword(&CListSettings::m_ControlPassword, "ControlPassword", v); }
bool CListSettings::SetSMTPServer(const std::string& v) { return SetText(&CListSettings::m_SMTPServer, "SMTPServer", P, kTextLimit, v); }
bool CListSettings::SetListAdminEmailAddress(const std::string& v) { return SetText(&CListSettings::m_ListAdminEmailAddress, "ListAdminEmailAddress", P, kTextLimit, v); }
bool CListSettings::SetSMTPLocalDomainName(const std::string& v) { return SetText(&CListSettings::m_LocalDomainName, "LocalDomainName", S, kTextLimit, v); }
bool CListSettings::SetSMTPLocalStorage(const std::string& v) { return SetText(&CListSettings::m_LocalStorage, "LocalStorage", S, kTextLimit, v); }
bool CListSettings::SetDBUserName(const std::string& v) { return SetText(&CListSettings::m_DBUserLoginName, "DBUserLoginName", P, kTextLimit, v); }
bool CListSettings::SetDBPassword(const std::string& v) { return SetPassword(&CListSettings::m_DBUserPassword, "DBUserPassword", v); }
bool CListSettings::SetControlWait(uint32_t v) { return SetNumber(&CListSettings::m_ControlWait, "ControlWait", P, v); }
bool CListSettings::SetMaintWait(uint32_t v) { return SetNumber(&CListSettings::m_MaintWait, "MaintWait", P, v); }
bool CListSettings::SetPopWaitFactor(uint32_t v) { return SetNumber(&CListSettings::m_PopWaitFactor, "PopWaitFactor", P, v); }
bool CListSettings::SetTotalSendThreads(uint32_t v) { return SetNumber(&CListSettings::m_SendThreads, "SendThreads", S, v); }
bool CListSettings::SetSendWaitFactor(uint32_t v) { return SetNumber(&CListSettings::m_SendWaitFactor, "SendWaitFactor", P, v); }
bool CListSettings::SetConfirmationHours(uint32_t v) { return SetNumber(&CListSettings::m_ConfirmationHours, "ConfirmationHours", P, v); }
bool CListSettings::SetMessageTemplatePath(const std::string& v) { return SetText(&CListSettings::m_MessageTemplatePath, "MessageTemplatePath", P, kTextLimit, v); }
bool CListSettings::SetMaxHistoryCount(int32_t v) { return SetNumber(&CListSettings::m_MaxHistoryCount, "MaxHistoryCount", P, uint32_t(v)); }
bool CListSettings::SetProbeEmailAddress(const std::string& v) { return SetText(&CListSettings::m_ProbeEmailAddress, "ProbeEmailAddress", P, kTextLimit, v); }
bool CListSettings::SetProbePassword(const std::string& v) { return SetPassword(&CListSettings::m_ProbePassword, "ProbePassword", v); }
bool CListSettings::SetControlPopName(const std::string& v) { return SetText(&CListSettings::m_ControlPopName, "ControlPopName", P, kTextLimit, v); }
bool CListSettings::SetProbePopName(const std::string& v) { return SetText(&CListSettings::m_ProbePopName, "ProbePopName", P, kTextLimit, v); }
bool CListSettings::SetMessagesFromList(uint32_t v) { return SetNumber(&CListSettings::m_MessagesFromList, "MessagesFromList", P, v); }
bool CListSettings::SetReplyToList(uint32_t v) { return SetNumber(&CListSettings::m_ReplyToList, "ReplyToList", P, v); }
bool CListSettings::SetMessagesToList(uint32_t v) { return SetNumber(&CListSettings::m_MessagesToList, "MessagesToList", P, v); }

// ---- registry access ----

std::string CListSettings::RemoteComputerName() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_RemoteComputer;
}

LONG CListSettings::OpenMachineKey(const char* key, bool forWrite, bool create,
                                   merrowtide::registry::Key* out) const {
  out->reset();
  merrowtide::registry::Key machine;
  if (!m_RemoteComputer.empty()) {
    LONG rc = machine.Connect(m_RemoteComputer.c_str(), HKEY_LOCAL_MACHINE);
    if (rc != ERROR_SUCCESS) return rc;
  }
  HKEY parent = machine ? machine.get() : HKEY_LOCAL_MACHINE;
  return create ? out->Create(parent, key, KEY_WRITE) : out->Open(parent, key, forWrite ? KEY_WRITE : KEY_READ);
}

bool CListSettings::GetRegistry(const char* name, DWORD type, void* buffer, DWORD size,
                                const char* key) const {
  merrowtide::registry::Key h;
  if (OpenMachineKey(key, false, false, &h) != ERROR_SUCCESS) return false;
  DWORD actualType = REG_NONE;
  std::string data;
  LONG rc = merrowtide::registry::QueryValue(h.get(), name, &actualType, &data);
  if (rc != ERROR_SUCCESS || actualType != type || data.size() > size) return false;
  std::memcpy(buffer, data.data(), data.size());
  return true;
}

bool CListSettings::GetString(const char* name, const char* key, size_t limit, std::string* out) const {
  merrowtide::registry::Key h;
  if (OpenMachineKey(key, false, false, &h) != ERROR_SUCCESS) return false;
  std::string text;
  DWORD type = REG_NONE;
  if (merrowtide::registry::QueryString(h.get(), name, &text, &type) != ERROR_SUCCESS || type != REG_SZ) return false;
  return FittingText(std::move(text), limit, out);
}

LONG CListSettings::GetRegistryKey(HKEY* out, const char* key) const {
  merrowtide::registry::Key h;
  LONG rc = OpenMachineKey(key, false, false, &h);
  *out = h.release();
  return rc;
}

bool CListSettings::SetRegistry(const char* name, DWORD type, const void* data, DWORD size,
                                const char* key) const {
  merrowtide::registry::Key h;
  if (OpenMachineKey(key, true, true, &h) != ERROR_SUCCESS) return false;
  return RegSetValueEx(h.get(), name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

void CListSettings::ResetStatistics(const char* listName) {
  merrowtide::registry::Key h;
  if (OpenMachineKey(MERROWTIDE_STATISTICS_KEY, true, false, &h) != ERROR_SUCCESS) return;
  (void)RegDeleteValue(h.get(), listName);  // a list without statistics has nothing to reset
}

// ---- installer entry ----

extern "C" void InstallSetStringValue(const char* value, int which) {
  CListSettings settings;
  const std::string v = value ? value : "";
  // The installer marks "not set" with a placeholder; a text that cannot be read counts the same.
  auto unsetOrBlank = [&](const char* name) {
    char buf[1024 + 1] = {};  // one spare byte keeps a full 1024-byte text terminated
    if (!settings.GetRegistry(name, REG_SZ, buf, 1024, P)) return true;
    return std::strcmp(buf, kBlank) == 0;
  };
  switch (which) {
    case 1: (void)settings.SetControlDomainName(v); break;
    case 2:
      if (unsetOrBlank("ControlUserName")) (void)settings.SetControlUserName(v);
      break;
    case 3: (void)settings.SetControlPassword(v); break;
    case 4: (void)settings.SetListAdminEmailAddress(v); break;
    case 5: (void)settings.SetSMTPLocalDomainName(v); break;
    case 6: (void)settings.SetSMTPLocalStorage(v); break;
    case 7: (void)settings.SetDBUserName(v); break;
    case 8: (void)settings.SetDBPassword(v); break;
    case 9:
      if (unsetOrBlank("ProbeEmailAddress")) (void)settings.SetProbeEmailAddress(v);
      break;
    default: break;
  }
}
