#include "automation/listconfig/list_server_config.h"

#include "automation/listconfig/items.h"
#include "automation/listconfig/item_values.h"
#include "datastore/field_check.h"

namespace merrowtide::listconfig {

namespace {

// The library's string table.
struct ErrorString {
  unsigned id;
  const char* text;
};
constexpr ErrorString kErrorStrings[] = {
    {512, "Database not open."},
    {513, "Request list item not found."},
    {514, "List not found."},
    {515, "List subscriber not found."},
    {516, "User does not exist."},
    {517, "List does not exist."},
    {518, "User not found."},
};

enum : unsigned {
  kDbNotOpen = 512,
  kRequestNotFound = 513,
  kListNotFound = 514,
  kSubscriberNotFound = 515,
  kNoUser = 516,
  kNoList = 517,
  kUserNotFound = 518,
};

// Hands a new item to the caller with the one reference it owns.
template <class Item>
HRESULT Hand(com::ComPtr<Item> item, IDispatch** out) {
  *out = static_cast<IDispatch*>(item.get());
  item.Detach();
  return S_OK;
}

}  // namespace

com::ModuleCount& Module() {
  static com::ModuleCount module;
  return module;
}

std::string LoadErrorString(unsigned id) {
  for (const ErrorString& s : kErrorStrings)
    if (s.id == id) return s.text;
  return "Unknown Error";
}

CListServerConfig::CListServerConfig() = default;
CListServerConfig::~CListServerConfig() = default;

HRESULT CListServerConfig::InterfaceSupportsErrorInfo(const IID& iid) {
  return iid == IListServerConfig::kIID ? S_OK : S_FALSE;
}

HRESULT StringError(unsigned id) {
  return com::ReportError(MAKE_HRESULT(1, FACILITY_ITF, id), LoadErrorString(id),
                          kListServerConfigProgId1);
}

HRESULT CListServerConfig::Fail(unsigned id) { return StringError(id); }

HRESULT InvalidValue(const std::string& property, const std::string& why) {
  return com::ReportError(E_INVALIDARG, "Invalid " + property + ": " + why, kListServerConfigProgId1);
}

HRESULT CListServerConfig::WriteFailed() {
  return com::ReportError(E_FAIL, "Unable to write setting.", kListServerConfigProgId1);
}

bool CListServerConfig::EnsureOpen() {
  if (open_) return true;
  open_ = manager_.Open(nullptr, nullptr);
  return open_;
}

// ---- Settings ---------------------------------------------------------------------------------

template <class T>
HRESULT CListServerConfig::Get(T (CListSettings::*getter)(), std::string* value) {
  if (!value) return E_POINTER;
  *value = (settings_.*getter)();
  return S_OK;
}

HRESULT CListServerConfig::GetNumber(uint32_t (CListSettings::*getter)(), int32_t* value) {
  if (!value) return E_POINTER;
  *value = static_cast<int32_t>((settings_.*getter)());
  return S_OK;
}

HRESULT CListServerConfig::GetFlag(uint32_t (CListSettings::*getter)(), VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = (settings_.*getter)() == 1 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CListServerConfig::Put(bool written) { return written ? S_OK : WriteFailed(); }

// Every setting is checked before it is stored, with the rules the administration program's
// pages apply, so a script cannot store what the servers could not use: a line end in a text
// setting, an '@' in a name that an address is made of, an interval of minus five seconds
// (which the registry's DWORD would keep as 49 days) or thousands of send threads. A refused
// value leaves the stored one as it was. Blank texts pass: the servers treat them as not set.
namespace {

bool CheckServerName(std::string_view value, size_t max, std::string* message) {
  if (value.find_first_of(" \t") != std::string_view::npos) {
    *message = "No spaces allowed.";
    return false;
  }
  return fieldcheck::CheckLineText(value, max, message);
}

// The longest text of the General page's fields.
constexpr size_t kMaxGeneralText = 254;
// The pages' ranges, in what the settings store: milliseconds for the intervals.
constexpr uint32_t kMaxIntervalMs = 864000u * 1000u;
constexpr uint32_t kMaxSignedSetting = 2147483647u;

}  // namespace

HRESULT CListServerConfig::PutText(const char* property, const std::string& value, TextCheckFn check,
                                   size_t max, bool (CListSettings::*setter)(const std::string&)) {
  std::string why;
  if (!check(value, max, &why)) return InvalidValue(property, why);
  return Put((settings_.*setter)(value));
}

HRESULT CListServerConfig::PutNumber(const char* property, int32_t value, uint32_t min, uint32_t max,
                                     bool (CListSettings::*setter)(uint32_t)) {
  if (value < 0 || static_cast<uint32_t>(value) < min || static_cast<uint32_t>(value) > max)
    return InvalidValue(property, "The value must be between " + std::to_string(min) + " and " +
                                      std::to_string(max) + ".");
  return Put((settings_.*setter)(static_cast<uint32_t>(value)));
}

#define RUDDOCK_TEXT_SETTING(Prop, Getter, Setter, Check, Max)                               \
  HRESULT CListServerConfig::get_##Prop(std::string* value) {                                \
    return Get(&CListSettings::Getter, value);                                               \
  }                                                                                          \
  HRESULT CListServerConfig::put_##Prop(const std::string& value) {                          \
    return PutText(#Prop, value, Check, Max, &CListSettings::Setter);                        \
  }
#define RUDDOCK_NUMBER_SETTING(Prop, Getter, Setter, Min, Max)                               \
  HRESULT CListServerConfig::get_##Prop(int32_t* value) {                                    \
    return GetNumber(&CListSettings::Getter, value);                                         \
  }                                                                                          \
  HRESULT CListServerConfig::put_##Prop(int32_t value) {                                     \
    return PutNumber(#Prop, value, Min, Max, &CListSettings::Setter);                        \
  }
