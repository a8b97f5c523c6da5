// CListServerConfig: the ListServerConfig class. Its settings properties go straight to its own
// settings object (the registry); its item members read and write records through its own
// database manager, which it opens at the first member that needs it and keeps open until
// DatabaseOpen(reset) or its destruction.
//
// Failures are reported the automation way: error information with the source
// "Ruddock.ListServerConfig.1" and the HRESULT of the case (see interfaces/list_server_config.h). A
// setting the registry refuses fails with E_FAIL and "Unable to write setting.", so a lost change
// is never answered with S_OK.
//
// Threads: apartment model, one caller at a time; record operations serialise on the data store's
// DatabaseLock.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/list_server_config.h"
#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"

namespace merrowtide::listconfig {

// Live objects and server locks of the library (DllCanUnloadNow).
com::ModuleCount& Module();

// The text of one of the library's strings (512 to 518); "Unknown Error" for any other id.
std::string LoadErrorString(unsigned id);

// Error information with one of the library's strings (512..518), and its HRESULT 0x80040000 + id.
HRESULT StringError(unsigned id);
// The ids of the strings the items use too.
inline constexpr unsigned kErrorNoUser = 516;  // "User does not exist."
inline constexpr unsigned kErrorNoList = 517;  // "List does not exist."

// A value refused before it is kept, because the servers could never use it (a line end in a
// POP3 command, a blank in an address): E_INVALIDARG with "Invalid <property>: <why>".
HRESULT InvalidValue(const std::string& property, const std::string& why);

class CListServerConfig : public com::Object<CListServerConfig, IListServerConfig, ISupportErrorInfo> {
 public:
  CListServerConfig();
  ~CListServerConfig() override;

