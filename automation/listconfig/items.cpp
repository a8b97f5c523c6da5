#include "automation/listconfig/items.h"

#include "automation/listconfig/item_values.h"
#include "datastore/field_check.h"
#include "datastore/message.h"

namespace merrowtide::listconfig {

namespace {

// The text of a list or request file as stored: no header fields, the body only.
void SetText(CMessageRecord* message, const std::string& text) {
  message->Empty();
  message->m_Message.body = text;
}

// Reads a stored text; a text that cannot be read stays empty.
void ReadText(CMessageRecord* message, int32_t areaId, int32_t messageId) {
  CMessageRecord read(message->GetDatabase());
  if (read.Get(areaId, messageId)) *message = read;
  message->Close();
}

// Rewrites a stored text in place, under the area and id of its owner.
bool WriteText(CMessageRecord* message, int32_t areaId, int32_t messageId) {
  message->m_AreaId = areaId;
  message->m_MessageId = messageId;
  return message->Update();
}

}  // namespace

#define ITEM_STRING(Class, Prop, member)                        \
  HRESULT Class::get_##Prop(std::string* value) {               \
    if (!value) return E_POINTER;                               \
    *value = member;                                            \
    return S_OK;                                                \
  }                                                             \
  HRESULT Class::put_##Prop(const std::string& value) {         \
    member = value;                                             \
    return S_OK;                                                \
  }
// A text property the servers read back: refused at put, with the check's reason, when they could
// never use it (see datastore/field_check.h); the item keeps its value.
#define ITEM_CHECKED_STRING(Class, Prop, member, check)                                 \
  HRESULT Class::get_##Prop(std::string* value) {                                       \
    if (!value) return E_POINTER;                                                       \
    *value = member;                                                                    \
    return S_OK;                                                                        \
  }                                                                                     \
  HRESULT Class::put_##Prop(const std::string& value) {                                 \
    std::string why;                                                                    \
    if (!fieldcheck::check(value, fieldcheck::kMaxDatabaseText, &why)) return InvalidValue(#Prop, why); \
    member = value;                                                                     \
    return S_OK;                                                                        \
  }
#define ITEM_NUMBER(Class, Prop, Type, member)                  \
  HRESULT Class::get_##Prop(Type* value) {                      \
    if (!value) return E_POINTER;                               \
    *value = static_cast<Type>(member);                         \
    return S_OK;                                                \
  }                                                             \
  HRESULT Class::put_##Prop(Type value) {                       \
    member = static_cast<int32_t>(value);                       \
    return S_OK;                                                \
  }
#define ITEM_FLAG(Class, Prop, member)                          \
  HRESULT Class::get_##Prop(VARIANT_BOOL* value) {              \
    if (!value) return E_POINTER;                               \
    *value = BoolFromFlag(member);                              \
    return S_OK;                                                \
  }                                                             \
  HRESULT Class::put_##Prop(VARIANT_BOOL value) {               \
    member = FlagFromBool(value);                               \
    return S_OK;                                                \
  }
// An out-of-range DATE leaves the stored time as it is.
#define ITEM_DATE(Class, Prop, member)                          \
  HRESULT Class::get_##Prop(DATE* value) {                      \
    if (!value) return E_POINTER;                               \
    *value = DateFromTime(member);                              \
    return S_OK;                                                \
  }                                                             \
  HRESULT Class::put_##Prop(DATE value) {                       \
    (void)TimeFromDate(value, &member);                         \
    return S_OK;                                                \
  }
#define ITEM_SUPPORTS_ERROR_INFO(Class, Iface)                  \
  HRESULT Class::InterfaceSupportsErrorInfo(const IID& iid) {   \
    return iid == Iface::kIID ? S_OK : S_FALSE;                 \
  }

// ---- CListItem --------------------------------------------------------------------------------