#define RUDDOCK_FLAG_SETTING(Prop, Getter, Setter)                                           \
  HRESULT CListServerConfig::get_##Prop(VARIANT_BOOL* value) {                               \
    return GetFlag(&CListSettings::Getter, value);                                           \
  }                                                                                          \
  HRESULT CListServerConfig::put_##Prop(VARIANT_BOOL value) {                                \
    return Put(settings_.Setter(FlagFromBool(value) ? 1 : 0));                               \
  }

using fieldcheck::CheckAddressSetting;
using fieldcheck::CheckLineText;
using fieldcheck::CheckNameSetting;
using fieldcheck::CheckPassword;
// The password settings are kept in a 32-byte block: a longer one would be served whole by this
// object and cut by the next, so it is refused like a text setting too long for its value.
constexpr size_t kPassword = fieldcheck::kMaxSettingPassword;

RUDDOCK_TEXT_SETTING(POP3Server, GetPOP3Server, SetPOP3Server, CheckServerName, kMaxGeneralText)
RUDDOCK_TEXT_SETTING(SMTPServer, GetSMTPServer, SetSMTPServer, CheckLineText, kMaxGeneralText)
RUDDOCK_TEXT_SETTING(ControlDomain, GetControlDomainName, SetControlDomainName, CheckNameSetting,
                     kMaxGeneralText)
RUDDOCK_TEXT_SETTING(ControlName, GetControlUserName, SetControlUserName, CheckNameSetting,
                     fieldcheck::kMaxSettingUserName)
RUDDOCK_TEXT_SETTING(ControlPassword, GetControlPassword, SetControlPassword, CheckPassword, kPassword)
RUDDOCK_TEXT_SETTING(AdminEmail, GetListAdminEmailAddress, SetListAdminEmailAddress, CheckAddressSetting,
                     kMaxGeneralText)
RUDDOCK_TEXT_SETTING(LocalDomain, GetSMTPLocalDomainName, SetSMTPLocalDomainName, CheckNameSetting,
                     kMaxGeneralText)
RUDDOCK_TEXT_SETTING(MailDirectory, GetSMTPLocalStorage, SetSMTPLocalStorage, CheckLineText, kMaxGeneralText)
RUDDOCK_TEXT_SETTING(DBUserName, GetDBUserName, SetDBUserName, CheckLineText, fieldcheck::kMaxSettingText)
RUDDOCK_TEXT_SETTING(DBPassword, GetDBPassword, SetDBPassword, CheckPassword, kPassword)
RUDDOCK_NUMBER_SETTING(ControlWait, GetControlWait, SetControlWait, 10000, kMaxIntervalMs)
RUDDOCK_NUMBER_SETTING(MaintWait, GetMaintWait, SetMaintWait, 10000, kMaxIntervalMs)
RUDDOCK_NUMBER_SETTING(PopWaitFactor, GetPopWaitFactor, SetPopWaitFactor, 1000, kMaxIntervalMs)
RUDDOCK_NUMBER_SETTING(TotalSendThreads, GetTotalSendThreads, SetTotalSendThreads, 1, ::kMaxSendThreads)
RUDDOCK_NUMBER_SETTING(SendWaitFactor, GetSendWaitFactor, SetSendWaitFactor, 1000, kMaxIntervalMs)
RUDDOCK_TEXT_SETTING(MessageTemplatePath, GetMessageTemplatePath, SetMessageTemplatePath, CheckLineText,
                     fieldcheck::kMaxSettingText)
