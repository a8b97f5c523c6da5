/*
 * Carries database requests from worker threads to one loop thread and brings the result back.
 * Nearly every method wraps its work in a lambda and hands it to Run, which holds the proxy lock
 * while the window's loop executes it, so requests go through one at a time. Updates and deletes
 * of existing rows by key also take the database lock inside the handler, so the order is proxy
 * lock first, database lock second. Results come back through the caller's record or vector, and
 * the BOOL says only whether the handler succeeded.
 */
#include "listserver/database_proxy.h"

#include "listserver/list_cache.h"
#include "platform/base/ascii.h"

CMerrowtideDatabaseManager g_DatabaseManager;
std::recursive_mutex g_csDatabaseProxy;
// Starts null, so it must be set before a caller goes through it.
CDatabaseProxy* g_pDatabaseProxy = nullptr;

namespace {

// The locked update and delete: a fresh record fetched by the given one's key, under the
// database lock, so nothing changes the row between the read and the write.
BOOL LockedUpdateSubscriber(CSubscriberRecord& rec) {
  // The guard can fail to get the lock; the row is then left alone and the caller sees FALSE. A
  // row that no longer exists also ends in FALSE: nothing is inserted in its place.
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked()) return FALSE;
  CSubscriberRecord fresh(&g_DatabaseManager);
  if (!fresh.GetByPrimaryKey(rec, true, true)) return FALSE;
  if (!fresh.BeginEdit()) return FALSE;
  fresh = rec;
  return fresh.EndEdit() ? TRUE : FALSE;
}

template <class Record>
BOOL LockedDelete(Record& rec) {
  CLockGuard guard(CDatabaseManager::DatabaseLock());
  if (!guard.IsLocked()) return FALSE;
  // A record still on its row deletes through its own cursor.
  if (rec.IsRecordset() && !rec.IsEOF() && !rec.IsBOF()) return rec.DeletePrim() ? TRUE : FALSE;
  // With no current row under rec, its key fields find the row. Deleting the same row a second
  // time therefore gives FALSE, not success.
  Record fresh(&g_DatabaseManager);
  if (!fresh.GetByPrimaryKey(rec, true, true)) return FALSE;
  return fresh.DeletePrim() ? TRUE : FALSE;
}

}  // namespace

// Handlers capture the caller's locals by reference, which works because the call returns only
// with the handler's answer. A handler must not call a CDatabaseProxy method: it runs on the loop
// thread, and the nested call would wait for the lock its own caller holds. FALSE covers both "not
// found" and "not run".
template <class F>
BOOL CDatabaseProxy::Run(F&& handler) {
  DatabaseProxyLock lock(g_csDatabaseProxy);
  // A loop that has ended answers Error: the request was never run.
  return m_window.Run([&handler] { return handler() ? DbLookup::Found : DbLookup::Absent; }) == DbLookup::Found
             ? TRUE
             : FALSE;
}

