/*
 * Turns what the list server and the registry return into the values and texts the dialog shows,
 * and reports failures through return values. A connect function yields the IServerStatus from
 * which the dialog gets its lists, and ListTabs keeps those in tab order. For the list on show,
 * ReadStatistics fills a StatisticsValues that FormatStatistics turns into seven texts. The window
 * position goes through a pair of inverse conversions between screen coordinates and a stored
 * string. Apart from the entries in ListTabs, no state is kept between calls.
 */
#include "monitor/monitor_model.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/base/ascii.h"
#include "platform/com/activation.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::monitor {

namespace com = merrowtide::com;

// ---- Tabs --------------------------------------------------------------------------------------

std::string ListTabs::Label(const std::string& name) { return name.empty() ? kAllLists : name; }

// The scan stops at the first entry not below the name. With "", "Alpha" and "Gamma" entered,
// "beta" starts at 1, passes "Alpha" and gets 2.
int ListTabs::PlaceFor(const std::string& name) const {
  int position = 0;
  if (!name.empty()) {
    // Past the aggregate when it is there; a list announced before it still gets a place.
    position = !entries_.empty() && entries_.front().name.empty() ? 1 : 0;
    while (position < size() && base::CompareNoCase(at(position).name, name) < 0) ++position;
  }
  // In a sorted sequence a duplicate can only sit where the scan stopped, so one comparison is
  // enough. "GAMMA" stops at "Gamma" and is refused; a second empty name is refused at position 0.
  if (position < size() && base::EqualsNoCase(at(position).name, name)) return -1;
  return position;
}

// The dialog inserts its tab at the returned index, which keeps tab indexes and entry positions
// equal. On -1 it must insert nothing.
int ListTabs::Add(const std::string& name, com::ComPtr<IListInfo> info) {
  const int position = PlaceFor(name);
  if (position < 0) return -1;
  entries_.insert(entries_.begin() + position, Entry{name, std::move(info)});
  return position;
}

// Compares as PlaceFor does, so a list is found by any casing of its name, whichever spelling was
// entered.
int ListTabs::Find(const std::string& name) const {
  if (name.empty()) return -1;
  for (int i = 1; i < size(); ++i)
    if (base::EqualsNoCase(at(i).name, name)) return i;
  return -1;
}

// Later entries move down by one, so the caller has to remove the tab at the same index as well. A
// position out of range changes nothing.
void ListTabs::RemoveAt(int position) {
  if (Valid(position)) entries_.erase(entries_.begin() + position);
}

// ---- Values ----------------------------------------------------------------------------------

HRESULT ReadStatistics(IListInfo* list, StatisticsValues* values) {
  if (list == nullptr || values == nullptr) return E_POINTER;
  HRESULT hr;
  // Stops at the first failure, leaving later fields as they were. The dialog then passes null to
  // FormatStatistics, so a mix of new and unread values is not shown.
  if (FAILED(hr = list->get_TotalIncoming(&values->totalIncoming))) return hr;
  if (FAILED(hr = list->get_NewSubscribers(&values->newSubscribers))) return hr;
  if (FAILED(hr = list->get_LastMessageDate(&values->lastMessageDate))) return hr;
  if (FAILED(hr = list->get_TotalOutgoing(&values->totalOutgoing))) return hr;
  if (FAILED(hr = list->get_Unsubscribers(&values->unsubscribers))) return hr;
  if (FAILED(hr = list->get_Rejects(&values->rejects))) return hr;
  if (FAILED(hr = list->get_LastCleared(&values->lastCleared))) return hr;
  return S_OK;
}

DisplayTexts FormatStatistics(const StatisticsValues* values, const QLocale& locale) {
  DisplayTexts texts;
  if (values == nullptr) {
    texts.fill(kNotAvailable);
    return texts;
  }
  // The indexes must match the order in which the dialog fills its m_values labels, since
  // ShowTexts pairs them by position.
  texts[0] = std::to_string(values->totalIncoming);
  texts[1] = std::to_string(values->newSubscribers);
  texts[2] = FormatStatisticsDate(values->lastMessageDate, locale);
  texts[3] = std::to_string(values->totalOutgoing);
  texts[4] = std::to_string(values->unsubscribers);
  texts[5] = std::to_string(values->rejects);
  texts[6] = FormatStatisticsDate(values->lastCleared, locale);
  return texts;
}

