// The confirmation store and its file Confirm.dat (see confirm_store.h).
#include "listserver/confirm_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/program_settings.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

CConfirmationStore g_ConfirmationStore;

namespace {

// A code collides with a live one once in 2^32 draws; a source that keeps repeating itself is
// broken, and after this many draws the request is refused rather than looping.
constexpr int kMaxCodeDraws = 64;

int64_t SystemClock() { return static_cast<int64_t>(::time(nullptr)); }

// getrandom never returns part of a request this small, so a short read cannot occur.
bool SystemRandom(uint32_t& value) { return RandomBytes(&value, sizeof value); }

std::atomic<CConfirmationStore::ClockFn> g_clock{nullptr};
std::atomic<CConfirmationStore::RandomFn> g_random{nullptr};

int64_t Now() {
  CConfirmationStore::ClockFn clock = g_clock.load();
  return clock != nullptr ? clock() : SystemClock();
}

bool DrawRandom(uint32_t& value) {
  CConfirmationStore::RandomFn random = g_random.load();
  return random != nullptr ? random(value) : SystemRandom(value);
}

void PutLe32(std::string& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t GetLe32(const char* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// Copies text into a field of width bytes: at most width - 1 characters, the rest zero.
void PutText(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, width - 1));
}

// The storage directory without trailing '/', created when missing (a failure shows later, when
// the file cannot be opened).
std::string StorageDirectory() {
  std::string directory = g_Settings.GetSMTPLocalStorage();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  return directory;
}

}  // namespace

std::string PendingConfirmation::Serialize() const {
  std::string out(kRecordSize, '\0');
  PutLe32(out, kCreatedOffset, created);
  std::memcpy(&out[kAddressOffset], address, strnlen(address, kTextWidth - 1));
  std::memcpy(&out[kListOffset], list, strnlen(list, kTextWidth - 1));
  std::memcpy(&out[kCodeOffset], code, strnlen(code, kCodeWidth - 1));
  PutLe32(out, kActionOffset, action);
  return out;
}

PendingConfirmation PendingConfirmation::Deserialize(const char* bytes) {
  PendingConfirmation record;
  record.created = GetLe32(bytes + kCreatedOffset);
  // A field without its NUL (a damaged file) keeps all but its last byte, so it stays a string.
  std::memcpy(record.address, bytes + kAddressOffset, strnlen(bytes + kAddressOffset, kTextWidth - 1));
  std::memcpy(record.list, bytes + kListOffset, strnlen(bytes + kListOffset, kTextWidth - 1));
  std::memcpy(record.code, bytes + kCodeOffset, strnlen(bytes + kCodeOffset, kCodeWidth - 1));
  record.action = GetLe32(bytes + kActionOffset);
  return record;
}

std::string CConfirmationStore::FilePath() {
  const std::string directory = g_Settings.GetSMTPLocalStorage();
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.back() != '/') path += '/';
  return path + "Confirm.dat";
}

int CConfirmationStore::RemoveStaleCopies() {
  const std::filesystem::path target(FilePath());
  // AtomicFile's temporary name: "." + the file's name + "." + six characters.
  const std::string prefix = "." + target.filename().string() + ".";
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  if (removed > 0) Log("Removed %d temporary copies of Confirm.dat left by saves that never finished", removed);
  return removed;
}

std::string CConfirmationStore::Add(const char* address, const char* list, DWORD action, bool* saved) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (saved != nullptr) *saved = false;
  PendingConfirmation record;
  record.created = static_cast<uint32_t>(Now());
  // A live code is never handed out twice: that would replace another person's request.
  std::string code;
  for (int draw = 0; draw < kMaxCodeDraws && code.empty(); ++draw) {
    uint32_t value = 0;
    if (!DrawRandom(value)) {
      Log("Unable to draw a confirmation code: %s", std::strerror(errno));
      return std::string();
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    if (m_records.count(text) == 0) code = text;
  }
  if (code.empty()) {
    Log("Unable to draw a confirmation code that is not in use");
    return std::string();
  }
  PutText(record.address, sizeof record.address, address);
  PutText(record.list, sizeof record.list, list);
  PutText(record.code, sizeof record.code, code.c_str());
  record.action = action;
  m_records[code] = record;
  const bool written = Save() != FALSE;  // a failed save is logged; memory keeps the request
  if (saved != nullptr) *saved = written;
  return code;
}

BOOL CConfirmationStore::Lookup(const char* address, const char* code, std::string& list, DWORD& action) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (code == nullptr) return FALSE;
  auto it = m_records.find(code);
  if (it == m_records.end()) return FALSE;
  if (!merrowtide::base::EqualsNoCase(it->second.address, address != nullptr ? address : "")) return FALSE;
  list = it->second.list;
  action = it->second.action;
  return TRUE;
}

void CConfirmationStore::Remove(const char* code) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (code == nullptr || m_records.erase(code) == 0) return;
  (void)Save();  // logged; memory is already right
}

void CConfirmationStore::Expire() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const int64_t lifetime = static_cast<int64_t>(g_Settings.GetConfirmationHours()) * 3600;
  const int64_t now = Now();
  for (auto it = m_records.begin(); it != m_records.end();) {
    if (static_cast<int64_t>(it->second.created) + lifetime < now)
      it = m_records.erase(it);
    else
      ++it;
  }
  (void)Save();  // logged; memory is already right
}

BOOL CConfirmationStore::Load() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  (void)StorageDirectory();
  const std::string path = FilePath();
  merrowtide::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FALSE;
  char buffer[PendingConfirmation::kRecordSize];
  for (;;) {
    size_t done = 0;
    while (done < sizeof buffer) {
      ssize_t n = ::read(fd.get(), buffer + done, sizeof buffer - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < sizeof buffer) break;  // the end, a partial record, or a read error
    PendingConfirmation record = PendingConfirmation::Deserialize(buffer);
    m_records[record.code] = record;
  }
  return TRUE;
}

BOOL CConfirmationStore::Save() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  (void)StorageDirectory();
  std::string data;
  data.reserve(m_records.size() * PendingConfirmation::kRecordSize);
  for (const auto& entry : m_records) data += entry.second.Serialize();
  merrowtide::base::AtomicFile file(FilePath(), 0600);
  if (!file.Open() || !file.Write(data) || !file.Commit()) {
    if (!file.renamed()) {
      Log("Unable to save pending confirmations: %s", file.error().c_str());
      return FALSE;
    }
    // Only the folder sync failed: the new file is in place.
    Log("Pending confirmations saved, but not synced: %s", file.error().c_str());
  }
  return TRUE;
}

size_t CConfirmationStore::GetCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_records.size();
}

void CConfirmationStore::SetClockForTesting(ClockFn clock) { g_clock.store(clock); }

void CConfirmationStore::SetRandomForTesting(RandomFn random) { g_random.store(random); }