CListItem::CListItem(CListServerConfig* owner, const CListRecord* record)
    : owner_(owner),
      new_(record == nullptr),
      record_(owner->Manager()),
      welcome_(owner->Manager()),
      header_(owner->Manager()),
      footer_(owner->Manager()) {
  if (record == nullptr) return;
  record_ = *record;
  record_.SetDatabase(owner->Manager());
  ReadText(&welcome_, record_.m_AreaId, record_.m_WelId);
  ReadText(&header_, record_.m_AreaId, record_.m_HeadId);
  ReadText(&footer_, record_.m_AreaId, record_.m_FootId);
}

ITEM_SUPPORTS_ERROR_INFO(CListItem, IListItem)
ITEM_STRING(CListItem, Name, record_.m_Name)
ITEM_CHECKED_STRING(CListItem, Moderator, record_.m_Moderator, CheckAddress)
ITEM_CHECKED_STRING(CListItem, Password, record_.m_Password, CheckPassword)
ITEM_CHECKED_STRING(CListItem, Administrator, record_.m_AdminId, CheckAddress)
ITEM_FLAG(CListItem, AllowDigest, record_.m_DigestOk)
ITEM_FLAG(CListItem, AllowSubscribers, record_.m_SubsOk)
ITEM_NUMBER(CListItem, DigestThreshold, uint32_t, record_.m_DThresh)
ITEM_CHECKED_STRING(CListItem, ErrorsTo, record_.m_ErrorsTo, CheckAddress)
ITEM_FLAG(CListItem, SubscriberPosting, record_.m_SubPost)
ITEM_FLAG(CListItem, NonSubscriberPosting, record_.m_NonPost)
ITEM_STRING(CListItem, Welcome, welcome_.m_Message.body)
ITEM_STRING(CListItem, Header, header_.m_Message.body)
ITEM_STRING(CListItem, Footer, footer_.m_Message.body)
ITEM_NUMBER(CListItem, PurgeThreshold, int32_t, record_.m_PThresh)
ITEM_FLAG(CListItem, ListSubscribing, record_.m_ListSubOk)
ITEM_FLAG(CListItem, SizeLimit, record_.m_SizeLimit)
ITEM_NUMBER(CListItem, UpperLimit, int32_t, record_.m_UpperLimit)
ITEM_NUMBER(CListItem, DigestVolume, int32_t, record_.m_DigestVol)
ITEM_DATE(CListItem, DigestSent, record_.m_DigestSent)
ITEM_FLAG(CListItem, ConfirmSubscription, record_.m_ConfirmSub)
ITEM_FLAG(CListItem, Probing, record_.m_Probing)
ITEM_NUMBER(CListItem, ProbeFrequency, int32_t, record_.m_ProbeFreq)
ITEM_DATE(CListItem, ProbeSent, record_.m_ProbeSent)
ITEM_CHECKED_STRING(CListItem, PopName, record_.m_PopName, CheckAccountName)

HRESULT CListItem::get_ListType(int8_t* value) {
  if (!value) return E_POINTER;
  *value = TypeLetter(record_.m_ListType);
  return S_OK;
}
HRESULT CListItem::put_ListType(int8_t value) {
  (void)PutTypeLetter(value, "MU", &record_.m_ListType);  // another letter changes nothing
  return S_OK;
}
HRESULT CListItem::get_DigestType(int8_t* value) {
  if (!value) return E_POINTER;
  *value = TypeLetter(record_.m_DigestType);
  return S_OK;
}
HRESULT CListItem::put_DigestType(int8_t value) {
  (void)PutTypeLetter(value, "HMS", &record_.m_DigestType);  // another letter changes nothing
  return S_OK;
}

HRESULT CListItem::get_Id(int32_t* value) {
  if (!value) return E_POINTER;
  *value = record_.m_AreaId;
  return S_OK;
}