RUDDOCK_NUMBER_SETTING(ConfirmationHours, GetConfirmationHours, SetConfirmationHours, 0, kMaxSignedSetting)
RUDDOCK_TEXT_SETTING(ProbeEmailAddress, GetProbeEmailAddress, SetProbeEmailAddress, CheckNameSetting,
                     kMaxGeneralText)
RUDDOCK_TEXT_SETTING(ProbePassword, GetProbePassword, SetProbePassword, CheckPassword, kPassword)
RUDDOCK_TEXT_SETTING(ControlPopName, GetControlPopName, SetControlPopName, CheckLineText,
                     fieldcheck::kMaxSettingText)
RUDDOCK_TEXT_SETTING(ProbePopName, GetProbePopName, SetProbePopName, CheckLineText,
                     fieldcheck::kMaxSettingText)
RUDDOCK_FLAG_SETTING(MessagesFromList, GetMessagesFromList, SetMessagesFromList)
RUDDOCK_FLAG_SETTING(ReplyToList, GetReplyToList, SetReplyToList)
RUDDOCK_FLAG_SETTING(MessagesToList, GetMessagesToList, SetMessagesToList)

#undef RUDDOCK_TEXT_SETTING
#undef RUDDOCK_NUMBER_SETTING
#undef RUDDOCK_FLAG_SETTING

// The one setting the settings object serves signed.
HRESULT CListServerConfig::get_MaxHistoryCount(int32_t* value) {
  if (!value) return E_POINTER;
  *value = settings_.GetMaxHistoryCount();
  return S_OK;
}
HRESULT CListServerConfig::put_MaxHistoryCount(int32_t value) {
  if (value < 0) return InvalidValue("MaxHistoryCount", "The value must be between 0 and 2147483647.");
  return Put(settings_.SetMaxHistoryCount(value));
}

HRESULT CListServerConfig::get_DefaultWelcome(std::string* value) {
  if (!value) return E_POINTER;
  *value = GetDefaultWelcome();
  return S_OK;
}
HRESULT CListServerConfig::get_DefaultHeader(std::string* value) {
  if (!value) return E_POINTER;
  *value = GetDefaultHeader();
  return S_OK;
}
HRESULT CListServerConfig::get_DefaultFooter(std::string* value) {
  if (!value) return E_POINTER;
  *value = GetDefaultFooter();
  return S_OK;
}

// ---- Database ---------------------------------------------------------------------------------

HRESULT CListServerConfig::DatabaseOpen(VARIANT_BOOL reset, VARIANT_BOOL* open) {
  if (!open) return E_POINTER;
  if (reset == VARIANT_TRUE && open_) {
    manager_.Close();
    open_ = false;
  }
  *open = BoolFromFlag(EnsureOpen());
  return S_OK;
}

HRESULT CListServerConfig::get_DatabaseType(std::string* value) {
  if (!value) return E_POINTER;
  if (!EnsureOpen()) {
    *value = "SQL";
    return S_OK;
  }
  switch (manager_.GetDatabaseType()) {
    case CDatabaseManager::dbAccess: *value = "Access"; break;
    case CDatabaseManager::dbFoxPro: *value = "FoxPro"; break;
    case CDatabaseManager::dbVisualFoxPro: *value = "Visual FoxPro"; break;
    case CDatabaseManager::dbSQLServer: *value = "SQL"; break;
    case CDatabaseManager::dbSQLite: *value = "SQLite"; break;
    case CDatabaseManager::dbPostgreSQL: *value = "PostgreSQL"; break;
    default: *value = "Unknown"; break;
  }
  return S_OK;
}

// ---- Items ------------------------------------------------------------------------------------

HRESULT CListServerConfig::GetRequestListItem(const std::string& desc, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListFileRecord record(&manager_);
  if (!record.Get(desc.c_str())) return Fail(kRequestNotFound);
  return Hand(com::MakeObject<CRequestListItem>(this, &record), item);
}

HRESULT CListServerConfig::GetRequestListItemId(int32_t requestId, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListFileRecord record(&manager_);
  if (!record.Get(requestId)) return Fail(kRequestNotFound);
  return Hand(com::MakeObject<CRequestListItem>(this, &record), item);
}

HRESULT CListServerConfig::NewRequestListItem(IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  return Hand(com::MakeObject<CRequestListItem>(this, nullptr), item);
}

HRESULT CListServerConfig::DeleteRequestListItem(const std::string& desc) {
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListFileRecord record(&manager_);
  if (record.Get(desc.c_str())) (void)record.Delete();  // answered S_OK either way, by contract
  return S_OK;
}

