/*
 * Reads and writes the rows of the list, area, request file and alias tables. Each record ties its
 * fields to columns in DoFieldExchange and finds rows through Open with bound values; name lookups
 * fold the column and the value to the same case. Adding a list first stores an area, whose id
 * then keys the list row and its three texts. CListRecord adds and updates through a cursor: open,
 * begin, copy the object over the row, end. Work on several rows sits inside a CDbTransaction and
 * is kept by reaching Commit.
 */
#include "datastore/listrecords.h"

#include "datastore/message.h"
#include "datastore/schema.h"
#include "datastore/settings.h"
#include "platform/base/ascii.h"

using merrowtide::odbc::Params;
using merrowtide::odbc::Value;
using merrowtide::schema::Fold;
using merrowtide::base::AsciiLower;
using merrowtide::base::AsciiUpper;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;

namespace {

// Width of the text columns.
constexpr size_t kText = 80;

// Runs statements of one operation in turn, each attempted; true only when all succeed.
bool RunEach(CDatabaseManager* db, const std::vector<std::string>& statements, int32_t id) {
  bool ok = true;
  // The same id is bound to each statement, so a statement passed here needs exactly one
  // placeholder. If the second of three fails, the third still runs and the result stays false.
  for (const std::string& sql : statements)
    if (!db->ExecuteSQL(sql.c_str(), {Value::Long(id)})) ok = false;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CListRecord

CListRecord::CListRecord(CDatabaseManager* db)
    : CDatabaseRecord(db), m_DigestSent(CTime::GetCurrentTime()), m_ProbeSent(m_DigestSent) {}

// Exchanged in the order of the table, which puts SUB_POST before NON_POST.
void CListRecord::DoFieldExchange(CFieldExchange* fx) {
  // The area id is a key but is not generated here: it has to come from the list's area before the
  // row is written. The 29 exchanges match the count that GetFields returns, so a new column means
  // changing both.
  RFX_Long(fx, "AREA_ID", m_AreaId, kFieldKey);
  RFX_Text(fx, "NAME", m_Name, kText);
  RFX_Text(fx, "POPNAME", m_PopName, kText);
  RFX_Text(fx, "PASSWORD", m_Password, kText);
  RFX_Text(fx, "ADMIN_ID", m_AdminId, kText);
  RFX_Text(fx, "MODERATOR", m_Moderator, kText);
  RFX_Text(fx, "LIST_TYPE", m_ListType, 1);
  RFX_Bool(fx, "DIGEST_OK", m_DigestOk);
  RFX_Bool(fx, "SUBS_OK", m_SubsOk);
  RFX_Long(fx, "D_THRESH", m_DThresh);
  RFX_Text(fx, "ERRORS_TO", m_ErrorsTo, kText);
  RFX_Bool(fx, "SUB_POST", m_SubPost);
  RFX_Bool(fx, "NON_POST", m_NonPost);
  RFX_Long(fx, "WEL_ID", m_WelId);
  RFX_Long(fx, "HEAD_ID", m_HeadId);
  RFX_Long(fx, "FOOT_ID", m_FootId);
  RFX_Long(fx, "LHMP", m_Lhmp);
  RFX_Long(fx, "DHMP", m_Dhmp);
  RFX_Long(fx, "P_THRESH", m_PThresh);
  RFX_Bool(fx, "LISTSUB_OK", m_ListSubOk);
  RFX_Bool(fx, "SIZELIMIT", m_SizeLimit);
  RFX_Long(fx, "UPPERLIMIT", m_UpperLimit);
  RFX_Text(fx, "DIGESTTYPE", m_DigestType, 1);
  RFX_Long(fx, "DIGEST_VOL", m_DigestVol);
  RFX_Date(fx, "DIGESTSENT", m_DigestSent);
  RFX_Bool(fx, "CONFIRMSUB", m_ConfirmSub);
  RFX_Bool(fx, "PROBING", m_Probing);
  RFX_Long(fx, "PROBE_FREQ", m_ProbeFreq);
  RFX_Date(fx, "PROBE_SENT", m_ProbeSent);
}

// With keepOpen the cursor stays on the row, which Update needs in order to edit it.
bool CListRecord::GetByPrimaryKey(const CListRecord& key, bool keepOpen, bool mustHaveRows) {
  return Open("select * from listname where area_id = ?", {Value::Long(key.m_AreaId)}, keepOpen, mustHaveRows);
}

bool CListRecord::Get(int32_t areaId) {
  // A separate key record carries the id, so this object's own m_AreaId is left alone until a row
  // is read.
  CListRecord key(m_pDatabase);
  key.m_AreaId = areaId;
  return GetByPrimaryKey(key, false, true);
}

bool CListRecord::Get(const char* name) {
  // Column and value are both folded to upper case, so "News" finds a list stored as "news" or
  // "NEWS". Null searches for the empty name.
  std::string sql = "select * from listname where " + Fold(DatabaseType(), "NAME", true) + " = ?";
  return Open(sql, {Value::Text(AsciiUpper(name != nullptr ? name : ""))}, false, true);
}

// Lists match by name alone; a differing area id does not matter.
bool CListRecord::FieldsMatch(const CListRecord& other) const { return EqualsNoCase(m_Name, other.m_Name); }

// Works from the area outwards: the area gives the id, the id goes into the list row and the
// texts, and the text ids go into the row before it is written. Ids land in the object along the
// way, so rely on them only after a true result.
bool CListRecord::Add() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  // One transaction: a list whose texts or row cannot be written leaves no area behind that
  // would block its name.
  CDbTransaction transaction(db, "listname");
  if (!transaction.IsActive()) return false;

  // CAreaRecord::Add stores the name trimmed and in upper case, while the list row keeps m_Name as
  // given. An existing area of that name ends the operation here.
  CAreaRecord area(db);
  area.m_Descr = m_Name;
  if (!area.Add()) return false;
  m_AreaId = area.m_AreaId;

  CListRecord row(db);
  std::string sql = "select * from listname where " + Fold(DatabaseType(), "NAME", true) + " = ?";
  // This cursor serves the insert and doubles as the duplicate check: an empty result is the good
  // case and must not count as an error, while a row found means the name is in use.
  if (!row.Open(sql, {Value::Text(AsciiUpper(m_Name))}, true, false) || !row.IsEOF()) return false;
  if (!row.BeginAdd()) return false;
  // Takes over the settings and the new area id. The text ids are not known yet and follow in the
  // loop.
  row = *this;

  CMessageRecord text(db);
  text.m_AreaId = m_AreaId;
  // Both sets of ids are needed because row was copied from the object before the texts existed.
  // The three arrays run in step: welcome, header, footer. With text ids 11, 12 and 13, object and
  // row both end up with 11 in m_WelId and 13 in m_FootId.
  int32_t* ids[] = {&m_WelId, &m_HeadId, &m_FootId};
  int32_t* rowIds[] = {&row.m_WelId, &row.m_HeadId, &row.m_FootId};
  std::string bodies[] = {GetDefaultWelcome(), GetDefaultHeader(), GetDefaultFooter()};
  for (int i = 0; i < 3; ++i) {
    text.Empty();
    text.m_Message.body = bodies[i];
    NormalizeLineEnds(text.m_Message.body);
    if (!text.Add()) return false;
    *ids[i] = *rowIds[i] = text.m_MessageId;
  }
  // The new list starts with its own texts already sent.
  row.m_Lhmp = row.m_Dhmp = row.m_FootId;
  // The row is written last, when it holds the finished text ids.
  if (!row.EndAdd() || !transaction.Commit()) return false;

  // Reached only after the commit, so a failed add does not reset the statistics kept under that
  // name.
  CListSettings settings;
  settings.ResetStatistics(AsciiUpper(m_Name).c_str());
  return true;
}

bool CListRecord::Update() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db, "listname");
  if (!transaction.IsActive()) return false;
  CListRecord row(db);
  // Looked up first because the next read reuses row and replaces what this one found; only the
  // answer is kept.
  bool nameTaken = row.Get(m_Name.c_str());
  if (!row.GetByPrimaryKey(*this, true, true)) return false;
  // A hit on the name is fine when it is the list itself. Changing "News" to "NEWS" passes, while
  // changing "News" to "Chat" fails if a list "chat" exists.
  if (!EqualsNoCase(row.m_Name, m_Name) && nameTaken) return false;
  if (!row.BeginEdit()) return false;
  // Replaces all columns of the fetched row, so the object should be fully loaded before Update is
  // called.
  row = *this;
  if (!row.EndEdit()) return false;
  return transaction.Commit();
}