BOOL CDatabaseProxy::GetArea(CAreaRecord& rec, const std::string& name) {
  return Run([&] { return rec.Get(name.c_str()); });
}
BOOL CDatabaseProxy::GetList(CListRecord& rec, const std::string& name) {
  return Run([&] { return rec.Get(name.c_str()); });
}
BOOL CDatabaseProxy::GetListById(CListRecord& rec, int32_t areaId) {
  return Run([&] { return rec.Get(areaId); });
}
BOOL CDatabaseProxy::GetUserById(CUserRecord& rec, int32_t userId) {
  return Run([&] { return rec.Get(userId); });
}
BOOL CDatabaseProxy::GetListFile(CListFileRecord& rec, const std::string& name) {
  return Run([&] { return rec.Get(name.c_str()); });
}
BOOL CDatabaseProxy::GetMessage(CMessageRecord& rec, int32_t areaId, int32_t messageId) {
  return Run([&] { return rec.Get(areaId, messageId); });
}
BOOL CDatabaseProxy::GetMessage(merrowtide::mail::MailMessage& message, int32_t areaId, int32_t messageId) {
  CMessageRecord row(&g_DatabaseManager);
  // The caller's message is replaced only after a successful read; on FALSE it keeps its old
  // content.
  if (!GetMessage(row, areaId, messageId)) return FALSE;
  message = std::move(row.m_Message);
  return TRUE;
}
BOOL CDatabaseProxy::GetSubscriber(CSubscriberRecord& rec, const ListName& list,
                                   const EmailAddress& address) {
  // Get takes the address first and the list second, the reverse of this method; the distinct
  // parameter types stop callers from mixing them up.
  return Run([&] { return rec.Get(address.value.c_str(), list.value.c_str()); });
}
BOOL CDatabaseProxy::GetListMembers(int32_t areaId, std::vector<std::string>& members) {
  return Run([&] { return g_DatabaseManager.GetListMembers(members, areaId); });
}
// For an empty table the manager answers false but the probe opens, so the result is FALSE with
// *readFailed false. If the probe fails too, *readFailed is true.
BOOL CDatabaseProxy::GetListNames(std::vector<std::string>& names, bool* readFailed) {
  bool failed = false;
  BOOL ok = Run([&] {
    if (g_DatabaseManager.GetListNames(names)) return true;
    // The manager answers false for an empty table too; a plain read of the table tells them
    // apart (it fails only when the database does).
    CListRecord probe(&g_DatabaseManager);
    failed = !probe.Open(std::string("SELECT * FROM LISTNAME"), {}, false, false);
    return false;
  });
  // A request the ended loop never ran is a failed read as well.
  if (readFailed != nullptr) *readFailed = !ok && (failed || m_window.HasEnded());
  return ok;
}
BOOL CDatabaseProxy::GetMessageIds(std::vector<int32_t>& ids, int32_t areaId, int32_t firstId,
                                   int mostIds) {
  return Run([&] { return g_DatabaseManager.GetMessageIDs(ids, areaId, firstId, mostIds); });
}
BOOL CDatabaseProxy::UpdateList(CListRecord& rec) {
  return Run([&] {
    UpdateCachedList(rec);
    return rec.Update();
  });
}
BOOL CDatabaseProxy::UpdateSubscriber(CSubscriberRecord& rec) {
  return Run([&] { return LockedUpdateSubscriber(rec) == TRUE; });
}
BOOL CDatabaseProxy::AddMessage(CMessageRecord& rec) {
  return Run([&] { return rec.Add(); });
}
// Works on a copy of the message. messageId must not be null: it is written whether or not the add
// succeeded, so use it only after TRUE.
BOOL CDatabaseProxy::AddMessage(const merrowtide::mail::MailMessage& message, int32_t areaId, int32_t* messageId) {
  CMessageRecord row(&g_DatabaseManager);
  row.m_Message = message;
  row.m_AreaId = areaId;
  const BOOL added = AddMessage(row);
  *messageId = row.m_MessageId;
  return added;
}
BOOL CDatabaseProxy::AddArea(CAreaRecord& rec) {
  return Run([&] { return rec.Add(); });
}
BOOL CDatabaseProxy::AddSubscriber(CSubscriberRecord& rec, const EmailAddress& address) {
  return Run([&] { return rec.Add(address.value.c_str()); });
}
BOOL CDatabaseProxy::DeleteSubscriber(CSubscriberRecord& rec) {
  return Run([&] { return LockedDelete(rec) == TRUE; });
}
BOOL CDatabaseProxy::DeleteMessage(CMessageRecord& rec) {
  return Run([&] { return LockedDelete(rec) == TRUE; });
}
BOOL CDatabaseProxy::DeleteMessage(int32_t areaId, int32_t messageId) {
  // Only the two key fields are filled in, which is all the fetch by key in LockedDelete needs.
  CMessageRecord key(&g_DatabaseManager);
  key.m_AreaId = areaId;
  key.m_MessageId = messageId;
  return DeleteMessage(key);
}
BOOL CDatabaseProxy::GetMessageIdsBeforeDate(std::vector<int32_t>& ids, const CTime& cutoff,
                                             int32_t areaId) {
  const int64_t seconds = cutoff.GetTime();
  return Run([&] { return g_DatabaseManager.GetMessageIDsBeforeDate(ids, CTime(seconds), areaId); });
}
BOOL CDatabaseProxy::GetLastMessageIds(std::vector<int32_t>& ids, int count, int32_t areaId) {
  // The manager wants the area before the count, the reverse of this signature; both are integers,
  // so a swap would compile unnoticed.
  return Run([&] { return g_DatabaseManager.GetLastMessageIDs(ids, areaId, count); });
}
BOOL CDatabaseProxy::Reconnect() {
  // On the loop thread under the proxy lock: no statement of any worker is open meanwhile.
  return Run([] { return g_DatabaseManager.Open(); });
}
BOOL CDatabaseProxy::GetUser(CUserRecord& rec, const std::string& address) {
  return Run([&] { return rec.Get(address.c_str()); });
}
// FALSE also comes back when the loop has ended, so it does not prove that the list is empty.
BOOL CDatabaseProxy::AnySubscribers(const std::string& list) {
  return Run([&] { return g_DatabaseManager.AnySubscribers(list.c_str()); });
}
CDatabaseManager::CDatabaseType CDatabaseProxy::GetDatabaseType() {
  // Run can return only TRUE or FALSE, so this takes the lock and uses the window itself, passing
  // the value out through the captured variable.
  DatabaseProxyLock lock(g_csDatabaseProxy);
  CDatabaseManager::CDatabaseType type{};  // as a loop that has ended answers
  (void)m_window.Run([&type] {
    type = g_DatabaseManager.GetDatabaseType();
    return DbLookup::Found;
  });
  return type;
}