HRESULT CListServerConfig::GetListItem(const std::string& name, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListRecord record(&manager_);
  if (!record.Get(name.c_str())) return Fail(kListNotFound);
  return Hand(com::MakeObject<CListItem>(this, &record), item);
}

HRESULT CListServerConfig::GetListItemId(int32_t listId, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListRecord record(&manager_);
  if (!record.Get(listId)) return Fail(kListNotFound);
  return Hand(com::MakeObject<CListItem>(this, &record), item);
}

HRESULT CListServerConfig::NewListItem(IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  return Hand(com::MakeObject<CListItem>(this, nullptr), item);
}

HRESULT CListServerConfig::DeleteListItem(const std::string& name) {
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CListRecord record(&manager_);
  if (record.Get(name.c_str())) (void)record.Delete();  // answered S_OK either way, by contract
  return S_OK;
}

HRESULT CListServerConfig::GetListSubscriber(const std::string& email, const std::string& listName,
                                             IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CSubscriberRecord record(&manager_);
  if (!record.Get(email.c_str(), listName.c_str())) return Fail(kSubscriberNotFound);
  return Hand(com::MakeObject<CListUser>(this, record, false), item);
}

HRESULT CListServerConfig::NewListSubscriber(const std::string& email, const std::string& listName,
                                             IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CUserRecord user(&manager_);
  if (!user.Get(email.c_str())) return Fail(kNoUser);
  CListRecord list(&manager_);
  if (!list.Get(listName.c_str())) return Fail(kNoList);
  CSubscriberRecord record(&manager_);
  record.m_AreaId = list.m_AreaId;
  record.m_UserId = user.m_UserId;
  return Hand(com::MakeObject<CListUser>(this, record, true), item);
}

HRESULT CListServerConfig::DeleteListSubscriber(const std::string& email,
                                                const std::string& listName) {
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  (void)manager_.RemoveSubscriber(email.c_str(), listName.c_str());  // S_OK either way, by contract
  return S_OK;
}

HRESULT CListServerConfig::GetUser(const std::string& email, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CUserRecord record(&manager_);
  if (!record.Get(email.c_str())) return Fail(kUserNotFound);
  return Hand(com::MakeObject<CUser>(this, &record), item);
}

HRESULT CListServerConfig::GetUserId(int32_t userId, IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CUserRecord record(&manager_);
  if (!record.Get(userId)) return Fail(kUserNotFound);
  return Hand(com::MakeObject<CUser>(this, &record), item);
}

HRESULT CListServerConfig::NewUser(IDispatch** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  return Hand(com::MakeObject<CUser>(this, nullptr), item);
}

HRESULT CListServerConfig::DeleteUser(const std::string& email) {
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CUserRecord record(&manager_);
  if (record.Get(email.c_str())) (void)record.Delete();  // answered S_OK either way, by contract
  return S_OK;
}

// ---- Aliases ----------------------------------------------------------------------------------

HRESULT CListServerConfig::AddAlias(int32_t userId, const std::string& alias, VARIANT_BOOL* added) {
  if (!added) return E_POINTER;
  *added = VARIANT_FALSE;
  std::string why;
  // The mail server matches recipients against it: an empty name or one with a blank or a line
  // end could never be used.
  if (alias.empty() || !fieldcheck::CheckAddress(alias, fieldcheck::kMaxDatabaseText, &why))
    return InvalidValue("alias", alias.empty() ? "The name may not be empty." : why);
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CAliasRecord record(&manager_);
  record.m_AliasName = alias;
  record.m_UserId = userId;
  // The keyed insert: look-up and insert in one transaction under DatabaseLock.
  *added = BoolFromFlag(record.Add());
  return S_OK;
}

HRESULT CListServerConfig::DeleteAlias(const std::string& alias, VARIANT_BOOL* deleted) {
  if (!deleted) return E_POINTER;
  *deleted = VARIANT_FALSE;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CAliasRecord record(&manager_);
  if (!record.Get(alias.c_str())) return S_OK;
  *deleted = BoolFromFlag(record.Delete());
  return S_OK;
}

HRESULT CListServerConfig::GetAlias(const std::string& alias, int32_t* userId) {
  if (!userId) return E_POINTER;
  if (!EnsureOpen()) return Fail(kDbNotOpen);
  CAliasRecord record(&manager_);
  if (!record.Get(alias.c_str()))
    return com::ReportError(DISP_E_EXCEPTION, "Alias not found", kListServerConfigProgId1);
  *userId = record.m_UserId;
  return S_OK;
}

}  // namespace merrowtide::listconfig
