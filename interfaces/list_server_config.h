// The configuration component's interfaces, as its clients see them: IListServerConfig (the
// creatable ListServerConfig class) and the item interfaces it hands out (IListItem, IListUser,
// IUser, IRequestListItem).
//
// The member order of each interface is part of the contract: the administration program calls
// through the vtable, so members are declared here in their published order, a property's get
// before its put. Each interface's dispatch table gives the same members by DISPID and by name, so
// scripts reach them through merrowtide-script.
//
// Values at this boundary: strings are 8-bit texts (an empty text stands for a null string);
// booleans are VARIANT_BOOL, and a put counts only VARIANT_TRUE (-1) as true; dates are local
// calendar times as DATE. Every member returns an HRESULT; failures of IListServerConfig carry
// error information (source "Ruddock.ListServerConfig.1").
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"

inline constexpr GUID LIBID_RUDDOCKLib = MakeGuid("{C56A56BA-9EEA-410E-88F9-0866CFF481B1}");
inline constexpr CLSID CLSID_ListServerConfig = MakeGuid("{7D9679BB-18D8-4EB4-88BC-660035F886AA}");
inline constexpr char kListServerConfigProgId[] = "Ruddock.ListServerConfig";
inline constexpr char kListServerConfigProgId1[] = "Ruddock.ListServerConfig.1";

// Error codes of IListServerConfig: 0x80040000 plus the string id of the text.
inline constexpr HRESULT RUDDOCK_E_DBNOTOPEN = static_cast<HRESULT>(0x80040200u);         // 512
inline constexpr HRESULT RUDDOCK_E_REQUESTNOTFOUND = static_cast<HRESULT>(0x80040201u);   // 513
inline constexpr HRESULT RUDDOCK_E_LISTNOTFOUND = static_cast<HRESULT>(0x80040202u);      // 514
inline constexpr HRESULT RUDDOCK_E_SUBSCRIBERNOTFOUND = static_cast<HRESULT>(0x80040203u);  // 515
inline constexpr HRESULT RUDDOCK_E_NOUSER = static_cast<HRESULT>(0x80040204u);            // 516
inline constexpr HRESULT RUDDOCK_E_NOLIST = static_cast<HRESULT>(0x80040205u);            // 517
inline constexpr HRESULT RUDDOCK_E_USERNOTFOUND = static_cast<HRESULT>(0x80040206u);      // 518

