#include "datastore/userrecords.h"

#include "datastore/listrecords.h"
#include "datastore/schema.h"
#include "platform/base/ascii.h"

using merrowtide::odbc::Value;
using merrowtide::schema::Fold;
using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;

namespace {

// Width of the text columns.
constexpr size_t kText = 80;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CSubscriberRecord

CSubscriberRecord::CSubscriberRecord(CDatabaseManager* db)
    : CDatabaseRecord(db), m_SubDate(CTime::GetCurrentTime()) {}

// Exchanged in the order of the table, which puts NO_MAIL after CONCEAL and REPRO.
void CSubscriberRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "AREA_ID", m_AreaId, kFieldKey);
  RFX_Long(fx, "USER_ID", m_UserId, kFieldKey);
  RFX_Bool(fx, "BANNED", m_Banned);
  RFX_Date(fx, "SUB_DATE", m_SubDate);
  RFX_Long(fx, "TOT_POST", m_TotPost);
  RFX_Bool(fx, "NO_POST", m_NoPost);
  RFX_Bool(fx, "CONCEAL", m_Conceal);
  RFX_Bool(fx, "REPRO", m_Repro);
  RFX_Bool(fx, "NO_MAIL", m_NoMail);
  RFX_Bool(fx, "DIGEST", m_Digest);
  RFX_Bool(fx, "ACK", m_Ack);
}

bool CSubscriberRecord::FieldsMatch(const CSubscriberRecord& other) const {
  return m_AreaId == other.m_AreaId && m_UserId == other.m_UserId;
}

bool CSubscriberRecord::GetByPrimaryKey(const CSubscriberRecord& key, bool keepOpen, bool mustHaveRows) {
  return Open("select * from subscrib where area_id = ? and user_id = ?",
              {Value::Long(key.m_AreaId), Value::Long(key.m_UserId)}, keepOpen, mustHaveRows);
}

bool CSubscriberRecord::Get(int32_t userId, int32_t areaId) {
  CSubscriberRecord key(m_pDatabase);
  key.m_AreaId = areaId;
  key.m_UserId = userId;
  return GetByPrimaryKey(key, false, true);
}

bool CSubscriberRecord::Get(const char* email, const char* list) {
  int32_t userId = 0;
  if (!CUserRecord::FindUserId(m_pDatabase, email, userId)) return false;
  CListRecord listRecord(m_pDatabase);
  if (!listRecord.Get(list)) return false;
  return Get(userId, listRecord.m_AreaId);
}

bool CSubscriberRecord::Add(const char* email) {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr || email == nullptr) return false;
  // users before subscrib, the order every writer of both tables takes them in.
  CDbTransaction transaction(db, "users");
  if (!transaction.IsActive()) return false;
  int32_t userId = 0;
  if (!CUserRecord::FindUserId(db, email, userId)) {
    CUserRecord user(db);
    user.m_EmailAddr = email;
    if (!user.Add()) return false;
    userId = user.m_UserId;
  }
  m_UserId = userId;
  if (!CDatabaseRecord::Add()) return false;
  return transaction.Commit();
}

// ---------------------------------------------------------------------------------------------
// CUserRecord

CUserRecord::CUserRecord(CDatabaseManager* db) : CDatabaseRecord(db) {}

void CUserRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "USER_ID", m_UserId, kFieldKey | kFieldGenerated);
  RFX_Text(fx, "EMAIL_ADDR", m_EmailAddr, kText);
}

bool CUserRecord::GetByPrimaryKey(const CUserRecord& key, bool keepOpen, bool mustHaveRows) {
  if (!Open("select * from users where user_id = ?", {Value::Long(key.m_UserId)}, true, mustHaveRows))
    return false;
  if (!IsEOF()) (void)LoadProperties();  // a user without properties has none to load
  if (!keepOpen) Close();
  return true;
}

bool CUserRecord::GetBySecondaryKey(const CUserRecord& key, bool keepOpen, bool mustHaveRows) {
  std::string sql = "select * from users where " + Fold(DatabaseType(), "EMAIL_ADDR", false) + " = ?";
  return Open(sql, {Value::Text(AsciiLower(key.m_EmailAddr))}, keepOpen, mustHaveRows);
}

bool CUserRecord::FieldsMatch(const CUserRecord& other) const {
  return EqualsNoCase(m_EmailAddr, other.m_EmailAddr);
}

void CUserRecord::GetNewId() { PrepareNewId(&m_UserId, "users", "user_id"); }

bool CUserRecord::Get(int32_t userId) {
  CUserRecord key(m_pDatabase);
  key.m_UserId = userId;
  return GetByPrimaryKey(key, false, true);
}

bool CUserRecord::Get(const char* email) {
  CUserRecord key(m_pDatabase);
  key.m_EmailAddr = email != nullptr ? email : "";
  if (!GetBySecondaryKey(key, false, true)) return false;
  (void)LoadProperties();  // a user without properties has none to load
  return true;
}

