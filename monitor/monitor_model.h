// The monitor's logic without widgets: the tabs' order, the seven display texts, the window's
// saved position, the monitor's registry values and its message texts. The dialog (monitor_dlg.h)
// only puts these on the screen.
//
// Nothing here logs or aborts; functions that can fail say how in their comment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/merrowtide_lib.h"
#include "platform/registry/registry.h"

class QLocale;

namespace merrowtide::monitor {

// The monitor's own texts.
inline constexpr char kAppName[] = "Merrowtide Monitor";
inline constexpr char kDialogTitle[] = "Merrowtide Monitor";
inline constexpr char kAboutCommand[] = "&About MerrowtideMonitor...";
inline constexpr char kAllLists[] = "All Lists";
inline constexpr char kNotAvailable[] = "n/a";
inline constexpr char kLocalComputer[] = "local computer";
inline constexpr char kRegisterWarning[] =
    "This monitor was unable to register with the server. Current data will be shown, but live "
    "updates will not occur.";
inline constexpr char kCommunicationError[] =
    "There was an error communicating with the Merrowtide server.";
inline constexpr char kClearQuestion[] = "Clear the selected list statistics?";
inline constexpr char kShutdownMessage[] = "Merrowtide server has been shut down.";
// Shown when the connection ends without the server's word (the server or the gateway in between
// stopped, the network failed): the values shown would go stale without it.
std::string ConnectionLostMessage(const std::string& serverText);
inline constexpr char kHelpFileName[] = "Merrowtide Admin Guide.hlp";

// Registry, under HKEY_CURRENT_USER.
inline constexpr char kMonitorKey[] = "HKCU\\Software\\Korvane\\Merrowtide\\Monitor";
inline constexpr char kServerValue[] = "Server";
inline constexpr char kWindowPositionValue[] = "WindowPosition";
// The buffers the values are read into, terminating NUL included.
inline constexpr size_t kServerNameChars = 80;
inline constexpr size_t kWindowPositionChars = 40;

// ---- Tabs --------------------------------------------------------------------------------------

// One tab per list, in tab order: the aggregate (empty name, "All Lists") at position 0, the
// others in order of their names compared without regard to case; a name already present in
// another case gets no tab.
class ListTabs {
 public:
  struct Entry {
    std::string name;
    merrowtide::com::ComPtr<IListInfo> info;
  };

  // The tab label of a list name.
  static std::string Label(const std::string& name);

  // Where a list of this name goes, or -1 when a tab of that name is there already.
  int PlaceFor(const std::string& name) const;
  // Enters the list at its place (with a reference of its own); its position, or -1 when ignored.
  int Add(const std::string& name, merrowtide::com::ComPtr<IListInfo> info);
  // The position of the named list, searched from position 1 and compared without regard to case;
  // -1 for the empty name or none.
  int Find(const std::string& name) const;
  void RemoveAt(int position);
  // Releases every list.
  void Clear() { entries_.clear(); }

  int size() const { return static_cast<int>(entries_.size()); }
  bool Valid(int position) const { return position >= 0 && position < size(); }
  const Entry& at(int position) const { return entries_[static_cast<size_t>(position)]; }

 private:
  std::vector<Entry> entries_;
};

// ---- Values ----------------------------------------------------------------------------------

struct StatisticsValues {
  int32_t totalIncoming = 0;
  int32_t newSubscribers = 0;
  DATE lastMessageDate;
  int32_t totalOutgoing = 0;
  int32_t unsubscribers = 0;
  int32_t rejects = 0;
  DATE lastCleared;
};

// The seven texts in display order: TotalIncoming, NewSubscribers, LastMessageDate,
// TotalOutgoing, Unsubscribers, Rejects, LastCleared ("Statistics Since:").
using DisplayTexts = std::array<std::string, 7>;

// Reads the seven values in display order; the first failing call's HRESULT (E_POINTER for no
// list), *values then partly filled.
[[nodiscard]] HRESULT ReadStatistics(IListInfo* list, StatisticsValues* values);

// The texts of values, or "n/a" in all seven when values is null (a read failed). Numbers with
// "%d", dates with FormatStatisticsDate.
DisplayTexts FormatStatistics(const StatisticsValues* values, const QLocale& locale);

// 0 gives "n/a"; any other DATE (UTC) is shown in local time as "<short date> <time without
// seconds>" of the locale.
std::string FormatStatisticsDate(DATE date, const QLocale& locale);

// ---- Window position ---------------------------------------------------------------------------

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
// right and bottom lie just outside the area.
struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The window's top-left in screen coordinates from a "WindowPosition" text ("%d,%d" in work-area
// coordinates); none when the text does not parse or the point lies outside the work area.
std::optional<Point> PlaceFromSetting(const std::string& text, const WorkArea& area);
// The "WindowPosition" text for a window whose normal top-left (screen coordinates) is topLeft.
std::string PositionSetting(const Point& topLeft, const WorkArea& area);

// ---- Registry ----------------------------------------------------------------------------------

// The monitor's registry functions: keyPath may begin with "HKCU\" or "HKLM\" (removed); without
// one the hive is HKEY_CURRENT_USER. Writing creates the key; reading succeeds only when the value
// exists, fits and has the type asked for.
[[nodiscard]] LONG SetRegistryValue(const char* keyPath, const char* valueName, DWORD type,
                                    const void* data, DWORD size);
[[nodiscard]] bool GetRegistryValue(const char* keyPath, const char* valueName, DWORD expectedType,
                                    void* buffer, DWORD* size);
// REG_SZ with its terminating NUL.
[[nodiscard]] bool SetRegistryString(const char* valueName, const std::string& text,
                                     const char* keyPath);
// Reads a REG_SZ value into at most chars - 1 characters (a longer value is cut there, as a
// fixed buffer of chars characters would hold it).
[[nodiscard]] bool GetRegistryString(const char* valueName, std::string* text, size_t chars,
                                     const char* keyPath);

// ---- Connecting ----------------------------------------------------------------------------

// The system's text for a result, or "" when there is none.
std::string SystemMessageText(HRESULT hr);
// "Unable to find Merrowtide server on <server>:\n\n<text>", or "... (0x%08x)." without a text.
std::string ConnectFailureMessage(const std::string& serverText, HRESULT hr);

// Local: the ServerStatus of this computer's list server. Remote: through the gateway of the
// computer named (at most 80 characters are used). The object layer never starts a server, so
// neither does the monitor.
[[nodiscard]] HRESULT ConnectLocal(merrowtide::com::ComPtr<IServerStatus>* status);
[[nodiscard]] HRESULT ConnectRemote(const std::string& computer,
                                    merrowtide::com::ComPtr<IServerStatus>* status);

}  // namespace merrowtide::monitor
