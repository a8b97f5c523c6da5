// The confirmation store: subscribe and unsubscribe requests that wait for the consent of the
// address's owner, each under a code of eight lower-case hex digits that the owner mails back
// ("confirm <code>"). The records live in memory and in "Confirm.dat" in the storage directory
// (CListSettings::GetSMTPLocalStorage), rewritten whole after every change, so pending requests
// survive a restart.
//
// Confirm.dat: PendingConfirmation records of 568 bytes back to back, no header, no count, in no
// meaningful order; each field little-endian at the offsets below, texts NUL-terminated and
// zero-filled.
//
// Codes come from getrandom (the code and the From address are all that a confirmation checks,
// and the From is easy to forge, so the code must not be guessable); a code already in use is
// never handed out again while its record lives.
//
// Saving writes a temporary file in the storage directory, syncs it and renames it over
// Confirm.dat (mode 0600: the file holds live codes), so a crash or a full disk never leaves a
// half file. A failed save returns FALSE, logs the reason and keeps the records in memory; the
// next successful save writes them all. A process killed in the middle of a save leaves its
// temporary file (".Confirm.dat.XXXXXX", live codes in it): start-up removes such files before
// it loads the store.
//
// Threads: every operation holds the store's own lock for its whole extent, file access
// included. The lock is recursive (Add and Expire save under it) and no other lock is taken
// while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/windows_types.h"

// Actions of a pending request.
constexpr DWORD CONFIRM_UNSUBSCRIBE = 0;
constexpr DWORD CONFIRM_SUBSCRIBE = 1;

// One pending request, as in memory; its file form is written field by field (see the header).
struct PendingConfirmation {
  static constexpr size_t kRecordSize = 568;
  // Field offsets and widths in the file.
  static constexpr size_t kCreatedOffset = 0;
  static constexpr size_t kAddressOffset = 4;
  static constexpr size_t kListOffset = 259;
  static constexpr size_t kCodeOffset = 514;
  static constexpr size_t kActionOffset = 564;
  static constexpr size_t kTextWidth = 255;  // address and list: at most 254 characters
  static constexpr size_t kCodeWidth = 50;

  uint32_t created = 0;  // seconds since 1970 (UTC)
  char address[kTextWidth] = {};
  char list[kTextWidth] = {};
  char code[kCodeWidth] = {};
  uint32_t action = CONFIRM_UNSUBSCRIBE;

  // The 568 bytes of the file form.
  std::string Serialize() const;
  // Reads one record of the file form (bytes holds at least kRecordSize); each text is taken up
  // to its first NUL and the rest of its field is ignored.
  static PendingConfirmation Deserialize(const char* bytes);
};

class CConfirmationStore {
 public:
  CConfirmationStore() = default;
  CConfirmationStore(const CConfirmationStore&) = delete;
  CConfirmationStore& operator=(const CConfirmationStore&) = delete;
  // Frees the records without writing the file.
  ~CConfirmationStore() = default;

  // Records a request for address (cut to 254 characters) on list and saves; returns its new
  // code, or "" (nothing recorded, logged) when no random value could be drawn. *saved (when
  // given) says whether the file holds the request (a failed save keeps it in memory only).
  std::string Add(const char* address, const char* list, DWORD action, bool* saved = nullptr);
  // TRUE when the code (compared exactly) has a record whose address equals address ignoring
  // case; only then are list and action filled.
  BOOL Lookup(const char* address, const char* code, std::string& list, DWORD& action);
  // Removes the code's record and saves; with no such record nothing happens (no save).
  void Remove(const char* code);
  // Removes every record older than ConfirmationHours hours (strictly: one exactly at the limit
  // stays) and saves, also when nothing was removed.
  void Expire();
  // Adds the records of Confirm.dat to the store (the store is not emptied first; a later record
  // of a code replaces an earlier one; a partial record at the end is ignored). FALSE when the
  // file cannot be opened (a missing file: nothing is pending).
  BOOL Load();
  // Writes every record to Confirm.dat; FALSE (logged) when the file could not be replaced.
  BOOL Save();

  // The path of Confirm.dat.
  static std::string FilePath();
  // Removes the temporary files of saves that never finished; how many were removed (logged).
  // Only while no save can run: start-up calls it before Load.
  static int RemoveStaleCopies();
  // How many records are held.
  size_t GetCount();

  // Seams for tests: the clock (seconds since 1970) and the random source (fills one 32-bit
  // value; false when none could be drawn). Null restores the real ones.
  using ClockFn = int64_t (*)();
  using RandomFn = bool (*)(uint32_t& value);
  static void SetClockForTesting(ClockFn clock);
  static void SetRandomForTesting(RandomFn random);

 private:
  std::recursive_mutex m_lock;
  std::map<std::string, PendingConfirmation> m_records;
};

// The list server's one store; Load is called once at start-up before any worker runs.
extern CConfirmationStore g_ConfirmationStore;
