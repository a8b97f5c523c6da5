// The retry record of an outgoing spool file: "<spool file>.INF" beside it, 272 bytes,
// little-endian: the spool file's path (260 bytes, NUL-terminated), the count of failed attempts
// (u16), padding (u16, written back as read) and the FILETIME before which the file is not sent
// (u64, 100-ns units since 1601 UTC; 0 = at once).
//
// The path stored in a record is informational: the spool file is always the one the record's
// own name derives from, so a record cannot point a send thread at any other file. A path too long
// for its 260 bytes is stored as the bare file name.
//
// Records are written whole through the atomic file (temporary file, fsync, rename, folder sync),
// so a crash leaves the old record or the new one; only a first record (CreateRetryInfo) is
// written without the syncs. Failures return false with errno kept; nothing
// here logs.
//
// A record this system cannot have written is damaged (ReadRetryInfo answers EBADMSG): a next
// attempt without any attempt made, or one further off than the hour a failure schedules (a day
// of slack for a clock set back). The count of attempts stops at its largest value instead of
// starting over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtide::mail {

inline constexpr size_t kRetryInfoSize = 272;
inline constexpr size_t kRetryPathSize = 260;
inline constexpr char kRetrySuffix[] = ".INF";

struct RetryInfo {
  std::string szPath;  // the spool file (derived from the listing, never from the record)
  uint16_t wAttempts = 0;
  uint16_t wPadding = 0;
  uint64_t ftNextAttempt = 0;

  bool empty() const { return szPath.empty(); }
};

// The retry file of a spool file.
inline std::string RetryPath(const std::string& spoolPath) { return spoolPath + kRetrySuffix; }
// Whether name is a retry record's (its suffix, exact case).
bool IsRetryFileName(std::string_view name);

std::string SerializeRetryInfo(const RetryInfo& info);
// Reads the 272 bytes; false when there are fewer. The spool path is not taken from the bytes.
[[nodiscard]] bool ParseRetryInfo(std::string_view bytes, RetryInfo* info);

// Whether a record could have been written by this system at now (a FILETIME).
bool PlausibleRetryInfo(const RetryInfo& info, uint64_t now);
// The count after one more failed attempt: it stays at its largest value once there.
inline uint16_t CountAttempt(uint16_t attempts) {
  return attempts == UINT16_MAX ? attempts : static_cast<uint16_t>(attempts + 1);
}

// Reads the record of spoolPath (exclusive lock held while reading). False with errno; *busy when
// another opener holds it; ENOENT when there is none (or it is empty); EIO when it is short;
// EBADMSG when its content is impossible (PlausibleRetryInfo).
[[nodiscard]] bool ReadRetryInfo(const std::string& spoolPath, RetryInfo* info, bool* busy);
// Writes the record of info.szPath durably.
[[nodiscard]] bool WriteRetryInfo(const RetryInfo& info);
// Writes the first record of a spool file (no attempt yet) without waiting for the disk: such a
// record says no more than none, so one that a crash loses, or leaves empty, is simply made again
// (an empty record reads as none).
[[nodiscard]] bool CreateRetryInfo(const RetryInfo& info);

// The current UTC time as a FILETIME. Tests move it on with AdvanceRetryClockForTesting; a real
// run never does.
uint64_t CurrentFileTime();
void AdvanceRetryClockForTesting(uint64_t units);
inline constexpr uint64_t kFileTimeHour = 36000000000ull;

}  // namespace merrowtide::mail
