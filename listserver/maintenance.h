// The maintenance thread ("Maintenance Thread"): every wake it refreshes the list cache; at each
// change of the local hour it expires pending confirmations, archives old messages every H hour
// changes, and runs the subscription probes.
//
// Archives: "<storage>/<NAME>.arc" and "<storage>/<NAME>[Moderator].arc", append-only, each entry
// the stored message text with CRLF line ends, entries back to back. A list name that would not
// stay one plain file name inside the storage folder ('/', '\', a control character, a leading
// '.') gets no archive file: its messages stay in the database and a line is logged. An entry
// whose write fails is cut off the file again, so the file never holds half an entry.
//
// Probes: a probe's tag is "(address:listid:token)", the token a keyed hash of the address and
// the list id under a random key kept in "Probe.key" in the storage folder (0600, made with
// getrandom the first time it is needed). A returned probe removes a member only when its tag's
// token is the one made for that address and list, and the list still probes; so mail that only
// names a member and a list id removes nobody.
//
// Threads: only the maintenance thread runs these (the tests call them directly while no thread
// runs). All database work goes through the database proxy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listserver/runtime.h"
#include "platform/base/windows_types.h"

// The probe mailbox holds nothing bigger than this that is worth reading.
constexpr int64_t kMaxProbeReturnBytes = 1048576;

// When the work of a wake is due: the first wake counts as an hour change; archives run at
// every archiveHours-th hour change.
class MaintenanceSchedule {
 public:
  explicit MaintenanceSchedule(DWORD maintWaitMs);
  struct Due {
    bool hourChanged = false;
    bool archive = false;
  };
  Due OnWake(int localHour);
  int ArchiveHours() const { return m_hours; }

 private:
  int m_hours;
  int m_lastHour = -1;
  int m_counter = 0;
};

// The hour-change work: expiry, archives when due, probes (which stop when the runtime's stop
// signal is set).
void RunHourlyMaintenance(bool archive, const ListServerRuntime& runtime);

void ArchiveOldMessages();
// Archives the listed messages of one area into "<storage>/<name>.arc"; ids are taken from the
// front; FALSE when the file cannot be opened or written (the unwritten ids stay in ids).
BOOL ArchiveMessages(std::vector<int32_t>& ids, const char* name, long areaId, int* count);
void ConvertToCrLf(std::string& text);
// The archive path of a name, or "" when the name would not stay inside the storage folder.
std::string ArchivePath(const std::string& name);
// A file or folder of the list's own in the storage folder: "<storage>/<name><suffix>"; "" when
// name is not one plain file name (no separator, no control character, not hidden).
std::string ListStoragePath(const std::string& name, const char* suffix);

void RunSubscriptionProbes(const ListServerRuntime& runtime);
// The probe tag for a member of a list ("" when no key could be made).
std::string MakeProbeTag(const std::string& address, long listId);
// Finds a probe tag: each "(" of the text in turn, up to the first ")" after it, holding
// "address:listid:token". TRUE with the parts filled for the first that has that shape.
BOOL ParseProbeTag(const char* text, std::string& address, long* listId, std::string& token);
// Removes the subscription named by a returned tag: the token must be right for the address and
// list, and the list must be probing.
BOOL RemoveProbedSubscriber(const char* address, long listId, const std::string& token);

// The thread procedure; returns 0.
unsigned MaintenanceThreadProc(const ListServerRuntime& runtime);
