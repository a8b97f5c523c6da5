/*
 * Opens the mailing list database and offers shortcuts on it: turning names into ids and back,
 * changing subscriptions, fetching message ids, and creating, reindexing or dropping tables. Most
 * lookups run through one-column records and share LookupId, TextColumn and IdColumn. Additions
 * fill a record object and leave the checks to its Add. Where databases differ, the code asks for
 * the database type and picks folding, statements or a LIMIT clause by it. The tables have to
 * exist before the other calls can work, and CreateAllTables also adds the area that request files
 * use.
 */
#include "datastore/merrowtidedb.h"

#include <algorithm>

#include "datastore/schema.h"
#include "datastore/settings.h"
#include "platform/base/ascii.h"

using merrowtide::odbc::Params;
using merrowtide::odbc::Value;
using merrowtide::schema::Fold;
using merrowtide::schema::Table;
using merrowtide::base::AsciiLower;
using merrowtide::base::AsciiUpper;

CMerrowtideDatabaseManager::CMerrowtideDatabaseManager(bool bOpen) {
  // Two nulls make Open use the stored user name and password.
  if (bOpen) (void)Open(nullptr, nullptr);  // the caller asks IsOpen()
}

bool CMerrowtideDatabaseManager::Open(const char* uid, const char* pwd) {
  // Declared outside the branch because uid and pwd may point into these strings until the base
  // class call returns.
  std::string user, password;
  // The settings are used only when both arguments are null. If just one is null, both go on to
  // the base class as they are.
  if (uid == nullptr && pwd == nullptr) {
    CListSettings settings;
    user = settings.GetDBUserName();
    password = settings.GetDBPassword();
    uid = user.c_str();
    pwd = password.c_str();
  }
  return CDatabaseManager::Open(MERROWTIDE_DSN, uid, pwd, MERROWTIDE_DSN, true);
}