// Both act at once on the list of the current name. An address without a user, or a list name
// not saved yet, could never be added: that is an error (516, 517), not a success that adds
// nobody. A member already is no error; DeleteUser answers S_OK whatever the data store says.
HRESULT CListItem::AddUser(const std::string& email) {
  CMerrowtideDatabaseManager* db = owner_->Manager();
  int32_t userId = 0, areaId = -1;
  if (!db->GetUserId(userId, email.c_str())) return StringError(kErrorNoUser);
  if (!db->GetListAreaId(areaId, record_.m_Name)) return StringError(kErrorNoList);
  if (db->AddSubscriber(email.c_str(), record_.m_Name.c_str()) || db->IsSubscribed(email, record_.m_Name))
    return S_OK;
  return com::ReportError(E_FAIL, "Unable to add the subscriber.", kListServerConfigProgId1);
}
HRESULT CListItem::DeleteUser(const std::string& email) {
  (void)owner_->Manager()->RemoveSubscriber(email.c_str(), record_.m_Name.c_str());
  return S_OK;
}

bool CListItem::SaveAll() {
  if (!IsValidListName(record_.m_Name)) return false;
  CMerrowtideDatabaseManager* db = owner_->Manager();
  // One transaction for the row and its three texts: a text that cannot be stored takes the whole
  // save back with it.
  CDbTransaction transaction(db, "listname");
  if (!transaction.IsActive()) return false;
  CListRecord row = record_;
  if (new_) {
    if (!row.Add()) return false;
  } else {
    // The send marks have no property: keep the ones the list server has written since this
    // item was read, never the item's older copy.
    CListRecord current(db);
    if (!current.Get(row.m_AreaId)) return false;
    row.m_Lhmp = current.m_Lhmp;
    row.m_Dhmp = current.m_Dhmp;
    if (!row.Update()) return false;
  }
  CMessageRecord texts[3] = {welcome_, header_, footer_};
  const int32_t ids[3] = {row.m_WelId, row.m_HeadId, row.m_FootId};
  for (int i = 0; i < 3; ++i) {
    texts[i].SetDatabase(db);
    if (!WriteText(&texts[i], row.m_AreaId, ids[i])) return false;
  }
  if (!transaction.Commit()) return false;
  record_ = row;
  record_.Close();
  welcome_ = texts[0];
  header_ = texts[1];
  footer_ = texts[2];
  return true;
}

HRESULT CListItem::Save(VARIANT_BOOL* saved) {
  if (!saved) return E_POINTER;
  *saved = BoolFromFlag(SaveAll());
  return S_OK;
}

// ---- CListUser --------------------------------------------------------------------------------

CListUser::CListUser(CListServerConfig* owner, const CSubscriberRecord& record, bool isNew)
    : owner_(owner), new_(isNew), record_(record) {
  record_.SetDatabase(owner->Manager());
}

ITEM_SUPPORTS_ERROR_INFO(CListUser, IListUser)
ITEM_FLAG(CListUser, Banned, record_.m_Banned)
ITEM_DATE(CListUser, SubscribedDate, record_.m_SubDate)
ITEM_NUMBER(CListUser, TotalPost, int32_t, record_.m_TotPost)
ITEM_FLAG(CListUser, NoPost, record_.m_NoPost)
ITEM_FLAG(CListUser, Conceal, record_.m_Conceal)
ITEM_FLAG(CListUser, Repro, record_.m_Repro)
ITEM_FLAG(CListUser, NoMail, record_.m_NoMail)
ITEM_FLAG(CListUser, DigestMode, record_.m_Digest)
ITEM_FLAG(CListUser, Ack, record_.m_Ack)

HRESULT CListUser::Save(VARIANT_BOOL* saved) {
  if (!saved) return E_POINTER;
  CSubscriberRecord row = record_;
  *saved = BoolFromFlag(new_ ? row.Add() : row.Update());
  return S_OK;
}

// ---- CUser ------------------------------------------------------------------------------------