bool CUserRecord::Find(const std::string& email, bool* found) {
  CUserRecord key(m_pDatabase);
  key.m_EmailAddr = email;
  return GetBySecondaryKey(key, true, false) && FoundWithProperties(found);
}

bool CUserRecord::Find(int32_t userId, bool* found) {
  return Open("select * from users where user_id = ?", {Value::Long(userId)}, true, false) &&
         FoundWithProperties(found);
}

bool CUserRecord::FoundWithProperties(bool* found) {
  *found = !IsEOF();
  Close();
  m_Properties.clear();
  return !*found || LoadProperties();
}

bool CUserRecord::Add() {
  if (m_pDatabase == nullptr) return false;
  CDbTransaction transaction(m_pDatabase, "users");
  if (!transaction.IsActive() || !CDatabaseRecord::Add() || !SaveProperties()) return false;
  return transaction.Commit();
}

bool CUserRecord::Update() {
  if (m_pDatabase == nullptr) return false;
  CDbTransaction transaction(m_pDatabase, "users");
  if (!transaction.IsActive() || !CDatabaseRecord::Update() || !SaveProperties()) return false;
  return transaction.Commit();
}

bool CUserRecord::Delete() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db, "users");
  if (!transaction.IsActive()) return false;
  bool ok = true;
  for (const char* sql : {"delete from users where user_id = ?", "delete from subscrib where user_id = ?",
                          "delete from alias where user_id = ?", "delete from userprop where user_id = ?"})
    if (!db->ExecuteSQL(sql, {Value::Long(m_UserId)})) ok = false;
  // On SQLite and PostgreSQL a failure rolls all four back: no membership, alias or password
  // outlives its user.
  return ok && transaction.Commit();
}

void CUserRecord::SetField(const std::string& name, const std::string& value) {
  m_Properties[AsciiLower(TrimBlanks(name))] = TrimBlanks(value);
}

std::string CUserRecord::GetField(const std::string& name) const {
  auto it = m_Properties.find(AsciiLower(TrimBlanks(name)));
  return it != m_Properties.end() ? it->second : std::string();
}

bool CUserRecord::FindUserId(CDatabaseManager* db, const char* email, int32_t& id) {
  if (db == nullptr || email == nullptr) return false;
  CLongColumnRecord record(db, "USER_ID");
  std::string sql =
      "select USER_ID from users where " + Fold(db->GetDatabaseType(), "EMAIL_ADDR", false) + " = ?";
  if (!record.Open(sql, {Value::Text(AsciiLower(email))}, false, true)) return false;
  id = record.m_value;
  return true;
}

bool CUserRecord::LoadProperties() {
  m_Properties.clear();
  CUserPropertyRecord row(m_pDatabase);
  if (!row.Open("select * from userprop where user_id = ?", {Value::Long(m_UserId)}, true, false)) return false;
  for (; !row.IsEOF(); row.MoveNext()) SetField(row.m_PropName, row.m_Value);
  return true;
}

// Every property of the map is written; rows of properties no longer in the map stay.
bool CUserRecord::SaveProperties() {
  bool ok = true;
  for (const auto& [name, value] : m_Properties)
    if (!CUserPropertyRecord::Store(m_pDatabase, m_UserId, name, value)) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// CUserPropertyRecord

void CUserPropertyRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "USER_ID", m_UserId, kFieldKey);
  RFX_Text(fx, "PROP_NAME", m_PropName, kText, kFieldKey);
  RFX_Text(fx, "VALUE", m_Value, kText);
}

bool CUserPropertyRecord::GetByPrimaryKey(const CUserPropertyRecord& key, bool keepOpen, bool mustHaveRows) {
  return Open("select * from userprop where user_id = ? and PROP_NAME = ?",
              {Value::Long(key.m_UserId), Value::Text(key.m_PropName)}, keepOpen, mustHaveRows);
}

bool CUserPropertyRecord::Get(int32_t userId, const char* name) {
  CUserPropertyRecord key(m_pDatabase);
  key.m_UserId = userId;
  key.m_PropName = name != nullptr ? name : "";
  return GetByPrimaryKey(key, false, true);
}

bool CUserPropertyRecord::Store(CDatabaseManager* db, int32_t userId, const std::string& name,
                                const std::string& value) {
  if (db == nullptr) return false;
  CDbTransaction transaction(db, "userprop");
  if (!transaction.IsActive()) return false;
  CUserPropertyRecord row(db);
  CUserPropertyRecord key(db);
  key.m_UserId = userId;
  key.m_PropName = name;
  if (!row.GetByPrimaryKey(key, true, false)) return false;
  if (!row.IsEOF()) {
    if (!row.BeginEdit()) return false;
    row.m_Value = value;
    if (!row.EndEdit()) return false;
  } else {
    if (!row.BeginAdd()) return false;
    row.m_UserId = userId;
    row.m_PropName = name;
    row.m_Value = value;
    if (!row.EndAdd()) return false;
  }
  return transaction.Commit();
}