// Uses the same source name and stored credentials as Open without arguments, but only builds the
// string and does not connect.
std::string CMerrowtideDatabaseManager::SettingsConnectString() {
  CListSettings settings;
  return DataSourceConnectString(MERROWTIDE_DSN, settings.GetDBUserName().c_str(),
                                 settings.GetDBPassword().c_str(), MERROWTIDE_DSN);
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool CMerrowtideDatabaseManager::LookupId(int32_t& id, const std::string& sql, const char* column,
                                          const std::string& value) {
  // The column name must be the one selected in sql, and value must already be folded the way the
  // query folds its column. The callers below take care of both.
  CLongColumnRecord record(this, column);
  if (!record.Open(sql, {Value::Text(value)}, false, true)) {
    // A failed lookup overwrites the caller's id with -1, so an older id cannot be mistaken for a
    // result.
    id = -1;
    return false;
  }
  id = record.m_value;
  return true;
}

bool CMerrowtideDatabaseManager::GetUserId(int32_t& id, const char* email) {
  return CUserRecord::FindUserId(this, email, id);
}

// The name is folded to upper case on both sides, so "news" and "News" give the same id. The file
// and area lookups below work the same way.
bool CMerrowtideDatabaseManager::GetListAreaId(int32_t& id, const std::string& name) {
  return LookupId(id, "select AREA_ID from listname where " + Fold(GetDatabaseType(), "NAME", true) + " = ?",
                  "AREA_ID", AsciiUpper(name));
}

bool CMerrowtideDatabaseManager::GetListFileId(int32_t& id, const std::string& descr) {
  return LookupId(id, "select FILE_ID from listfile where " + Fold(GetDatabaseType(), "DESCR", true) + " = ?",
                  "FILE_ID", AsciiUpper(descr));
}

bool CMerrowtideDatabaseManager::GetAreaId(int32_t& id, const std::string& descr) {
  return LookupId(id, "select area_id from areas where " + Fold(GetDatabaseType(), "descr", true) + " = ?",
                  "area_id", AsciiUpper(descr));
}

bool CMerrowtideDatabaseManager::GetEmailAddressFromUserId(std::string& email, int32_t userId) {
  CTextColumnRecord record(this, "email_addr");
  if (!record.Open("select email_addr from users where user_id = ?", {Value::Long(userId)}, false, true)) {
    // Cleared so that a caller reusing the string does not keep the address of an earlier user.
    email.clear();
    return false;
  }
  email = record.m_value;
  return true;
}

bool CMerrowtideDatabaseManager::GetListNameFromListId(std::string& name, int32_t areaId) {
  CTextColumnRecord record(this, "name");
  if (!record.Open("select name from listname where area_id = ?", {Value::Long(areaId)}, false, true)) {
    name.clear();
    return false;
  }
  name = record.m_value;
  return true;
}

bool CMerrowtideDatabaseManager::TextColumn(std::vector<std::string>& out, const std::string& sql,
                                            const char* column, const Params& params) {
  // Emptied before the query, so after a failure the caller holds an empty list and not old
  // entries.
  out.clear();
  CTextColumnRecord record(this, column);
  // The cursor has to stay open here because the loop steps through the rows with MoveNext.
  if (!record.Open(sql, params, true, true)) return false;
  for (; !record.IsEOF(); record.MoveNext()) out.push_back(record.m_value);
  // No rows and a failed query both give false; callers cannot tell them apart.
  return !out.empty();
}

bool CMerrowtideDatabaseManager::IdColumn(std::vector<int32_t>& out, const std::string& sql,
                                          const Params& params) {
  out.clear();
  // The column is fixed, so sql has to select message_id. The ids keep the order of the query,
  // which the callers rely on.
  CLongColumnRecord record(this, "message_id");
  if (!record.Open(sql, params, true, true)) return false;
  for (; !record.IsEOF(); record.MoveNext()) out.push_back(record.m_value);
  return true;
}

bool CMerrowtideDatabaseManager::GetListMembers(std::vector<std::string>& out, int32_t areaId) {
  // The inner join leaves out a subscription whose user row does not exist, so the result can be
  // shorter than the number of rows in subscrib.
  return TextColumn(out,
                    "SELECT users.EMAIL_ADDR FROM subscrib INNER JOIN users ON subscrib.USER_ID = "
                    "users.USER_ID WHERE (((subscrib.AREA_ID)=?))",
                    "EMAIL_ADDR", {Value::Long(areaId)});
}

bool CMerrowtideDatabaseManager::GetUserEmailAddresses(std::vector<std::string>& out) {
  return TextColumn(out, "select email_addr from users", "email_addr");
}

bool CMerrowtideDatabaseManager::GetListNames(std::vector<std::string>& out) {
  return TextColumn(out, "select name from listname", "name");
}

bool CMerrowtideDatabaseManager::GetListFileNames(std::vector<std::string>& out) {
  return TextColumn(out, "select descr from listfile", "descr");
}

bool CMerrowtideDatabaseManager::IsSubscribed(const std::string& email, const std::string& list) {
  // Addresses compare equal folded either way; folding to lower case lets the address index serve.
  std::string sql =
      "select users.user_id from listname, subscrib, users where listname.area_id = subscrib.area_id and "
      "subscrib.user_id = users.user_id and " +
      Fold(GetDatabaseType(), "users.email_addr", false) + " = ? and " +
      Fold(GetDatabaseType(), "listname.name", true) + " = ?";
  // Only the existence of a row matters; the selected user id is not used. An unknown address, an
  // unknown list and a missing subscription all give false.
  CLongColumnRecord record(this, "user_id");
  return record.Open(sql, {Value::Text(AsciiLower(email)), Value::Text(AsciiUpper(list))}, false, true);
}

// ---------------------------------------------------------------------------------------------
// Shortcuts

bool CMerrowtideDatabaseManager::AddSubscriber(const char* email, const char* list) {
  int32_t userId = 0, areaId = 0;
  // Both names must resolve to ids before anything is written. A null list is looked up as the
  // empty name.
  if (!GetUserId(userId, email) || !GetListAreaId(areaId, list != nullptr ? list : "")) return false;
  CSubscriberRecord record(this);
  record.m_AreaId = areaId;
  record.m_UserId = userId;
  return record.Add();
}

bool CMerrowtideDatabaseManager::RemoveSubscriber(const char* email, const char* list) {
  CSubscriberRecord record(this);
  if (!record.Get(email, list)) return false;
  // The lock is taken after the lookup and covers only the delete. If it cannot be had, nothing is
  // removed and the result is false.
  CLockGuard guard(DatabaseLock());
  return guard.IsLocked() && record.Delete();
}

bool CMerrowtideDatabaseManager::IncrementSubscriberTotal(const char* email, const char* list) {
  // Read, count and rewrite in one transaction, so a change made meanwhile by another process
  // is neither lost nor counted twice.
  CDbTransaction transaction(this, "subscrib");
  // Without an active transaction the count is not touched at all.
  if (!transaction.IsActive()) return false;
  CSubscriberRecord record(this);
  if (!record.Get(email, list)) return false;
  record.m_TotPost += 1;
  // A second record reads the same row again by key and keeps its cursor open for the edit. It
  // then takes over the raised values: a stored total of 7 is read into record, becomes 8 there
  // and is written back through row.
  CSubscriberRecord row(this);
  if (!row.GetByPrimaryKey(record, true, true) || !row.BeginEdit()) return false;
  row = record;
  if (!row.EndEdit()) return false;
  return transaction.Commit();
}

bool CMerrowtideDatabaseManager::AnySubscribers(const char* list) {
  int32_t areaId = 0;
  // An unknown list gives false just like a list without members.
  if (!GetListAreaId(areaId, list != nullptr ? list : "")) return false;
  CSubscriberRecord record(this);
  return record.Open("select * from subscrib where area_id = ?", {Value::Long(areaId)}, false, true);
}

bool CMerrowtideDatabaseManager::SetUserProperty(int32_t userId, const char* name, const char* value) {
  return CUserPropertyRecord::Store(this, userId, name != nullptr ? name : "", value != nullptr ? value : "");
}

bool CMerrowtideDatabaseManager::AddList(const char* name) {
  // Settings other than the name keep the defaults of CListRecord, such as a D_THRESH of 15. Its
  // Add also makes the area and the three texts.
  CListRecord record(this);
  record.m_Name = name != nullptr ? name : "";
  return record.Add();
}

bool CMerrowtideDatabaseManager::AddUser(const char* email) {
  CUserRecord record(this);
  record.m_EmailAddr = email != nullptr ? email : "";
  return record.Add();
}

bool CMerrowtideDatabaseManager::AddListFile(int32_t messageId, const char* descr) {
  CListFileRecord record(this);
  // CListFileRecord reads the text of a file from area 1, so messageId should name a message
  // stored in that area. This is not checked here.
  record.m_AreaId = 1;
  record.m_MessageId = messageId;
  record.m_Descr = descr != nullptr ? descr : "";
  return record.Add();
}

bool CMerrowtideDatabaseManager::AddArea(const char* descr) {
  CAreaRecord record(this);
  record.m_Descr = descr != nullptr ? descr : "";
  return record.Add();
}

// ---------------------------------------------------------------------------------------------
// Message ids

bool CMerrowtideDatabaseManager::GetMessageIDs(std::vector<int32_t>& ids, int32_t areaId, int32_t fromId,
                                               int max) {
  // The lower bound is inclusive, so to continue after a message pass its id plus one. The
  // ascending order makes the cut to max keep the lowest ids.
  std::string sql = "select message_id from messages where AREA_ID = ? AND MESSAGE_ID >= ? order by message_id";
  Params params = {Value::Long(areaId), Value::Long(fromId)};
  if (merrowtide::schema::IsTransactional(GetDatabaseType())) {
    // Only the ids wanted are read; one row is still needed to tell whether there is any.
    sql += " LIMIT ?";
    // A max of 0 or less still asks for one row, because the result tells whether there are
    // matching messages even when no ids are wanted.
    params.push_back(Value::Long(std::max(max, 1)));
  }
  if (!IdColumn(ids, sql, params)) return false;
  // Taken before the list is cut, since a max of 0 empties it. With ids 5, 8 and 9, fromId 6 and
  // max 1, the caller gets 8 and true; with max 0 it gets an empty list and true.
  bool any = !ids.empty();
  if (max < 1)
    ids.clear();
  else if (ids.size() > static_cast<size_t>(max))
    ids.resize(static_cast<size_t>(max));
  return any;
}

bool CMerrowtideDatabaseManager::GetMessageIDsBeforeDate(std::vector<int32_t>& ids, const CTime& before,
                                                         int32_t areaId) {
  // The time of day is dropped and the comparison is strict, so messages of the given day itself
  // are left out. A value of 15:30 selects what came before 00:00 of that day.
  CTime midnight(before.GetYear(), before.GetMonth(), before.GetDay(), 0, 0, 0);
  if (!IdColumn(ids, "select message_id from messages where TIME < ? and AREA_ID = ? order by message_id",
                {Value::Time(midnight), Value::Long(areaId)}))
    return false;
  return !ids.empty();
}

bool CMerrowtideDatabaseManager::GetLastMessageIDs(std::vector<int32_t>& ids, int32_t areaId, int count) {
  std::vector<int32_t> rows;
  // Databases that take the LIMIT form return only the newest rows, highest id first. The others
  // return the whole area in ascending order, which is turned round below.
  bool newestFirst = merrowtide::schema::IsTransactional(GetDatabaseType());
  bool ok = newestFirst
                ? IdColumn(rows, "select message_id from messages where AREA_ID = ? ORDER BY message_id DESC LIMIT ?",
                           {Value::Long(areaId), Value::Long(std::max(count, 1))})
                : IdColumn(rows, "select message_id from messages where AREA_ID = ? ORDER BY message_id",
                           {Value::Long(areaId)});
  ids.clear();
  if (!ok || rows.empty()) return false;
  if (!newestFirst) std::reverse(rows.begin(), rows.end());
  // From here rows is newest first in both cases. With ids 3, 5, 8 and 9 and a count of 2, this
  // takes 9 and 8, and the last reversal hands them out as 8 and 9. A count of 0 or less gives an
  // empty list but still true when the area has messages.
  for (size_t i = 0; i < rows.size() && static_cast<int>(i) < count; ++i) ids.push_back(rows[i]);
  std::reverse(ids.begin(), ids.end());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Schema

bool CMerrowtideDatabaseManager::Create(int table) {
  std::vector<std::string> statements =
      merrowtide::schema::CreateStatements(GetDatabaseType(), static_cast<Table>(table));
  // No statements means there is nothing to create for this table number, which counts as failure.
  if (statements.empty()) return false;
  // A table and its indexes come together or not at all.
  CDbTransaction transaction(this);
  if (!transaction.IsActive()) return false;
  for (const std::string& sql : statements)
    if (!ExecuteSQL(sql.c_str())) return false;
  return transaction.Commit();
}

// Runs without a transaction of its own and goes on after a failure, so some indexes may be
// rebuilt even when the result is false. An empty list of statements gives true, unlike in Create.
bool CMerrowtideDatabaseManager::ReIndex(int table) {
  bool ok = true;
  for (const std::string& sql : merrowtide::schema::ReIndexStatements(GetDatabaseType(), static_cast<Table>(table)))
    if (!ExecuteSQL(sql.c_str())) ok = false;
  return ok;
}

// Each of these runs its own transaction through Create, so one table failing does not undo
// another.
bool CMerrowtideDatabaseManager::CreateListNamesTable() { return Create(static_cast<int>(Table::ListName)); }
bool CMerrowtideDatabaseManager::CreateMessagesTable() { return Create(static_cast<int>(Table::Messages)); }
bool CMerrowtideDatabaseManager::CreateSubscribersTable() { return Create(static_cast<int>(Table::Subscrib)); }
bool CMerrowtideDatabaseManager::CreateListFileTable() { return Create(static_cast<int>(Table::ListFile)); }
bool CMerrowtideDatabaseManager::CreateAreasTable() { return Create(static_cast<int>(Table::Areas)); }
bool CMerrowtideDatabaseManager::CreateUserPropertiesTable() { return Create(static_cast<int>(Table::UserProp)); }
bool CMerrowtideDatabaseManager::CreateUsersTable() { return Create(static_cast<int>(Table::Users)); }
bool CMerrowtideDatabaseManager::CreateAliasTable() { return Create(static_cast<int>(Table::Alias)); }

bool CMerrowtideDatabaseManager::CreateAllTables() {
  bool ok = true;
  // The call stands before "&& ok" on purpose: the other way round, the first failure would skip
  // the tables that follow.
  ok = CreateListFileTable() && ok;
  ok = CreateUsersTable() && ok;
  ok = CreateUserPropertiesTable() && ok;
  ok = CreateSubscribersTable() && ok;
  ok = CreateListNamesTable() && ok;
  ok = CreateMessagesTable() && ok;
  ok = CreateAliasTable() && ok;
  // Areas come last because the row added next needs this table; without it there is nothing to
  // add to.
  if (!CreateAreasTable()) return false;
  // AddListFile relies on area 1, so this has to be the first area added to the new table. It is
  // stored as "REQUEST FILES", since CAreaRecord::Add folds the description.
  return AddArea("Request Files") && ok;
}

bool CMerrowtideDatabaseManager::DropAllTables() {
  bool ok = true;
  // Each drop is tried on its own, so a table that is missing makes the result false but does not
  // keep the others from being dropped.
  for (const char* table : {"users", "messages", "subscrib", "userprop", "areas", "listname", "listfile", "alias"})
    if (!ExecuteSQL((std::string("drop table ") + table).c_str())) ok = false;
  return ok;
}

// These pass only the table to ReIndex, which picks the statements for the current database type.
bool CMerrowtideDatabaseManager::ReIndexUsersTable() { return ReIndex(static_cast<int>(Table::Users)); }
bool CMerrowtideDatabaseManager::ReIndexListNamesTable() { return ReIndex(static_cast<int>(Table::ListName)); }
bool CMerrowtideDatabaseManager::ReIndexAreasTable() { return ReIndex(static_cast<int>(Table::Areas)); }
bool CMerrowtideDatabaseManager::ReIndexMessagesTable() { return ReIndex(static_cast<int>(Table::Messages)); }
bool CMerrowtideDatabaseManager::ReIndexSubscribersTable() { return ReIndex(static_cast<int>(Table::Subscrib)); }
bool CMerrowtideDatabaseManager::ReIndexListFileTable() { return ReIndex(static_cast<int>(Table::ListFile)); }
bool CMerrowtideDatabaseManager::ReIndexUserPropertiesTable() { return ReIndex(static_cast<int>(Table::UserProp)); }
bool CMerrowtideDatabaseManager::ReIndexAliasTable() { return ReIndex(static_cast<int>(Table::Alias)); }
