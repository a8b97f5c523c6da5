// The item objects the configuration object hands out: a list (CListItem), a list membership
// (CListUser), a user (CUser) and a request file (CRequestListItem). Each holds a copy of its
// record, a mode ("new" inserts on Save, "existing" rewrites) that never changes, and a counted
// reference to the configuration object that made it, whose database manager it uses.
//
// Properties change the copy only; Save writes it and answers VARIANT_FALSE for every refusal
// and database failure (the data store logs the cause). No member reports error information.
//
// Beyond the published behaviour, Save keeps what it writes whole: a list or request-file text
// that cannot be stored makes Save fail and rolls the whole save back, so no row ever points at a
// text that is not there; an existing list keeps the send marks the database holds now (the list
// server advances them while an item is open); and a list name that breaks the list-name rule
// (item_values.h) is refused.
#pragma once

#include "automation/listconfig/list_server_config.h"

namespace merrowtide::listconfig {

class CListItem : public com::Object<CListItem, IListItem, ISupportErrorInfo> {
 public:
  // record null: a new list with the record's defaults and three empty texts.
  CListItem(CListServerConfig* owner, const CListRecord* record);

  MT_IMPLEMENT_DISPATCH(IListItem)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT get_Name(std::string* value) override;
  HRESULT put_Name(const std::string& value) override;
  HRESULT get_Moderator(std::string* value) override;
  HRESULT put_Moderator(const std::string& value) override;
  HRESULT get_Password(std::string* value) override;
  HRESULT put_Password(const std::string& value) override;
  HRESULT get_Administrator(std::string* value) override;
  HRESULT put_Administrator(const std::string& value) override;
  HRESULT get_ListType(int8_t* value) override;
  HRESULT put_ListType(int8_t value) override;
  HRESULT get_AllowDigest(VARIANT_BOOL* value) override;
  HRESULT put_AllowDigest(VARIANT_BOOL value) override;
  HRESULT get_AllowSubscribers(VARIANT_BOOL* value) override;
  HRESULT put_AllowSubscribers(VARIANT_BOOL value) override;
  HRESULT get_DigestThreshold(uint32_t* value) override;
  HRESULT put_DigestThreshold(uint32_t value) override;
  HRESULT get_ErrorsTo(std::string* value) override;
  HRESULT put_ErrorsTo(const std::string& value) override;
  HRESULT get_SubscriberPosting(VARIANT_BOOL* value) override;
  HRESULT put_SubscriberPosting(VARIANT_BOOL value) override;
  HRESULT get_NonSubscriberPosting(VARIANT_BOOL* value) override;
  HRESULT put_NonSubscriberPosting(VARIANT_BOOL value) override;
  HRESULT get_Welcome(std::string* value) override;
  HRESULT put_Welcome(const std::string& value) override;
  HRESULT get_Header(std::string* value) override;
  HRESULT put_Header(const std::string& value) override;
  HRESULT get_Footer(std::string* value) override;
  HRESULT put_Footer(const std::string& value) override;
  HRESULT get_Id(int32_t* value) override;
  HRESULT AddUser(const std::string& email) override;
  HRESULT DeleteUser(const std::string& email) override;
  HRESULT Save(VARIANT_BOOL* saved) override;
  HRESULT get_PurgeThreshold(int32_t* value) override;
  HRESULT put_PurgeThreshold(int32_t value) override;
  HRESULT get_ListSubscribing(VARIANT_BOOL* value) override;
  HRESULT put_ListSubscribing(VARIANT_BOOL value) override;
  HRESULT get_SizeLimit(VARIANT_BOOL* value) override;
  HRESULT put_SizeLimit(VARIANT_BOOL value) override;
  HRESULT get_UpperLimit(int32_t* value) override;
  HRESULT put_UpperLimit(int32_t value) override;
  HRESULT get_DigestType(int8_t* value) override;
  HRESULT put_DigestType(int8_t value) override;
  HRESULT get_DigestVolume(int32_t* value) override;
  HRESULT put_DigestVolume(int32_t value) override;
  HRESULT get_DigestSent(DATE* value) override;
  HRESULT put_DigestSent(DATE value) override;
  HRESULT get_ConfirmSubscription(VARIANT_BOOL* value) override;
  HRESULT put_ConfirmSubscription(VARIANT_BOOL value) override;
  HRESULT get_Probing(VARIANT_BOOL* value) override;
  HRESULT put_Probing(VARIANT_BOOL value) override;
  HRESULT get_ProbeFrequency(int32_t* value) override;
  HRESULT put_ProbeFrequency(int32_t value) override;
  HRESULT get_ProbeSent(DATE* value) override;
  HRESULT put_ProbeSent(DATE value) override;
  HRESULT get_PopName(std::string* value) override;
  HRESULT put_PopName(const std::string& value) override;