  MT_IMPLEMENT_DISPATCH(IListServerConfig)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT get_POP3Server(std::string* value) override;
  HRESULT put_POP3Server(const std::string& value) override;
  HRESULT get_SMTPServer(std::string* value) override;
  HRESULT put_SMTPServer(const std::string& value) override;
  HRESULT get_ControlDomain(std::string* value) override;
  HRESULT put_ControlDomain(const std::string& value) override;
  HRESULT get_ControlName(std::string* value) override;
  HRESULT put_ControlName(const std::string& value) override;
  HRESULT get_ControlPassword(std::string* value) override;
  HRESULT put_ControlPassword(const std::string& value) override;
  HRESULT get_AdminEmail(std::string* value) override;
  HRESULT put_AdminEmail(const std::string& value) override;
  HRESULT get_LocalDomain(std::string* value) override;
  HRESULT put_LocalDomain(const std::string& value) override;
  HRESULT get_MailDirectory(std::string* value) override;
  HRESULT put_MailDirectory(const std::string& value) override;
  HRESULT GetRequestListItem(const std::string& desc, IDispatch** item) override;
  HRESULT GetRequestListItemId(int32_t requestId, IDispatch** item) override;
  HRESULT NewRequestListItem(IDispatch** item) override;
  HRESULT DeleteRequestListItem(const std::string& desc) override;
  HRESULT GetListItem(const std::string& name, IDispatch** item) override;
  HRESULT GetListItemId(int32_t listId, IDispatch** item) override;
  HRESULT NewListItem(IDispatch** item) override;
  HRESULT DeleteListItem(const std::string& name) override;
  HRESULT GetListSubscriber(const std::string& email, const std::string& listName,
                            IDispatch** item) override;
  HRESULT NewListSubscriber(const std::string& email, const std::string& listName,
                            IDispatch** item) override;
  HRESULT DeleteListSubscriber(const std::string& email, const std::string& listName) override;
  HRESULT GetUser(const std::string& email, IDispatch** item) override;
  HRESULT GetUserId(int32_t userId, IDispatch** item) override;
  HRESULT NewUser(IDispatch** item) override;
  HRESULT DeleteUser(const std::string& email) override;
  HRESULT get_DefaultWelcome(std::string* value) override;
  HRESULT get_DefaultHeader(std::string* value) override;
  HRESULT get_DefaultFooter(std::string* value) override;
  HRESULT get_DBUserName(std::string* value) override;
  HRESULT put_DBUserName(const std::string& value) override;
  HRESULT get_DBPassword(std::string* value) override;
  HRESULT put_DBPassword(const std::string& value) override;
  HRESULT DatabaseOpen(VARIANT_BOOL reset, VARIANT_BOOL* open) override;
  HRESULT get_DatabaseType(std::string* value) override;
  HRESULT AddAlias(int32_t userId, const std::string& alias, VARIANT_BOOL* added) override;
  HRESULT DeleteAlias(const std::string& alias, VARIANT_BOOL* deleted) override;
  HRESULT GetAlias(const std::string& alias, int32_t* userId) override;
  HRESULT get_ControlWait(int32_t* value) override;
  HRESULT put_ControlWait(int32_t value) override;
  HRESULT get_MaintWait(int32_t* value) override;
  HRESULT put_MaintWait(int32_t value) override;
  HRESULT get_PopWaitFactor(int32_t* value) override;
  HRESULT put_PopWaitFactor(int32_t value) override;
  HRESULT get_TotalSendThreads(int32_t* value) override;
  HRESULT put_TotalSendThreads(int32_t value) override;
  HRESULT get_SendWaitFactor(int32_t* value) override;
  HRESULT put_SendWaitFactor(int32_t value) override;
  HRESULT get_MessageTemplatePath(std::string* value) override;
  HRESULT put_MessageTemplatePath(const std::string& value) override;
  HRESULT get_MaxHistoryCount(int32_t* value) override;
  HRESULT put_MaxHistoryCount(int32_t value) override;
  HRESULT get_ConfirmationHours(int32_t* value) override;
  HRESULT put_ConfirmationHours(int32_t value) override;
  HRESULT get_ProbeEmailAddress(std::string* value) override;
  HRESULT put_ProbeEmailAddress(const std::string& value) override;
  HRESULT get_ProbePassword(std::string* value) override;
  HRESULT put_ProbePassword(const std::string& value) override;
  HRESULT get_ControlPopName(std::string* value) override;
  HRESULT put_ControlPopName(const std::string& value) override;
  HRESULT get_ProbePopName(std::string* value) override;
  HRESULT put_ProbePopName(const std::string& value) override;
  HRESULT get_MessagesFromList(VARIANT_BOOL* value) override;
  HRESULT put_MessagesFromList(VARIANT_BOOL value) override;
  HRESULT get_ReplyToList(VARIANT_BOOL* value) override;
  HRESULT put_ReplyToList(VARIANT_BOOL value) override;
  HRESULT get_MessagesToList(VARIANT_BOOL* value) override;
  HRESULT put_MessagesToList(VARIANT_BOOL value) override;

  // For the items this object made: the manager all their record operations use.
  CMerrowtideDatabaseManager* Manager() { return &manager_; }

 private:
  // Opens the database unless it is open; false when it cannot be opened.
  bool EnsureOpen();
  // Sets error information from string id (512..518) and returns 0x80040000 + id.
  HRESULT Fail(unsigned id);
  HRESULT WriteFailed();
  template <class T>
  HRESULT Get(T (CListSettings::*getter)(), std::string* value);
  HRESULT GetNumber(uint32_t (CListSettings::*getter)(), int32_t* value);
  HRESULT GetFlag(uint32_t (CListSettings::*getter)(), VARIANT_BOOL* value);
  HRESULT Put(bool written);
  // Checks, then stores; the property's name goes into the error of a refused value.
  using TextCheckFn = bool (*)(std::string_view, size_t, std::string*);
  HRESULT PutText(const char* property, const std::string& value, TextCheckFn check, size_t max,
                  bool (CListSettings::*setter)(const std::string&));
  HRESULT PutNumber(const char* property, int32_t value, uint32_t min, uint32_t max,
                    bool (CListSettings::*setter)(uint32_t));

  bool open_ = false;
  CMerrowtideDatabaseManager manager_;
  CListSettings settings_;
  com::ModuleCount::Guard module_{&Module()};
};

}  // namespace merrowtide::listconfig
