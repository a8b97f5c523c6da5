/*
 * Keeps the SMTP server's running counters and the time they were last cleared, and carries them
 * across restarts in two binary registry values. The constructor loads what was saved and
 * registers the object for the shutdown notice. Session and delivery code then changes the
 * counters through the interface methods, and Save writes them back at shutdown or destruction.
 * One mutex guards counters and date. COM clients reach the same process-wide object through the
 * class factory, so they see the numbers the server itself counts.
 */
#include "mailserver/smtp_status.h"

#include <cstring>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "platform/com/class_factory.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace merrowtide::mail {

namespace {

// Low byte first whatever the host's byte order, so 2024 (0x07E8) is stored as E8 07; GetU16 must
// mirror this.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

CSmtpStatus::CSmtpStatus() : events_(static_cast<ISmtpStatus*>(this), DIID_DISmtpStatusNotifySink) {
  lastCleared_ = merrowtide::com::DateNowUtc();
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY, KEY_READ) == ERROR_SUCCESS) {
    uint8_t stats[28];
    DWORD type = 0, size = sizeof stats;
    // A value of another type or length is ignored as a whole, which leaves the counters at their
    // initial values.
    if (RegQueryValueEx(key.get(), "Statistics", nullptr, &type, stats, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof stats) {
      auto at = [&](int i) {
        // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more
        // would not fit a signed int. Bytes 2C 01 00 00 give 300.
        return static_cast<int32_t>(static_cast<uint32_t>(stats[4 * i]) | (static_cast<uint32_t>(stats[4 * i + 1]) << 8) |
                                    (static_cast<uint32_t>(stats[4 * i + 2]) << 16) |
                                    (static_cast<uint32_t>(stats[4 * i + 3]) << 24));
      };
      // No connection is open at start: the stored current count is not taken.
      counters_.total = at(0);
      counters_.peak = at(2);
      counters_.incoming = at(3);
      counters_.outgoing = at(4);
      counters_.queued = at(5);
    }
    uint8_t st[16];
    // The query before this one overwrote size with the length it found, so it must be set again.
    size = sizeof st;
    if (RegQueryValueEx(key.get(), "LastCleared", nullptr, &type, st, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof st) {
      SystemTime t;
      t.wYear = GetU16(st);
      t.wMonth = GetU16(st + 2);
      t.wDayOfWeek = GetU16(st + 4);
      t.wDay = GetU16(st + 6);
      t.wHour = GetU16(st + 8);
      t.wMinute = GetU16(st + 10);
      t.wSecond = GetU16(st + 12);
      t.wMilliseconds = GetU16(st + 14);
      DATE d{};
      // A stored date that does not convert leaves the start time set above in place.
      if (merrowtide::com::DateFromSystemTime(t, &d)) lastCleared_ = d;
    }
  }
  g_pServerShutdownNotify = this;
}

CSmtpStatus::~CSmtpStatus() {
  if (!Save()) Log("Unable to save the SMTP statistics");
  CServerShutdownNotify* self = this;
  // Clears the global pointer only if it still names this object. The exchange overwrites its
  // expected value on failure, hence the local copy.
  g_pServerShutdownNotify.compare_exchange_strong(self, nullptr);
  events_.UnadviseAll();
}

bool CSmtpStatus::Save() {
  uint8_t stats[28] = {};
  SystemTime t;
  {
    // The lock covers only the snapshot: counters and date belong together, while the slower
    // registry writes below hold up nobody who is counting.
    std::lock_guard<std::mutex> lock(mutex_);
    // The order is the stored layout, which the constructor reads by index: incoming, at index 3,
    // fills bytes 12 to 15. The seventh slot is written as 0 and not read back.
    const int32_t values[7] = {counters_.total, counters_.current, counters_.peak, counters_.incoming,
                               counters_.outgoing, counters_.queued, 0};
    for (int i = 0; i < 7; ++i)
      for (int b = 0; b < 4; ++b)
        stats[4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(values[i]) >> (8 * b));
    (void)merrowtide::com::SystemTimeFromDate(lastCleared_, &t);  // a bad date saves as zeros
  }
  uint8_t st[16];
  PutU16(st, t.wYear);
  PutU16(st + 2, t.wMonth);
  PutU16(st + 4, t.wDayOfWeek);
  PutU16(st + 6, t.wDay);
  PutU16(st + 8, t.wHour);
  PutU16(st + 10, t.wMinute);
  PutU16(st + 12, t.wSecond);
  PutU16(st + 14, t.wMilliseconds);
  registry::Key key;
  if (key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) != ERROR_SUCCESS) return false;
  return RegSetValueEx(key.get(), "Statistics", 0, REG_BINARY, stats, sizeof stats) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), "LastCleared", 0, REG_BINARY, st, sizeof st) == ERROR_SUCCESS;
}

HRESULT CSmtpStatus::Get(int32_t Counters::*member, int32_t* out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = counters_.*member;
  return S_OK;
}

HRESULT CSmtpStatus::put_QueuedMessages(int32_t value) {
  return Change([value](Counters& c) { c.queued = value; });
}

HRESULT CSmtpStatus::get_LastCleared(DATE* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = lastCleared_;
  return S_OK;
}

HRESULT CSmtpStatus::IncTotalConnections() {
  return Change([](Counters& c) { ++c.total; });
}

HRESULT CSmtpStatus::IncCurrentConnections(int32_t delta) {
  return Change([delta](Counters& c) {
    // Delta is negative when a session ends. From 4 open with a peak of 4, +1 gives 5 and 5, then
    // -1 gives 4 while the peak stays 5.
    c.current += delta;
    if (c.current > c.peak) c.peak = c.current;
  });
}

HRESULT CSmtpStatus::IncIncomingMessages() {
  return Change([](Counters& c) { ++c.incoming; });
}

HRESULT CSmtpStatus::IncOutgoingMessages() {
  return Change([](Counters& c) { ++c.outgoing; });
}

HRESULT CSmtpStatus::Clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = Counters{};
    lastCleared_ = merrowtide::com::DateNowUtc();
  }
  // Fired after the lock is released, because a sink that reads a counter back would otherwise
  // block on the mutex.
  events_.Fire(DISPID_SMTPSTATUS_ONCHANGED);
  return S_OK;
}

void CSmtpStatus::Fire_OnServerShutdown() {
  // The counters are saved here too: the object may outlive the registry's last chance otherwise.
  if (!Save()) Log("Unable to save the SMTP statistics");
  events_.Fire(DISPID_SMTPSTATUS_ONSERVERSHUTDOWN);
}

CSmtpStatus* TheSmtpStatus() {
  // Made once and kept for the life of the process: threads that outlive the object server's
  // shutdown may still count through it.
  static CSmtpStatus* const instance = merrowtide::com::MakeObject<CSmtpStatus>().Detach();
  return instance;
}

namespace {

// Hands every creator the process's one object.
class CSmtpStatusFactory final : public merrowtide::com::Object<CSmtpStatusFactory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return TheSmtpStatus()->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

}  // namespace

ObjectMapEntry SmtpStatusClass() {
  ObjectMapEntry entry;
  entry.registration.clsid = CLSID_SmtpStatus;
  entry.registration.description = kSmtpStatusDescription;
  entry.registration.progId = kSmtpStatusProgId;
  entry.registration.versionIndependentProgId = kSmtpStatusVersionIndependentProgId;
  entry.createClassObject = [] {
    merrowtide::com::ComPtr<IUnknown> factory(new CSmtpStatusFactory());
    return factory;
  };
  return entry;
}

}  // namespace merrowtide::mail
