/*
 * Keeps the retry state of a spooled message in a small companion file: the number of attempts and
 * the time of the next one. The record is a fixed layout with little-endian numbers, so it does
 * not depend on the compiler's struct layout. Reading parses the bytes and then checks them
 * against the clock; writing goes through a temporary file and a rename.
 */
#include "mailserver/retry_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "mailserver/mail_common.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

std::atomic<uint64_t> g_clockOffset{0};

// A failure schedules the next attempt an hour on; a day more allows for a clock set back.
constexpr uint64_t kLatestPlausible = 25 * 36000000000ull;

void PutLE(std::string* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended over the bytes already
  // gathered.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

bool IsRetryFileName(std::string_view name) {
  constexpr std::string_view suffix(kRetrySuffix);
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::string SerializeRetryInfo(const RetryInfo& info) {
  std::string out(kRetryInfoSize, '\0');
  std::string path = info.szPath;
  // A path too long for its field is cut to the name after the last slash.
  if (path.size() >= kRetryPathSize) path = path.substr(path.rfind('/') + 1);
  out.replace(0, path.size(), path);
  PutLE(&out, 260, info.wAttempts, 2);
  PutLE(&out, 262, info.wPadding, 2);
  PutLE(&out, 264, info.ftNextAttempt, 8);
  return out;
}

// Leaves szPath alone: ReadRetryInfo sets it from the path it was asked for, not from the stored
// one.
bool ParseRetryInfo(std::string_view bytes, RetryInfo* info) {
  if (bytes.size() < kRetryInfoSize) return false;
  info->wAttempts = static_cast<uint16_t>(GetLE(bytes, 260, 2));
  info->wPadding = static_cast<uint16_t>(GetLE(bytes, 262, 2));
  info->ftNextAttempt = GetLE(bytes, 264, 8);
  return true;
}

bool ReadRetryInfo(const std::string& spoolPath, RetryInfo* info, bool* busy) {
  base::UniqueFd fd = OpenLocked(RetryPath(spoolPath), O_RDONLY, 0, busy);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) {
    errno = ENOENT;  // a first record that a crash left empty
    return false;
  }
  std::string bytes;
  if (!ReadAt(fd.get(), 0, kRetryInfoSize, &bytes) || !ParseRetryInfo(bytes, info)) return false;
  // By now info holds the numbers just parsed, so a caller may use it only after true.
  if (!PlausibleRetryInfo(*info, CurrentFileTime())) {
    errno = EBADMSG;
    return false;
  }
  info->szPath = spoolPath;
  return true;
}

bool PlausibleRetryInfo(const RetryInfo& info, uint64_t now) {
  // The next attempt is only ever set together with a counted one.
  if (info.wAttempts == 0 && info.ftNextAttempt != 0) return false;
  // A time in the past is fine however old, as the attempt is simply due; one more than 25 hours
  // ahead is taken as damage.
  return info.ftNextAttempt <= now + kLatestPlausible;
}

bool WriteRetryInfo(const RetryInfo& info) {
  base::AtomicFile file(RetryPath(info.szPath), 0600);
  if (file.Open() && file.Write(SerializeRetryInfo(info)) && file.Commit()) return true;
  errno = file.errnum();
  return false;
}

bool CreateRetryInfo(const RetryInfo& info) {
  const std::string path = RetryPath(info.szPath);
  // A temporary name as the atomic file makes them, renamed once whole.
  std::string temp = path.substr(0, path.rfind('/') + 1) + "." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
  // mkostemp writes the chosen name into temp, which the rename and the unlink below then use.
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  // Closing comes before the rename, so an error reported only at close still keeps the record
  // from appearing under its final name.
  if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), SerializeRetryInfo(info)) || !fd.Close() ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may change errno, which tells the caller why this failed.
    const int err = errno;
    (void)::unlink(temp.c_str());  // nothing else to do when it is already gone
    errno = err;
    return false;
  }
  return true;
}

uint64_t CurrentFileTime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give the file time unit: one second after the 1970 epoch is
  // 10000000 units past kUnixEpochAsFileTime.
  uint64_t units = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
  return units + kUnixEpochAsFileTime + g_clockOffset.load();
}

void AdvanceRetryClockForTesting(uint64_t units) { g_clockOffset.fetch_add(units); }

}  // namespace merrowtide::mail
