// CListSettings: the cached copy of every server setting, kept as registry values under
// HKEY_LOCAL_MACHINE in "Software\Korvane\Merrowtide" (product key) and "Software\Korvane\SMTP"
// (mail server key).
//
// Getters serve the cache and look at the registry on every twelfth getter call: all 25 values are
// read again when the local hive file changed since the last load (or when that cannot be told,
// e.g. for a remote computer's registry), so a change written by another process reaches a running
// service without a restart, and an unchanged hive is not read at all. Setters change the cache
// and the registry at once.
//
// The object locks itself: the services share one instance between threads.
//
// Failures: registry reads that fail leave members as the load rules say (defaults or the cached
// value) and are not reported. Setters return false when the text is longer than the load would
// accept (nothing changes then) or when the registry write failed (the cache keeps the new value
// until the next load).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

// Registry keys of the system.
#define MERROWTIDE_PRODUCT_KEY "Software\\Korvane\\Merrowtide"
#define MERROWTIDE_SMTP_KEY "Software\\Korvane\\SMTP"
#define MERROWTIDE_STATISTICS_KEY "Software\\Korvane\\Merrowtide\\ListStatistics"
// Name of the product-key value that names a remote computer holding the settings.
#define MERROWTIDE_REMOTE_VALUE "Merrowtide"

// The most send threads the mail server runs (the administration program's limit): a registry
// value above it, or one that wrapped from a negative number, is taken as this many.
inline constexpr uint32_t kMaxSendThreads = 1000;

class CListSettings {
 public:
  CListSettings();
  CListSettings(const CListSettings& other);
  CListSettings& operator=(const CListSettings& other);
  ~CListSettings();

  std::string GetPOP3Server();
  std::string GetControlDomainName();
  std::string GetControlUserName();
  std::string GetControlPassword();
  std::string GetSMTPServer();
  std::string GetListAdminEmailAddress();
  std::string GetSMTPLocalDomainName();
  std::string GetSMTPLocalStorage();
  std::string GetDBUserName();
  std::string GetDBPassword();
  uint32_t GetControlWait();
  uint32_t GetMaintWait();
  uint32_t GetPopWaitFactor();
  uint32_t GetTotalSendThreads();
  uint32_t GetSendWaitFactor();
  uint32_t GetConfirmationHours();
  std::string GetMessageTemplatePath();
  int32_t GetMaxHistoryCount();
  std::string GetProbeEmailAddress();
  std::string GetProbePassword();
  std::string GetControlPopName();
  std::string GetProbePopName();
  uint32_t GetMessagesFromList();
  uint32_t GetReplyToList();
  uint32_t GetMessagesToList();

  [[nodiscard]] bool SetPOP3Server(const std::string& value);
  [[nodiscard]] bool SetControlDomainName(const std::string& value);
  [[nodiscard]] bool SetControlUserName(const std::string& value);
  [[nodiscard]] bool SetControlPassword(const std::string& value);
  [[nodiscard]] bool SetSMTPServer(const std::string& value);
  [[nodiscard]] bool SetListAdminEmailAddress(const std::string& value);
  [[nodiscard]] bool SetSMTPLocalDomainName(const std::string& value);
  [[nodiscard]] bool SetSMTPLocalStorage(const std::string& value);
  [[nodiscard]] bool SetDBUserName(const std::string& value);
  [[nodiscard]] bool SetDBPassword(const std::string& value);
  [[nodiscard]] bool SetControlWait(uint32_t value);
  [[nodiscard]] bool SetMaintWait(uint32_t value);
  [[nodiscard]] bool SetPopWaitFactor(uint32_t value);
  [[nodiscard]] bool SetTotalSendThreads(uint32_t value);
  [[nodiscard]] bool SetSendWaitFactor(uint32_t value);
  [[nodiscard]] bool SetConfirmationHours(uint32_t value);
  [[nodiscard]] bool SetMessageTemplatePath(const std::string& value);
  [[nodiscard]] bool SetMaxHistoryCount(int32_t value);
  [[nodiscard]] bool SetProbeEmailAddress(const std::string& value);
  [[nodiscard]] bool SetProbePassword(const std::string& value);
  [[nodiscard]] bool SetControlPopName(const std::string& value);
  [[nodiscard]] bool SetProbePopName(const std::string& value);
  [[nodiscard]] bool SetMessagesFromList(uint32_t value);
  [[nodiscard]] bool SetReplyToList(uint32_t value);
  [[nodiscard]] bool SetMessagesToList(uint32_t value);