CUser::CUser(CListServerConfig* owner, const CUserRecord* record)
    : owner_(owner), new_(record == nullptr), record_(owner->Manager()) {
  if (record == nullptr) return;
  record_ = *record;
  record_.SetDatabase(owner->Manager());
}

ITEM_SUPPORTS_ERROR_INFO(CUser, IUser)
ITEM_CHECKED_STRING(CUser, email, record_.m_EmailAddr, CheckAddress)

HRESULT CUser::get_Id(int32_t* value) {
  if (!value) return E_POINTER;
  *value = record_.m_UserId;
  return S_OK;
}
HRESULT CUser::get_Password(std::string* value) {
  if (!value) return E_POINTER;
  *value = record_.GetField("password");
  return S_OK;
}
HRESULT CUser::put_Password(const std::string& value) {
  std::string why;
  if (!fieldcheck::CheckPassword(value, fieldcheck::kMaxDatabaseText, &why)) return InvalidValue("Password", why);
  record_.SetField("password", value);
  return S_OK;
}

HRESULT CUser::Save(VARIANT_BOOL* saved) {
  if (!saved) return E_POINTER;
  // A user without an address could never receive or fetch mail.
  if (record_.m_EmailAddr.empty()) {
    *saved = VARIANT_FALSE;
    return S_OK;
  }
  // The data store writes the user and its properties in one transaction.
  CUserRecord row = record_;
  bool ok = new_ ? row.Add() : row.Update();
  if (ok) record_.m_UserId = row.m_UserId;
  *saved = BoolFromFlag(ok);
  return S_OK;
}

// ---- CRequestListItem -------------------------------------------------------------------------

CRequestListItem::CRequestListItem(CListServerConfig* owner, const CListFileRecord* record)
    : owner_(owner), new_(record == nullptr), record_(owner->Manager()), text_(owner->Manager()) {
  if (record == nullptr) return;
  record_ = *record;
  record_.SetDatabase(owner->Manager());
  ReadText(&text_, 1, record_.m_MessageId);
}

ITEM_SUPPORTS_ERROR_INFO(CRequestListItem, IRequestListItem)
ITEM_CHECKED_STRING(CRequestListItem, Description, record_.m_Descr, CheckLineText)

HRESULT CRequestListItem::get_Text(std::string* value) {
  if (!value) return E_POINTER;
  *value = text_.m_Message.body;
  return S_OK;
}
HRESULT CRequestListItem::put_Text(const std::string& value) {
  SetText(&text_, value);
  return S_OK;
}

HRESULT CRequestListItem::get_Id(int32_t* value) {
  if (!value) return E_POINTER;
  *value = record_.m_FileId;
  return S_OK;
}

bool CRequestListItem::SaveAll() {
  // Requests name the file by its description: an empty one could never be asked for.
  if (record_.m_Descr.empty()) return false;
  CMerrowtideDatabaseManager* db = owner_->Manager();
  // One transaction: a refused row takes its new text back with it, and a text that cannot be
  // stored leaves no row pointing at it.
  CDbTransaction transaction(db, "listfile");
  if (!transaction.IsActive()) return false;
  CListFileRecord row = record_;
  CMessageRecord text = text_;
  text.SetDatabase(db);
  if (new_) {
    text.m_AreaId = 1;
    if (!text.Add()) return false;
    row.m_MessageId = text.m_MessageId;
    if (!row.Add()) return false;
  } else {
    if (!row.Update()) return false;
    if (!WriteText(&text, 1, row.m_MessageId)) return false;
  }
  if (!transaction.Commit()) return false;
  record_ = row;
  record_.Close();
  text_ = text;
  return true;
}

HRESULT CRequestListItem::Save(VARIANT_BOOL* saved) {
  if (!saved) return E_POINTER;
  *saved = BoolFromFlag(SaveAll());
  return S_OK;
}

}  // namespace merrowtide::listconfig