 private:
  bool SaveAll();

  com::ComPtr<CListServerConfig> owner_;
  com::ModuleCount::Guard module_{&Module()};
  bool new_;
  CListRecord record_;
  CMessageRecord welcome_, header_, footer_;
};

class CListUser : public com::Object<CListUser, IListUser, ISupportErrorInfo> {
 public:
  CListUser(CListServerConfig* owner, const CSubscriberRecord& record, bool isNew);

  MT_IMPLEMENT_DISPATCH(IListUser)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT get_Banned(VARIANT_BOOL* value) override;
  HRESULT put_Banned(VARIANT_BOOL value) override;
  HRESULT get_SubscribedDate(DATE* value) override;
  HRESULT put_SubscribedDate(DATE value) override;
  HRESULT get_TotalPost(int32_t* value) override;
  HRESULT put_TotalPost(int32_t value) override;
  HRESULT get_NoPost(VARIANT_BOOL* value) override;
  HRESULT put_NoPost(VARIANT_BOOL value) override;
  HRESULT get_Conceal(VARIANT_BOOL* value) override;
  HRESULT put_Conceal(VARIANT_BOOL value) override;
  HRESULT get_Repro(VARIANT_BOOL* value) override;
  HRESULT put_Repro(VARIANT_BOOL value) override;
  HRESULT get_NoMail(VARIANT_BOOL* value) override;
  HRESULT put_NoMail(VARIANT_BOOL value) override;
  HRESULT get_DigestMode(VARIANT_BOOL* value) override;
  HRESULT put_DigestMode(VARIANT_BOOL value) override;
  HRESULT Save(VARIANT_BOOL* saved) override;
  HRESULT get_Ack(VARIANT_BOOL* value) override;
  HRESULT put_Ack(VARIANT_BOOL value) override;

 private:
  com::ComPtr<CListServerConfig> owner_;
  com::ModuleCount::Guard module_{&Module()};
  bool new_;
  CSubscriberRecord record_;
};

class CUser : public com::Object<CUser, IUser, ISupportErrorInfo> {
 public:
  // record null: a new user with no address and no properties.
  CUser(CListServerConfig* owner, const CUserRecord* record);

  MT_IMPLEMENT_DISPATCH(IUser)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT get_email(std::string* value) override;
  HRESULT put_email(const std::string& value) override;
  HRESULT get_Id(int32_t* value) override;
  HRESULT get_Password(std::string* value) override;
  HRESULT put_Password(const std::string& value) override;
  HRESULT Save(VARIANT_BOOL* saved) override;

 private:
  com::ComPtr<CListServerConfig> owner_;
  com::ModuleCount::Guard module_{&Module()};
  bool new_;
  CUserRecord record_;
};

class CRequestListItem : public com::Object<CRequestListItem, IRequestListItem, ISupportErrorInfo> {
 public:
  // record null: a new request file (area 1) with an empty text.
  CRequestListItem(CListServerConfig* owner, const CListFileRecord* record);

  MT_IMPLEMENT_DISPATCH(IRequestListItem)
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  HRESULT get_Description(std::string* value) override;
  HRESULT put_Description(const std::string& value) override;
  HRESULT get_Text(std::string* value) override;
  HRESULT put_Text(const std::string& value) override;
  HRESULT get_Id(int32_t* value) override;
  HRESULT Save(VARIANT_BOOL* saved) override;

 private:
  bool SaveAll();

  com::ComPtr<CListServerConfig> owner_;
  com::ModuleCount::Guard module_{&Module()};
  bool new_;
  CListFileRecord record_;
  CMessageRecord text_;
};

}  // namespace merrowtide::listconfig