  // "" for the local registry.
  std::string RemoteComputerName() const;

  // Deletes the statistics value of one list (the key is not created).
  void ResetStatistics(const char* listName);

  // Reads one value of key (relative to HKEY_LOCAL_MACHINE) into buffer. True only when the key
  // opens, the value exists, fits in size bytes and has exactly the given type.
  bool GetRegistry(const char* name, DWORD type, void* buffer, DWORD size, const char* key) const;

  // Opens key (relative to HKEY_LOCAL_MACHINE) for reading; the caller closes the handle.
  // Returns the registry error code (0 on success).
  LONG GetRegistryKey(HKEY* out, const char* key) const;

 private:
  enum class Applied { None, Forced, Every };
  void CheckHits(bool force);
  void LoadText(std::string CListSettings::*member, const char* name, const char* key,
                size_t limit, Applied applied, const std::string& def, bool force);
  void LoadNumber(uint32_t CListSettings::*member, const char* name, const char* key,
                  uint32_t def);
  // key is null when the instance's scramble key cannot be used.
  void LoadPassword(std::string CListSettings::*member, const char* name, const uint8_t* key,
                    bool defaultOnForce, bool force);
  bool SetRegistry(const char* name, DWORD type, const void* data, DWORD size,
                   const char* key) const;
  bool SetText(std::string CListSettings::*member, const char* name, const char* key, size_t limit,
               const std::string& value);
  bool SetNumber(uint32_t CListSettings::*member, const char* name, const char* key,
                 uint32_t value);
  bool SetPassword(std::string CListSettings::*member, const char* name, const std::string& value);
  std::string GetText(std::string CListSettings::*member);
  uint32_t GetNumber(uint32_t CListSettings::*member);
  LONG OpenMachineKey(const char* key, bool forWrite, bool create, merrowtide::registry::Key* out) const;
  // A REG_SZ value of key as text (up to its first zero byte); false when the key or value is
  // missing, of another type, or the text with its terminator would not fit in limit bytes.
  [[nodiscard]] bool GetString(const char* name, const char* key, size_t limit, std::string* out) const;

  // Members in the order of the registry's table.
  std::string m_POP3Server;
  std::string m_ControlDomainName;
  std::string m_ControlUserName;
  std::string m_ControlPassword;
  std::string m_SMTPServer;
  std::string m_ListAdminEmailAddress;
  std::string m_LocalDomainName;
  std::string m_LocalStorage;
  std::string m_DBUserLoginName;
  std::string m_DBUserPassword;
  uint32_t m_ControlWait = 0;
  uint32_t m_MaintWait = 0;
  uint32_t m_PopWaitFactor = 0;
  uint32_t m_SendThreads = 0;
  uint32_t m_SendWaitFactor = 0;
  uint32_t m_ConfirmationHours = 0;
  std::string m_MessageTemplatePath;
  uint32_t m_MaxHistoryCount = 0;  // stored as a DWORD, served signed
  std::string m_ProbeEmailAddress;
  std::string m_ProbePassword;
  std::string m_ControlPopName;
  std::string m_ProbePopName;
  uint32_t m_MessagesFromList = 0;
  uint32_t m_ReplyToList = 0;
  uint32_t m_MessagesToList = 0;
  int m_Hits = 0;
  // The local hive as the last load found it ("" when unknown): an unchanged hive is not read.
  std::string m_HiveStamp;
  std::string m_RemoteComputer;

  mutable std::recursive_mutex m_lock;
};

// Installer entry: seeds one setting on a fresh settings object (which = 1..9), see the table of
// selectors in settings.cpp.
extern "C" void InstallSetStringValue(const char* value, int which);