struct IListItem : IDispatch {
  MT_INTERFACE(IListItem, IDispatch, "{7CDFF6E1-1CB7-48D6-8239-DD0771AF335C}");
  virtual HRESULT get_Name(std::string* value) = 0;
  virtual HRESULT put_Name(const std::string& value) = 0;
  virtual HRESULT get_Moderator(std::string* value) = 0;
  virtual HRESULT put_Moderator(const std::string& value) = 0;
  virtual HRESULT get_Password(std::string* value) = 0;
  virtual HRESULT put_Password(const std::string& value) = 0;
  virtual HRESULT get_Administrator(std::string* value) = 0;
  virtual HRESULT put_Administrator(const std::string& value) = 0;
  virtual HRESULT get_ListType(int8_t* value) = 0;
  virtual HRESULT put_ListType(int8_t value) = 0;
  virtual HRESULT get_AllowDigest(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_AllowDigest(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AllowSubscribers(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_AllowSubscribers(VARIANT_BOOL value) = 0;
  virtual HRESULT get_DigestThreshold(uint32_t* value) = 0;
  virtual HRESULT put_DigestThreshold(uint32_t value) = 0;
  virtual HRESULT get_ErrorsTo(std::string* value) = 0;
  virtual HRESULT put_ErrorsTo(const std::string& value) = 0;
  virtual HRESULT get_SubscriberPosting(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_SubscriberPosting(VARIANT_BOOL value) = 0;
  virtual HRESULT get_NonSubscriberPosting(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_NonSubscriberPosting(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Welcome(std::string* value) = 0;
  virtual HRESULT put_Welcome(const std::string& value) = 0;
  virtual HRESULT get_Header(std::string* value) = 0;
  virtual HRESULT put_Header(const std::string& value) = 0;
  virtual HRESULT get_Footer(std::string* value) = 0;
  virtual HRESULT put_Footer(const std::string& value) = 0;
  virtual HRESULT get_Id(int32_t* value) = 0;
  virtual HRESULT AddUser(const std::string& email) = 0;
  virtual HRESULT DeleteUser(const std::string& email) = 0;
  virtual HRESULT Save(VARIANT_BOOL* saved) = 0;
  virtual HRESULT get_PurgeThreshold(int32_t* value) = 0;
  virtual HRESULT put_PurgeThreshold(int32_t value) = 0;
  virtual HRESULT get_ListSubscribing(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_ListSubscribing(VARIANT_BOOL value) = 0;
  virtual HRESULT get_SizeLimit(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_SizeLimit(VARIANT_BOOL value) = 0;
  virtual HRESULT get_UpperLimit(int32_t* value) = 0;
  virtual HRESULT put_UpperLimit(int32_t value) = 0;
  virtual HRESULT get_DigestType(int8_t* value) = 0;
  virtual HRESULT put_DigestType(int8_t value) = 0;
  virtual HRESULT get_DigestVolume(int32_t* value) = 0;
  virtual HRESULT put_DigestVolume(int32_t value) = 0;
  virtual HRESULT get_DigestSent(DATE* value) = 0;
  virtual HRESULT put_DigestSent(DATE value) = 0;
  virtual HRESULT get_ConfirmSubscription(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_ConfirmSubscription(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Probing(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Probing(VARIANT_BOOL value) = 0;
  virtual HRESULT get_ProbeFrequency(int32_t* value) = 0;
  virtual HRESULT put_ProbeFrequency(int32_t value) = 0;
  virtual HRESULT get_ProbeSent(DATE* value) = 0;
  virtual HRESULT put_ProbeSent(DATE value) = 0;
  virtual HRESULT get_PopName(std::string* value) = 0;
  virtual HRESULT put_PopName(const std::string& value) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IListUser : IDispatch {
  MT_INTERFACE(IListUser, IDispatch, "{6419C61D-9E1A-4851-861D-1C769CEA8768}");
  virtual HRESULT get_Banned(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Banned(VARIANT_BOOL value) = 0;
  virtual HRESULT get_SubscribedDate(DATE* value) = 0;
  virtual HRESULT put_SubscribedDate(DATE value) = 0;
  virtual HRESULT get_TotalPost(int32_t* value) = 0;
  virtual HRESULT put_TotalPost(int32_t value) = 0;
  virtual HRESULT get_NoPost(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_NoPost(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Conceal(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Conceal(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Repro(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Repro(VARIANT_BOOL value) = 0;
  virtual HRESULT get_NoMail(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_NoMail(VARIANT_BOOL value) = 0;
  virtual HRESULT get_DigestMode(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_DigestMode(VARIANT_BOOL value) = 0;
  virtual HRESULT Save(VARIANT_BOOL* saved) = 0;
  virtual HRESULT get_Ack(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Ack(VARIANT_BOOL value) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IUser : IDispatch {
  MT_INTERFACE(IUser, IDispatch, "{48649A3E-F089-4731-807C-788959BC71B3}");
  virtual HRESULT get_email(std::string* value) = 0;
  virtual HRESULT put_email(const std::string& value) = 0;
  virtual HRESULT get_Id(int32_t* value) = 0;
  virtual HRESULT get_Password(std::string* value) = 0;
  virtual HRESULT put_Password(const std::string& value) = 0;
  virtual HRESULT Save(VARIANT_BOOL* saved) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IRequestListItem : IDispatch {
  MT_INTERFACE(IRequestListItem, IDispatch, "{942C5DD8-BF75-4A61-BFA6-62AC4605AC4D}");
  virtual HRESULT get_Description(std::string* value) = 0;
  virtual HRESULT put_Description(const std::string& value) = 0;
  virtual HRESULT get_Text(std::string* value) = 0;
  virtual HRESULT put_Text(const std::string& value) = 0;
  virtual HRESULT get_Id(int32_t* value) = 0;
  virtual HRESULT Save(VARIANT_BOOL* saved) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IListServerConfig : IDispatch {
  MT_INTERFACE(IListServerConfig, IDispatch, "{74EA1F53-ECFB-473F-81DA-D2D4F077B402}");
  virtual HRESULT get_POP3Server(std::string* value) = 0;
  virtual HRESULT put_POP3Server(const std::string& value) = 0;
  virtual HRESULT get_SMTPServer(std::string* value) = 0;
  virtual HRESULT put_SMTPServer(const std::string& value) = 0;
  virtual HRESULT get_ControlDomain(std::string* value) = 0;
  virtual HRESULT put_ControlDomain(const std::string& value) = 0;
  virtual HRESULT get_ControlName(std::string* value) = 0;
  virtual HRESULT put_ControlName(const std::string& value) = 0;
  virtual HRESULT get_ControlPassword(std::string* value) = 0;
  virtual HRESULT put_ControlPassword(const std::string& value) = 0;
  virtual HRESULT get_AdminEmail(std::string* value) = 0;
  virtual HRESULT put_AdminEmail(const std::string& value) = 0;
  virtual HRESULT get_LocalDomain(std::string* value) = 0;
  virtual HRESULT put_LocalDomain(const std::string& value) = 0;
  virtual HRESULT get_MailDirectory(std::string* value) = 0;
  virtual HRESULT put_MailDirectory(const std::string& value) = 0;
  virtual HRESULT GetRequestListItem(const std::string& desc, IDispatch** item) = 0;
  virtual HRESULT GetRequestListItemId(int32_t requestId, IDispatch** item) = 0;
  virtual HRESULT NewRequestListItem(IDispatch** item) = 0;
  virtual HRESULT DeleteRequestListItem(const std::string& desc) = 0;
  virtual HRESULT GetListItem(const std::string& name, IDispatch** item) = 0;
  virtual HRESULT GetListItemId(int32_t listId, IDispatch** item) = 0;
  virtual HRESULT NewListItem(IDispatch** item) = 0;
  virtual HRESULT DeleteListItem(const std::string& name) = 0;
  virtual HRESULT GetListSubscriber(const std::string& email, const std::string& listName,
                                    IDispatch** item) = 0;
  virtual HRESULT NewListSubscriber(const std::string& email, const std::string& listName,
                                    IDispatch** item) = 0;
  virtual HRESULT DeleteListSubscriber(const std::string& email, const std::string& listName) = 0;
  virtual HRESULT GetUser(const std::string& email, IDispatch** item) = 0;
  virtual HRESULT GetUserId(int32_t userId, IDispatch** item) = 0;
  virtual HRESULT NewUser(IDispatch** item) = 0;
  virtual HRESULT DeleteUser(const std::string& email) = 0;
  virtual HRESULT get_DefaultWelcome(std::string* value) = 0;
  virtual HRESULT get_DefaultHeader(std::string* value) = 0;
  virtual HRESULT get_DefaultFooter(std::string* value) = 0;
  virtual HRESULT get_DBUserName(std::string* value) = 0;
  virtual HRESULT put_DBUserName(const std::string& value) = 0;
  virtual HRESULT get_DBPassword(std::string* value) = 0;
  virtual HRESULT put_DBPassword(const std::string& value) = 0;
  virtual HRESULT DatabaseOpen(VARIANT_BOOL reset, VARIANT_BOOL* open) = 0;
  virtual HRESULT get_DatabaseType(std::string* value) = 0;
  virtual HRESULT AddAlias(int32_t userId, const std::string& alias, VARIANT_BOOL* added) = 0;
  virtual HRESULT DeleteAlias(const std::string& alias, VARIANT_BOOL* deleted) = 0;
  virtual HRESULT GetAlias(const std::string& alias, int32_t* userId) = 0;
  virtual HRESULT get_ControlWait(int32_t* value) = 0;
  virtual HRESULT put_ControlWait(int32_t value) = 0;
  virtual HRESULT get_MaintWait(int32_t* value) = 0;
  virtual HRESULT put_MaintWait(int32_t value) = 0;
  virtual HRESULT get_PopWaitFactor(int32_t* value) = 0;
  virtual HRESULT put_PopWaitFactor(int32_t value) = 0;
  virtual HRESULT get_TotalSendThreads(int32_t* value) = 0;
  virtual HRESULT put_TotalSendThreads(int32_t value) = 0;
  virtual HRESULT get_SendWaitFactor(int32_t* value) = 0;
  virtual HRESULT put_SendWaitFactor(int32_t value) = 0;
  virtual HRESULT get_MessageTemplatePath(std::string* value) = 0;
  virtual HRESULT put_MessageTemplatePath(const std::string& value) = 0;
  virtual HRESULT get_MaxHistoryCount(int32_t* value) = 0;
  virtual HRESULT put_MaxHistoryCount(int32_t value) = 0;
  virtual HRESULT get_ConfirmationHours(int32_t* value) = 0;
  virtual HRESULT put_ConfirmationHours(int32_t value) = 0;
  virtual HRESULT get_ProbeEmailAddress(std::string* value) = 0;
  virtual HRESULT put_ProbeEmailAddress(const std::string& value) = 0;
  virtual HRESULT get_ProbePassword(std::string* value) = 0;
  virtual HRESULT put_ProbePassword(const std::string& value) = 0;
  virtual HRESULT get_ControlPopName(std::string* value) = 0;
  virtual HRESULT put_ControlPopName(const std::string& value) = 0;
  virtual HRESULT get_ProbePopName(std::string* value) = 0;
  virtual HRESULT put_ProbePopName(const std::string& value) = 0;
  virtual HRESULT get_MessagesFromList(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_MessagesFromList(VARIANT_BOOL value) = 0;
  virtual HRESULT get_ReplyToList(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_ReplyToList(VARIANT_BOOL value) = 0;
  virtual HRESULT get_MessagesToList(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_MessagesToList(VARIANT_BOOL value) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

// A property as a get/put pair of table rows.
#define RUDDOCK_PROP(I, id, name) \
  PropGet<&I::get_##name>(id, #name), PropPut<&I::put_##name>(id, #name)

inline const merrowtide::com::DispatchTable& IListItem::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      RUDDOCK_PROP(IListItem, 1, Name),
      RUDDOCK_PROP(IListItem, 2, Moderator),
      RUDDOCK_PROP(IListItem, 3, Password),
      RUDDOCK_PROP(IListItem, 4, Administrator),
      RUDDOCK_PROP(IListItem, 5, ListType),
      RUDDOCK_PROP(IListItem, 6, AllowDigest),
      RUDDOCK_PROP(IListItem, 7, AllowSubscribers),
      RUDDOCK_PROP(IListItem, 8, DigestThreshold),
      RUDDOCK_PROP(IListItem, 9, ErrorsTo),
      RUDDOCK_PROP(IListItem, 10, SubscriberPosting),
      RUDDOCK_PROP(IListItem, 11, NonSubscriberPosting),
      RUDDOCK_PROP(IListItem, 12, Welcome),
      RUDDOCK_PROP(IListItem, 13, Header),
      RUDDOCK_PROP(IListItem, 14, Footer),
      PropGet<&IListItem::get_Id>(15, "Id"),
      Method<&IListItem::AddUser>(16, "AddUser"),
      Method<&IListItem::DeleteUser>(17, "DeleteUser"),
      Method<&IListItem::Save>(18, "Save"),
      RUDDOCK_PROP(IListItem, 19, PurgeThreshold),
      RUDDOCK_PROP(IListItem, 20, ListSubscribing),
      RUDDOCK_PROP(IListItem, 21, SizeLimit),
      RUDDOCK_PROP(IListItem, 22, UpperLimit),
      RUDDOCK_PROP(IListItem, 23, DigestType),
      RUDDOCK_PROP(IListItem, 24, DigestVolume),
      RUDDOCK_PROP(IListItem, 25, DigestSent),
      RUDDOCK_PROP(IListItem, 26, ConfirmSubscription),
      RUDDOCK_PROP(IListItem, 27, Probing),
      RUDDOCK_PROP(IListItem, 28, ProbeFrequency),
      RUDDOCK_PROP(IListItem, 29, ProbeSent),
      RUDDOCK_PROP(IListItem, 30, PopName),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& IListUser::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      RUDDOCK_PROP(IListUser, 1, Banned),
      RUDDOCK_PROP(IListUser, 2, SubscribedDate),
      RUDDOCK_PROP(IListUser, 3, TotalPost),
      RUDDOCK_PROP(IListUser, 4, NoPost),
      RUDDOCK_PROP(IListUser, 5, Conceal),
      RUDDOCK_PROP(IListUser, 6, Repro),
      RUDDOCK_PROP(IListUser, 7, NoMail),
      RUDDOCK_PROP(IListUser, 8, DigestMode),
      Method<&IListUser::Save>(9, "Save"),
      RUDDOCK_PROP(IListUser, 10, Ack),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& IUser::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      RUDDOCK_PROP(IUser, 1, email),
      PropGet<&IUser::get_Id>(2, "Id"),
      RUDDOCK_PROP(IUser, 3, Password),
      Method<&IUser::Save>(4, "Save"),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& IRequestListItem::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      RUDDOCK_PROP(IRequestListItem, 1, Description),
      RUDDOCK_PROP(IRequestListItem, 2, Text),
      PropGet<&IRequestListItem::get_Id>(3, "Id"),
      Method<&IRequestListItem::Save>(4, "Save"),
  }};
  return table;
}

inline const merrowtide::com::DispatchTable& IListServerConfig::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      RUDDOCK_PROP(IListServerConfig, 1, POP3Server),
      RUDDOCK_PROP(IListServerConfig, 2, SMTPServer),
      RUDDOCK_PROP(IListServerConfig, 3, ControlDomain),
      RUDDOCK_PROP(IListServerConfig, 4, ControlName),
      RUDDOCK_PROP(IListServerConfig, 5, ControlPassword),
      RUDDOCK_PROP(IListServerConfig, 6, AdminEmail),
      RUDDOCK_PROP(IListServerConfig, 7, LocalDomain),
      RUDDOCK_PROP(IListServerConfig, 8, MailDirectory),
      Method<&IListServerConfig::GetRequestListItem>(9, "GetRequestListItem"),
      Method<&IListServerConfig::GetRequestListItemId>(10, "GetRequestListItemId"),
      Method<&IListServerConfig::NewRequestListItem>(11, "NewRequestListItem"),
      Method<&IListServerConfig::DeleteRequestListItem>(12, "DeleteRequestListItem"),
      Method<&IListServerConfig::GetListItem>(13, "GetListItem"),
      Method<&IListServerConfig::GetListItemId>(14, "GetListItemId"),
      Method<&IListServerConfig::NewListItem>(15, "NewListItem"),
      Method<&IListServerConfig::DeleteListItem>(16, "DeleteListItem"),
      Method<&IListServerConfig::GetListSubscriber>(17, "GetListSubscriber"),
      Method<&IListServerConfig::NewListSubscriber>(18, "NewListSubscriber"),
      Method<&IListServerConfig::DeleteListSubscriber>(19, "DeleteListSubscriber"),
      Method<&IListServerConfig::GetUser>(20, "GetUser"),
      Method<&IListServerConfig::GetUserId>(21, "GetUserId"),
      Method<&IListServerConfig::NewUser>(22, "NewUser"),
      Method<&IListServerConfig::DeleteUser>(23, "DeleteUser"),
      PropGet<&IListServerConfig::get_DefaultWelcome>(24, "DefaultWelcome"),
      PropGet<&IListServerConfig::get_DefaultHeader>(25, "DefaultHeader"),
      PropGet<&IListServerConfig::get_DefaultFooter>(26, "DefaultFooter"),
      RUDDOCK_PROP(IListServerConfig, 27, DBUserName),
      RUDDOCK_PROP(IListServerConfig, 28, DBPassword),
      Method<&IListServerConfig::DatabaseOpen>(29, "DatabaseOpen"),
      PropGet<&IListServerConfig::get_DatabaseType>(30, "DatabaseType"),
      Method<&IListServerConfig::AddAlias>(31, "AddAlias"),
      Method<&IListServerConfig::DeleteAlias>(32, "DeleteAlias"),
      Method<&IListServerConfig::GetAlias>(33, "GetAlias"),
      RUDDOCK_PROP(IListServerConfig, 34, ControlWait),
      RUDDOCK_PROP(IListServerConfig, 35, MaintWait),
      RUDDOCK_PROP(IListServerConfig, 36, PopWaitFactor),
      RUDDOCK_PROP(IListServerConfig, 37, TotalSendThreads),
      RUDDOCK_PROP(IListServerConfig, 38, SendWaitFactor),
      RUDDOCK_PROP(IListServerConfig, 39, MessageTemplatePath),
      RUDDOCK_PROP(IListServerConfig, 40, MaxHistoryCount),
      RUDDOCK_PROP(IListServerConfig, 41, ConfirmationHours),
      RUDDOCK_PROP(IListServerConfig, 42, ProbeEmailAddress),
      RUDDOCK_PROP(IListServerConfig, 43, ProbePassword),
      RUDDOCK_PROP(IListServerConfig, 44, ControlPopName),
      RUDDOCK_PROP(IListServerConfig, 45, ProbePopName),
      RUDDOCK_PROP(IListServerConfig, 46, MessagesFromList),
      RUDDOCK_PROP(IListServerConfig, 47, ReplyToList),
      RUDDOCK_PROP(IListServerConfig, 48, MessagesToList),
  }};
  return table;
}

#undef RUDDOCK_PROP
