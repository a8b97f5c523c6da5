#include "mailserver/mail_globals.h"

#include <cstring>

#include "datastore/schema.h"
#include "foundation/runtime/log.h"
#include "platform/base/ascii.h"
#include "platform/com/unknown.h"

CListSettings g_Settings;
CMerrowtideDatabaseManager g_DatabaseManager;
merrowtide::Event g_hStopEvent(merrowtide::Event::Mode::Manual, false);
merrowtide::Event g_hNewMailEvent(merrowtide::Event::Mode::Auto, true);

namespace {
std::mutex g_statusMutex;
// Deliberately never released: sessions that outlive the shutdown may still count through it.
ISmtpStatus* g_pSmtpStatus = nullptr;
}  // namespace

void SetSmtpStatus(ISmtpStatus* status) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  if (status != nullptr) status->AddRef();
  // The one that was set stays referenced: a thread may still hold it from a call in flight.
  g_pSmtpStatus = status;
}

void WithSmtpStatus(const std::function<void(ISmtpStatus*)>& fn) {
  ISmtpStatus* status;
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    status = g_pSmtpStatus;
  }
  if (status != nullptr) fn(status);
}

namespace merrowtide::mail {

CMailDatabaseProxy g_MailDatabase;
CMailThreadRegistry g_MailThreadRegistry;

namespace {

// The database is opened again after a failed lookup at most this often: an outage, or a lookup
// that fails for a reason of its own, costs no connect per lookup.
constexpr std::chrono::seconds kReopenEvery{1};
// An outage is logged at most this often: one that begins sooner after the last one logged is
// logged only if it lasts until then (and its end only if it was). Lookups that fail now and then
// (a busy database, a row that cannot be read) would otherwise cost two lines each time.
constexpr std::chrono::minutes kOutageLogEvery{1};

}  // namespace

DbLookup CMailDatabaseProxy::Run(const std::function<DbLookup()>& fn) {
  return window_.Run([&] {
    DbLookup result = fn();
    const auto now = std::chrono::steady_clock::now();
    if (result == DbLookup::Error && (!lastReopen_ || now - *lastReopen_ >= kReopenEvery)) {
      lastReopen_ = now;
      // Safe here: the loop runs one lookup at a time, so no statement of another is open.
      if (g_DatabaseManager.Open()) result = fn();
    }
    if (result == DbLookup::Error) {
      if (!outage_) {
        outage_ = true;
        outageLogged_ = false;
      }
      if (!outageLogged_ && (!lastOutageLog_ || now - *lastOutageLog_ >= kOutageLogEvery)) {
        outageLogged_ = true;
        lastOutageLog_ = now;
        Log("The database does not answer: mail for local users and logins wait until it does.");
      }
    } else if (outage_) {
      outage_ = false;
      if (outageLogged_) Log("The database answers again.");
    }
    return result;
  });
}

namespace {

// A user and its properties (the password among them). A failed query is an Error, never "no
// such user" or "no password": the caller then answers "try later", not a refusal for good.
// key: an address or an id.
template <class Key>
DbLookup LookUpUser(CUserRecord& user, const Key& key) {
  bool found = false;
  if (!user.Find(key, &found)) return DbLookup::Error;
  return found ? DbLookup::Found : DbLookup::Absent;
}

}  // namespace

DbLookup CMailDatabaseProxy::GetUser(CUserRecord& user, const std::string& address) {
  return Run([&] { return LookUpUser(user, address); });
}

template <class Record, class Lookup>
void CMailDatabaseProxy::RunEach(CDatabaseManager* database, const std::vector<std::string>& keys,
                                 std::vector<std::unique_ptr<Record>>* records, std::vector<DbLookup>* results,
                                 Lookup lookup) {
  records->clear();
  results->assign(keys.size(), DbLookup::Error);
  for (size_t i = 0; i < keys.size(); ++i) records->push_back(std::make_unique<Record>(database));
  (void)Run([&] {
    DbLookup all = DbLookup::Found;  // one that fails has them all tried again
    for (size_t i = 0; i < keys.size(); ++i)
      if (((*results)[i] = lookup(*(*records)[i], keys[i])) == DbLookup::Error) all = DbLookup::Error;
    return all;
  });
}

void CMailDatabaseProxy::GetUsers(CDatabaseManager* database, const std::vector<std::string>& addresses,
                                  std::vector<std::unique_ptr<CUserRecord>>* users, std::vector<DbLookup>* results) {
  RunEach(database, addresses, users, results,
          [](CUserRecord& user, const std::string& address) { return LookUpUser(user, address); });
}

DbLookup CMailDatabaseProxy::GetUserById(CUserRecord& user, int32_t userId) {
  return Run([&] { return LookUpUser(user, userId); });
}

DbLookup CMailDatabaseProxy::GetList(CListRecord& list, const std::string& name) {
  return Run([&] {
    CDatabaseManager* db = list.GetDatabase();
    if (db == nullptr) return DbLookup::Error;
    // By name, as CListRecord::Get(name) asks, with the cursor kept to tell "no row" apart.
    std::string sql = "select * from listname where " + merrowtide::schema::Fold(db->GetDatabaseType(), "NAME", true) + " = ?";
    if (!list.Open(sql, {merrowtide::odbc::Value::Text(base::AsciiUpper(name))}, true, false))
      return DbLookup::Error;
    bool found = !list.IsEOF();
    list.Close();
    return found ? DbLookup::Found : DbLookup::Absent;
  });
}

DbLookup CMailDatabaseProxy::GetListNames(std::vector<std::string>& names) {
  return Run([&] {
    names.clear();
    // The manager's own list answers false for "no lists" too; an empty table is an answer here,
    // or every outside recipient would wait for a list that will never come.
    CTextColumnRecord record(&g_DatabaseManager, "name");
    if (!record.Open("select name from listname", {}, true, false)) return DbLookup::Error;
    for (; !record.IsEOF(); record.MoveNext()) names.push_back(record.m_value);
    record.Close();
    return DbLookup::Found;
  });
}

namespace {

DbLookup LookUpAlias(CAliasRecord& alias, const std::string& name) {
  CAliasRecord key(alias.GetDatabase());
  key.m_AliasName = name;
  if (!alias.GetByPrimaryKey(key, true, false)) return DbLookup::Error;
  bool found = !alias.IsEOF();
  alias.Close();
  return found ? DbLookup::Found : DbLookup::Absent;
}

}  // namespace

DbLookup CMailDatabaseProxy::GetAlias(CAliasRecord& alias, const std::string& name) {
  return Run([&] { return LookUpAlias(alias, name); });
}

void CMailDatabaseProxy::GetAliases(CDatabaseManager* database, const std::vector<std::string>& names,
                                    std::vector<std::unique_ptr<CAliasRecord>>* aliases, std::vector<DbLookup>* results) {
  RunEach(database, names, aliases, results, LookUpAlias);
}

ListenSettings ReadListenSettings() {
  // The first command is never awaited longer than any later one (the sessions' 900 seconds).
  constexpr DWORD kIdleTimeoutSeconds = 900;
  ListenSettings s;
  DWORD value = 0;
  if (g_Settings.GetRegistry("SmtpPort", REG_DWORD, &value, sizeof value, MERROWTIDE_SMTP_KEY) &&
      value <= 65535)
    s.smtpPort = static_cast<uint16_t>(value);
  if (g_Settings.GetRegistry("Pop3Port", REG_DWORD, &value, sizeof value, MERROWTIDE_SMTP_KEY) &&
      value <= 65535)
    s.pop3Port = static_cast<uint16_t>(value);
  if (g_Settings.GetRegistry("MaxConnections", REG_DWORD, &value, sizeof value,
                             MERROWTIDE_SMTP_KEY) && value > 0)
    s.maxConnections = value;
  if (g_Settings.GetRegistry("FirstCommandTimeout", REG_DWORD, &value, sizeof value,
                             MERROWTIDE_SMTP_KEY) && value > 0 && value <= kIdleTimeoutSeconds)
    s.firstCommandTimeout = value;
  char text[64] = {};
  if (g_Settings.GetRegistry("ListenAddress", REG_SZ, text, sizeof text - 1, MERROWTIDE_SMTP_KEY))
    s.address.assign(text, ::strnlen(text, sizeof text));
  return s;
}

}  // namespace merrowtide::mail