bool CListRecord::Delete() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db);
  if (!transaction.IsActive()) return false;
  // A failure here does not skip the area delete below; the commit is decided once all four
  // statements have been tried.
  bool ok = RunEach(db,
                    {"delete from listname where area_id = ?", "delete from subscrib where area_id = ?",
                     "delete from messages where area_id = ?"},
                    m_AreaId);
  long areas = 0;
  // Run apart from the others because the number of removed rows is needed for the result.
  if (!db->Execute("delete from areas where area_id = ?", {Value::Long(m_AreaId)}, true, &areas)) ok = false;
  // On SQLite and PostgreSQL a failed statement rolls the whole delete back. A list whose area
  // row was already gone is still removed, and reported.
  if (!ok || !transaction.Commit()) return false;
  // The deletes are already committed here; false says only that there was no area row to remove.
  return areas > 0;
}

// ---------------------------------------------------------------------------------------------
// CAreaRecord

CAreaRecord::CAreaRecord(CDatabaseManager* db) : CDatabaseRecord(db) {}

void CAreaRecord::DoFieldExchange(CFieldExchange* fx) {
  // The key is marked as generated, so callers read m_AreaId after Add, as CListRecord::Add does.
  RFX_Long(fx, "area_id", m_AreaId, kFieldKey | kFieldGenerated);
  RFX_Text(fx, "descr", m_Descr, kText);
}

