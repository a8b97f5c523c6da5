// CDatabaseProxy: how the worker threads reach the database. Every operation runs on the main
// loop's thread (MainLoop::Send), one request at a time under g_csDatabaseProxy, and hands back the
// data store's result as a BOOL (1 or 0). The worker's record, array or string is filled in place
// while the worker waits.
//
// Lock order: g_csDatabaseProxy (workers), then on the loop thread the list-cache lock (only the
// list update takes it), then CDatabaseManager::DatabaseLock inside the data store. A thread that
// holds the list-cache lock must not call the proxy. The worker-side reads (request-file names,
// the subscriber queries of the send processor and the digests) hold g_csDatabaseProxy around
// their whole query through DatabaseProxyLock.
//
// The proxy's argument order differs from the data store's in places; the names and addresses
// that could be swapped silently are distinct types here (ListName, EmailAddress).
//
// Messages: the list server reads and writes mail as the value type of the mail format layer;
// the stored row (CMessageRecord) is made and read here only, where the message meets the store.
//
// After the main loop has ended every request answers 0 at once, so a worker never hangs at
// shutdown. Failures are the data store's own (it logs them); nothing here logs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/message.h"
#include "foundation/runtime/database_window.h"
#include "mailformat/header.h"
#include "platform/base/windows_types.h"
#include "platform/mainloop/main_loop.h"

// The program's database manager, opened by start-up.
extern CMerrowtideDatabaseManager g_DatabaseManager;

// Held by every proxy request and by the worker-side reads; re-entrant, as a critical section is,
// so a worker holding it for a fan-out may still send requests.
extern std::recursive_mutex g_csDatabaseProxy;
using DatabaseProxyLock = std::lock_guard<std::recursive_mutex>;

struct ListName {
  explicit ListName(std::string v) : value(std::move(v)) {}
  std::string value;
};
struct EmailAddress {
  explicit EmailAddress(std::string v) : value(std::move(v)) {}
  std::string value;
};

class CDatabaseProxy {
 public:
  explicit CDatabaseProxy(merrowtide::mainloop::MainLoop* loop) : m_window(loop) {}

  BOOL GetArea(CAreaRecord& rec, const std::string& name);
  BOOL GetList(CListRecord& rec, const std::string& name);
  BOOL GetListById(CListRecord& rec, int32_t areaId);
  BOOL GetUserById(CUserRecord& rec, int32_t userId);
  BOOL GetListFile(CListFileRecord& rec, const std::string& name);
  BOOL GetMessage(CMessageRecord& rec, int32_t areaId, int32_t messageId);
  // The stored message as a value (unchanged when there is none or the read failed).
  BOOL GetMessage(merrowtide::mail::MailMessage& message, int32_t areaId, int32_t messageId);
  BOOL GetSubscriber(CSubscriberRecord& rec, const ListName& list, const EmailAddress& address);
  BOOL GetListMembers(int32_t areaId, std::vector<std::string>& members);
  // *readFailed (when given) tells a failed read from an empty table: both return FALSE.
  BOOL GetListNames(std::vector<std::string>& names, bool* readFailed = nullptr);
  BOOL GetMessageIds(std::vector<int32_t>& ids, int32_t areaId, int32_t firstId, int mostIds);
  // Writes the record's values into the cached list of the same name (ignoring case) and marks
  // the cache stale, then updates the row; the cache keeps the values even when that fails.
  BOOL UpdateList(CListRecord& rec);
  BOOL UpdateSubscriber(CSubscriberRecord& rec);
  BOOL AddMessage(CMessageRecord& rec);
  // Stores message as a new row of the area; *messageId is its new id (0 when the add failed).
  BOOL AddMessage(const merrowtide::mail::MailMessage& message, int32_t areaId, int32_t* messageId);
  BOOL AddArea(CAreaRecord& rec);
  BOOL AddSubscriber(CSubscriberRecord& rec, const EmailAddress& address);
  BOOL DeleteSubscriber(CSubscriberRecord& rec);
  BOOL DeleteMessage(CMessageRecord& rec);
  // Deletes the stored message with these keys.
  BOOL DeleteMessage(int32_t areaId, int32_t messageId);
  BOOL GetMessageIdsBeforeDate(std::vector<int32_t>& ids, const CTime& cutoff, int32_t areaId);
  BOOL GetLastMessageIds(std::vector<int32_t>& ids, int count, int32_t areaId);

  // Opens the database again, for a server that dropped the connection (restarted, or the
  // session was ended); FALSE when it cannot be opened now.
  BOOL Reconnect();

  // Answered on the loop thread as well; no worker sends them.
  BOOL GetUser(CUserRecord& rec, const std::string& address);
  BOOL AnySubscribers(const std::string& list);
  CDatabaseManager::CDatabaseType GetDatabaseType();

 private:
  template <class F>
  BOOL Run(F&& handler);

  CDatabaseWindow m_window;
};

extern CDatabaseProxy* g_pDatabaseProxy;
