// The process-wide objects of the mail server that every thread shares: the settings, the
// database manager and the database window, the stop and new-mail events, the statistics object,
// the thread registry, and the listening limits read from the settings.
//
// The database window (foundation/runtime/database_window.h): worker threads never touch the database
// manager; each lookup runs on the main loop and fills the worker's record in place. A lookup
// answers Found, Absent or Error, so callers can tell a missing row from a database that cannot
// answer (Error also when the loop has ended or was never set). A lookup that fails opens the
// database again (a restarted server has dropped the connection; at most once a second, so an
// outage costs no connect per lookup) and is tried once more on the new connection. While the
// database does not answer, lookups answer Error (the sessions answer "try again later"); the
// log says once when that begins and once when a lookup succeeds again; an outage that begins
// within a minute of the last one logged is logged once it has lasted until then (lookups that
// fail now and then would otherwise fill the log).
//
// The thread registry is the foundation's (foundation/runtime/thread_registry.h), without a scavenger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datastore/listrecords.h"
#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "datastore/userrecords.h"
#include "foundation/runtime/database_window.h"
#include "foundation/runtime/thread_registry.h"
#include "interfaces/smtp_status.h"
#include "platform/mainloop/main_loop.h"
#include "platform/sync/event.h"

extern CListSettings g_Settings;
extern CMerrowtideDatabaseManager g_DatabaseManager;
// Manual reset: the one stop signal of the accept threads, the router and the POP3 sessions.
extern merrowtide::Event g_hStopEvent;
// Auto reset, created set: the SMTP receiver sets it after each spooled message.
extern merrowtide::Event g_hNewMailEvent;

// The program's statistics object. Set once at start-up and kept until the process ends, so a
// session thread still running at exit never calls a released object.
void SetSmtpStatus(ISmtpStatus* status);
// Runs fn on the statistics object when there is one.
void WithSmtpStatus(const std::function<void(ISmtpStatus*)>& fn);

namespace merrowtide::mail {

using ::DbLookup;

class CMailDatabaseProxy {
 public:
  void SetLoop(mainloop::MainLoop* loop) { window_.SetLoop(loop); }
  DbLookup GetList(CListRecord& list, const std::string& name);
  DbLookup GetUser(CUserRecord& user, const std::string& address);
  // GetUser for several addresses in one call of the window: (*results)[i] is GetUser's answer
  // for addresses[i] into (*users)[i] (records built on database).
  void GetUsers(CDatabaseManager* database, const std::vector<std::string>& addresses,
                std::vector<std::unique_ptr<CUserRecord>>* users, std::vector<DbLookup>* results);
  DbLookup GetUserById(CUserRecord& user, int32_t userId);
  DbLookup GetListNames(std::vector<std::string>& names);
  DbLookup GetAlias(CAliasRecord& alias, const std::string& name);
  // GetAlias for several names in one call of the window, as GetUsers.
  void GetAliases(CDatabaseManager* database, const std::vector<std::string>& names,
                  std::vector<std::unique_ptr<CAliasRecord>>* aliases, std::vector<DbLookup>* results);

 private:
  DbLookup Run(const std::function<DbLookup()>& fn);
  // lookup(record, key) for each key into a record of its own, in one call of the window; a
  // window that is gone leaves every answer Error.
  template <class Record, class Lookup>
  void RunEach(CDatabaseManager* database, const std::vector<std::string>& keys,
               std::vector<std::unique_ptr<Record>>* records, std::vector<DbLookup>* results, Lookup lookup);
  CDatabaseWindow window_;
  // Touched on the loop's thread only.
  bool outage_ = false;
  bool outageLogged_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastReopen_, lastOutageLog_;
};
extern CMailDatabaseProxy g_MailDatabase;

// The mail server's thread registry: the long-lived threads, waited for at shutdown.
class CMailThreadRegistry {
 public:
  // Starts fn on a new thread named name; false when no thread could be made, or once WaitAll
  // has begun.
  [[nodiscard]] bool AddThread(std::function<void()> fn, const char* name) {
    return registry_.StartThread(std::move(fn), name) != nullptr;
  }
  // Waits up to timeoutMs for every thread; threads still running then are left to end with the
  // process (a thread cannot be killed safely) and logged. Returns how many were left.
  size_t WaitAll(uint32_t timeoutMs) { return static_cast<size_t>(registry_.StopAll(timeoutMs)); }

 private:
  CThreadRegistry registry_;
};
extern CMailThreadRegistry g_MailThreadRegistry;

// Listening settings under the mail server's key: "ListenAddress" (REG_SZ, dotted IPv4, empty =
// every address), "SmtpPort" (25), "Pop3Port" (110), "MaxConnections" (open sessions per server
// beyond which a connection is answered 421/-ERR and closed, unless one that has not shown
// itself a client yet makes way; a tenth of them per client address; 1000), and
// "FirstCommandTimeout" (seconds a connection may wait before its first command; 60: real clients
// speak at once after the greeting, and a silent connection only holds a place. Once a command
// came, the session waits 900 seconds for the next, well over the 5 minutes RFC 5321 asks of an
// SMTP server).
struct ListenSettings {
  std::string address;
  uint16_t smtpPort = 25;
  uint16_t pop3Port = 110;
  uint32_t maxConnections = 1000;
  uint32_t firstCommandTimeout = 60;
};
ListenSettings ReadListenSettings();

}  // namespace merrowtide::mail