bool CAreaRecord::GetByPrimaryKey(const CAreaRecord& key, bool keepOpen, bool mustHaveRows) {
  return Open("select * from areas where area_id = ?", {Value::Long(key.m_AreaId)}, keepOpen, mustHaveRows);
}

bool CAreaRecord::GetBySecondaryKey(const CAreaRecord& key, bool keepOpen, bool mustHaveRows) {
  // Folding the column as well finds a description that was stored in mixed case.
  std::string sql = "select * from areas where " + Fold(DatabaseType(), "descr", true) + " = ?";
  return Open(sql, {Value::Text(AsciiUpper(key.m_Descr))}, keepOpen, mustHaveRows);
}

bool CAreaRecord::FieldsMatch(const CAreaRecord& other) const { return EqualsNoCase(m_Descr, other.m_Descr); }

void CAreaRecord::GetNewId() { PrepareNewId(&m_AreaId, "areas", "area_id"); }

bool CAreaRecord::Get(const char* descr) {
  CAreaRecord key(m_pDatabase);
  key.m_Descr = descr != nullptr ? descr : "";
  return GetBySecondaryKey(key, false, true);
}

bool CAreaRecord::Get(int32_t areaId) {
  CAreaRecord key(m_pDatabase);
  key.m_AreaId = areaId;
  return GetByPrimaryKey(key, false, true);
}

bool CAreaRecord::Add() {
  // Changes the object too: after adding " News " its m_Descr is "NEWS".
  m_Descr = AsciiUpper(TrimBlanks(m_Descr));
  return CDatabaseRecord::Add();
}

bool CAreaRecord::Delete() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db);
  // The area row goes first, and if that fails the other tables are not touched.
  // CListRecord::Delete works the other way round and takes the area last.
  if (!transaction.IsActive() || !CDatabaseRecord::Delete()) return false;
  if (!RunEach(db,
               {"delete from listname where area_id = ?", "delete from subscrib where area_id = ?",
                "delete from messages where area_id = ?"},
               m_AreaId))
    return false;
  return transaction.Commit();
}

// ---------------------------------------------------------------------------------------------
// CListFileRecord

CListFileRecord::CListFileRecord(CDatabaseManager* db) : CDatabaseRecord(db) {}