std::string FormatStatisticsDate(DATE date, const QLocale& locale) {
  if (date.value == 0) return kNotAvailable;
  // A date held as a floating-point number can convert to just under a whole second. Rounding to
  // the nearest turns 59.9999 into 60; plain truncation would show the minute before.
  const double seconds = std::floor(com::UnixTimeFromDate(date) + 0.5);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // bounds also keep the cast to a 64-bit time_t defined.
  if (!(seconds > -1e15 && seconds < 1e15)) return kNotAvailable;
  // The C library's zone rules (TZ), the same the rest of the system shows local times with.
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return kNotAvailable;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  const QDate day(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const QTime time(local.tm_hour, local.tm_min);
  // The locale's short time with its seconds taken out: some locales' short form has them.
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  // Takes the separator along with the seconds: "HH:mm:ss" becomes "HH:mm", and "h:mm:ss AP"
  // becomes "h:mm AP".
  timeFormat.remove(QRegularExpression("[:.]?s{1,2}(\\.z{1,3})?"));
  const QString text = locale.toString(day, QLocale::ShortFormat) + " " + locale.toString(time, timeFormat);
  return text.toStdString();
}

// ---- Window position ---------------------------------------------------------------------------

namespace {

// One "%d" as scanf reads it: blanks, an optional sign, digits; false on overflow or no digits.
bool ScanInt(const char** cursor, int* out) {
  // Works on a copy, so the caller's cursor and output change only on success.
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (!((*p >= '0' && *p <= '9') || ((*p == '-' || *p == '+') && p[1] >= '0' && p[1] <= '9')))
    return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  // Where long has 64 bits, "3000000000" raises no ERANGE; the int limits catch it.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  *cursor = end;
  return true;
}

}  // namespace

std::optional<Point> PlaceFromSetting(const std::string& text, const WorkArea& area) {
  const char* p = text.c_str();
  Point saved;
  // The comma must follow the first number directly, while blanks after it are skipped: "10, 20"
  // parses, "10 ,20" does not. Text after the second number is ignored.
  if (!ScanInt(&p, &saved.x) || *p++ != ',' || !ScanInt(&p, &saved.y)) return std::nullopt;
  // In 64 bits, so a saved value near INT_MAX cannot wrap into the area.
  const long long x = static_cast<long long>(saved.x) + area.left;
  const long long y = static_cast<long long>(saved.y) + area.top;
  // With an area from (0,30) to (1920,1080), "100,50" gives (100,80), while "1920,0" is refused
  // because right is exclusive. Passing this test also means that both values fit an int again.
  if (x < area.left || y < area.top || x >= area.right || y >= area.bottom) return std::nullopt;
  return Point{static_cast<int>(x), static_cast<int>(y)};
}

// Inverse of PlaceFromSetting: (100,80) in an area starting at (0,30) is stored as "100,50". A
// window left of or above the area gives a negative offset, which is refused when read back.
std::string PositionSetting(const Point& topLeft, const WorkArea& area) {
  return std::to_string(topLeft.x - area.left) + "," + std::to_string(topLeft.y - area.top);
}

// ---- Registry ----------------------------------------------------------------------------------

namespace {

// Both prefixes are five characters long, hence the substr(5). A null path counts as empty, and
// any other prefix stays part of the subkey.
HKEY SplitHive(const char* keyPath, std::string* subKey) {
  const std::string path = keyPath != nullptr ? keyPath : "";
  if (base::StartsWithNoCase(path, "HKCU\\")) {
    *subKey = path.substr(5);
    return HKEY_CURRENT_USER;
  }
  if (base::StartsWithNoCase(path, "HKLM\\")) {
    *subKey = path.substr(5);
    return HKEY_LOCAL_MACHINE;
  }
  *subKey = path;
  return HKEY_CURRENT_USER;
}

}  // namespace

LONG SetRegistryValue(const char* keyPath, const char* valueName, DWORD type, const void* data,
                      DWORD size) {
  std::string subKey;
  const HKEY hive = SplitHive(keyPath, &subKey);
  registry::Key key;
  LONG rc = key.Create(hive, subKey, KEY_WRITE);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueEx(key.get(), valueName, 0, type, static_cast<const BYTE*>(data), size);
}

bool GetRegistryValue(const char* keyPath, const char* valueName, DWORD expectedType, void* buffer,
                      DWORD* size) {
  std::string subKey;
  const HKEY hive = SplitHive(keyPath, &subKey);
  registry::Key key;
  if (key.Open(hive, subKey, KEY_READ) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  // size is the buffer's capacity in bytes on entry and the value's length on return. The type is
  // compared after the read, so buffer may have been written even when the result is false.
  if (RegQueryValueEx(key.get(), valueName, nullptr, &type, static_cast<BYTE*>(buffer), size) !=
      ERROR_SUCCESS)
    return false;
  return type == expectedType;
}

bool SetRegistryString(const char* valueName, const std::string& text, const char* keyPath) {
  // Cuts at the first NUL, or keeps the whole text when find returns npos, then adds one
  // terminator that counts in the size: "abc" is stored as 4 bytes.
  const std::string stored = text.substr(0, text.find('\0')) + std::string(1, '\0');
  return SetRegistryValue(keyPath, valueName, REG_SZ, stored.data(),
                          static_cast<DWORD>(stored.size())) == ERROR_SUCCESS;
}

bool GetRegistryString(const char* valueName, std::string* text, size_t chars,
                       const char* keyPath) {
  // Zero would make chars - 1 below wrap to a huge limit.
  if (chars == 0) return false;
  std::string subKey;
  const HKEY hive = SplitHive(keyPath, &subKey);
  registry::Key key;
  if (key.Open(hive, subKey, KEY_READ) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  std::string data;
  if (registry::QueryValue(key.get(), valueName, &type, &data) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  data = data.substr(0, data.find('\0'));
  // One character is left for the NUL, so a limit of 80 keeps 79. On failure *text is left
  // untouched.
  if (data.size() > chars - 1) data.resize(chars - 1);
  *text = data;
  return true;
}

// ---- Connecting ----------------------------------------------------------------------------

std::string SystemMessageText(HRESULT hr) {
  // The two that remote activation adds to the object layer's own codes.
  if (hr == HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) return "The network path was not found.";
  if (hr == HRESULT_FROM_WIN32(1722)) return "The RPC server is unavailable.";
  return com::HResultText(hr);
}

std::string ConnectionLostMessage(const std::string& serverText) {
  return "The connection to the Merrowtide server on " + serverText + " was lost.";
}

std::string ConnectFailureMessage(const std::string& serverText, HRESULT hr) {
  const std::string text = SystemMessageText(hr);
  if (!text.empty()) return "Unable to find Merrowtide server on " + serverText + ":\n\n" + text;
  char code[16];
  // The unsigned cast fits %x and prints a failure code as eight digits, such as 0x80004005; with
  // "0x" and the NUL that takes 11 of the 16 bytes.
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
  return "Unable to find Merrowtide server on " + serverText + " (" + code + ").";
}

HRESULT ConnectLocal(com::ComPtr<IServerStatus>* status) {
  com::ComPtr<IUnknown> unknown;
  HRESULT hr = com::CoCreateInstance(CLSID_ServerStatus, nullptr, CLSCTX_ALL, IUnknown::kIID,
                                     unknown.put_void());
  if (FAILED(hr)) return hr;
  return com::QueryInto(unknown.get(), status);
}

HRESULT ConnectRemote(const std::string& computer, com::ComPtr<IServerStatus>* status) {
  com::ServerInfo server;
  server.name = computer.substr(0, kServerNameChars);
  com::MultiQI qi;
  qi.iid = &IServerStatus::kIID;
  HRESULT hr = com::CoCreateInstanceEx(CLSID_ServerStatus, nullptr, CLSCTX_ALL, &server,
                                       std::span<com::MultiQI>(&qi, 1));
  // Takes ownership before the results are checked, so the reference is released on the early
  // returns as well.
  com::ComPtr<IServerStatus> got = com::ComPtr<IServerStatus>::Attach(
      reinterpret_cast<IServerStatus*>(qi.itf));  // the slot holds the interface asked for
  if (FAILED(hr)) return hr;
  // Activation can succeed overall without delivering the interface. That becomes a failure code
  // here, because the dialog tests only SUCCEEDED before it goes on with the pointer.
  if (hr != S_OK || qi.hr != S_OK) return FAILED(qi.hr) ? qi.hr : E_NOINTERFACE;
  *status = std::move(got);
  return S_OK;
}

}  // namespace merrowtide::monitor