void CListFileRecord::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "FILE_ID", m_FileId, kFieldKey | kFieldGenerated);
  // Area and message id together lead to the stored text; Delete uses both to remove it.
  RFX_Long(fx, "AREA_ID", m_AreaId);
  RFX_Long(fx, "MESSAGE_ID", m_MessageId);
  RFX_Text(fx, "DESCR", m_Descr, kText);
}

bool CListFileRecord::GetByPrimaryKey(const CListFileRecord& key, bool keepOpen, bool mustHaveRows) {
  return Open("select * from listfile where file_id = ?", {Value::Long(key.m_FileId)}, keepOpen, mustHaveRows);
}

bool CListFileRecord::GetBySecondaryKey(const CListFileRecord& key, bool keepOpen, bool mustHaveRows) {
  std::string sql = "select * from listfile where " + Fold(DatabaseType(), "DESCR", true) + " = ?";
  return Open(sql, {Value::Text(AsciiUpper(key.m_Descr))}, keepOpen, mustHaveRows);
}

bool CListFileRecord::FieldsMatch(const CListFileRecord& other) const {
  return EqualsNoCase(m_Descr, other.m_Descr);
}

void CListFileRecord::GetNewId() { PrepareNewId(&m_FileId, "listfile", "file_id"); }

bool CListFileRecord::Get(const char* descr) {
  CListFileRecord key(m_pDatabase);
  key.m_Descr = descr != nullptr ? descr : "";
  return GetBySecondaryKey(key, false, true);
}

bool CListFileRecord::Get(const char* descr, CMessageRecord& text) {
  // The file row comes first because its m_MessageId leads to the text. False can therefore mean a
  // missing file or a missing text.
  if (!Get(descr)) return false;
  // A text record that already has a database keeps it.
  if (text.GetDatabase() == nullptr) text.SetDatabase(m_pDatabase);
  return text.Get(1, m_MessageId);
}

bool CListFileRecord::Get(int32_t fileId) {
  CListFileRecord key(m_pDatabase);
  key.m_FileId = fileId;
  return GetByPrimaryKey(key, false, true);
}

// The text is found through this object's m_AreaId and m_MessageId, so load the record before
// deleting it; a fresh one has message id 0.
bool CListFileRecord::Delete() {
  CDatabaseManager* db = m_pDatabase;
  if (db == nullptr) return false;
  CDbTransaction transaction(db);
  if (!transaction.IsActive() || !CDatabaseRecord::Delete()) return false;
  // The historical dialects name the table twice; SQLite and PostgreSQL do not take that form.
  const char* sql = merrowtide::schema::IsTransactional(DatabaseType())
                        ? "delete from messages where area_id = ? and message_id = ?"
                        : "delete messages from messages where area_id = ? and message_id = ?";
  if (!db->ExecuteSQL(sql, {Value::Long(m_AreaId), Value::Long(m_MessageId)})) return false;
  return transaction.Commit();
}

// ---------------------------------------------------------------------------------------------
// CAliasRecord

CAliasRecord::CAliasRecord(CDatabaseManager* db) : CDatabaseRecord(db) {}

void CAliasRecord::DoFieldExchange(CFieldExchange* fx) {
  // The alias name itself is the key, so there is no generated id and GetNewId has nothing to do.
  RFX_Text(fx, "ALIAS_NAME", m_AliasName, kText, kFieldKey);
  RFX_Long(fx, "USER_ID", m_UserId);
}

bool CAliasRecord::FieldsMatch(const CAliasRecord& other) const {
  return EqualsNoCase(m_AliasName, other.m_AliasName);
}

bool CAliasRecord::GetByPrimaryKey(const CAliasRecord& key, bool keepOpen, bool mustHaveRows) {
  // Aliases fold to lower case where lists, areas and files fold to upper. The flag given to Fold
  // and the function applied to the value have to change together.
  std::string sql = "select * from alias where " + Fold(DatabaseType(), "ALIAS_NAME", false) + " = ?";
  return Open(sql, {Value::Text(AsciiLower(key.m_AliasName))}, keepOpen, mustHaveRows);
}

bool CAliasRecord::Get(const char* alias, bool keepOpen) {
  CAliasRecord key(m_pDatabase);
  key.m_AliasName = alias != nullptr ? alias : "";
  return GetByPrimaryKey(key, keepOpen, true);
}
