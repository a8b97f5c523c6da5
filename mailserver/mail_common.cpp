/*
 * Common ground for the mail server's storage code: it builds spool and mailbox paths, opens and
 * locks files, makes commits durable, does complete reads and writes, and turns errno values into
 * the log's error texts. Names are both made and recognised here, so a change to a name format
 * must be made on both sides or the cleanup functions stop finding their files. Commits go through
 * a folder sync that concurrent callers share; its state lives for the whole process, one entry
 * per folder. Failures are mostly reported as false or an empty descriptor, with the reason in
 * errno.
 */
#include "mailserver/mail_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/runtime/log.h"
#include "mailserver/mail_globals.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

// The date on which this source file was compiled, so a rebuild that leaves this file alone keeps
// the old date.
const char* BuildDate() { return __DATE__; }

// Splits at the first '@': "a@b@c" gives "a". Without an '@', or with nothing before it, the
// result is "", and GetDomainPart uses the same test, so the two agree on which addresses are
// refused.
std::string GetLocalPart(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(address.substr(0, at));
}

// Everything after the first '@', further ones included: "a@b@c" gives "b@c". "a@" gives "" just
// like an address that has no '@'.
std::string GetDomainPart(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(address.substr(at + 1));
}

// Takes off every trailing CR and LF in whatever order, not just one line end: "x\r\n\r\n" becomes
// "x" and 4 is returned.
int StripLineEnd(std::string& s) {
  int removed = 0;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) {
    s.pop_back();
    ++removed;
  }
  return removed;
}

std::string GetSpoolDirectory(const std::string& sub) {
  std::filesystem::path dir(g_Settings.GetSMTPLocalStorage());
  std::error_code ec;
  // Created on every call, so callers can use the folder at once. A failure is not reported here;
  // it shows when a file in the folder is opened.
  std::filesystem::create_directories(dir / sub, ec);
  std::string out = (dir / sub).string();
  // Callers append file names by plain concatenation, so the slash at the end is part of the
  // contract.
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string GetIncomingDirectory() { return GetSpoolDirectory("incoming"); }
std::string GetOutgoingDirectory() { return GetSpoolDirectory("outgoing"); }
std::string GetUsersDirectory() { return GetSpoolDirectory("users"); }

std::string NewSpoolFileName() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    // No entropy source: a counter with the clock still gives distinct names in this process.
    static std::atomic<uint64_t> counter{0};
    value = (static_cast<uint64_t>(::time(nullptr)) << 32) ^ (static_cast<uint64_t>(::getpid()) << 16) ^
            counter.fetch_add(1);
  }
  char name[32];
  std::snprintf(name, sizeof name, "SMT%016llX.TMP", static_cast<unsigned long long>(value));
  return name;
}

// The same seed gives the same name in every run, unlike NewSpoolFileName. Changing either
// constant would change the names derived for seeds already used.
std::string DerivedSpoolFileName(std::string_view seed) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : seed) {
    // Without the cast a byte from 0x80 up could be sign-extended and flip the upper bits of the
    // hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "SMT%016llX.TMP", static_cast<unsigned long long>(h));
  return name;
}

bool IsSpoolFileName(std::string_view name) {
  // The length of 23 is tested first, which keeps the substr calls within the name. The digits may
  // be of either case, although the names made here use capitals.
  if (name.size() != 3 + 16 + 4 || name.substr(0, 3) != "SMT" || name.substr(19) != ".TMP")
    return false;
  for (char c : name.substr(3, 16))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsTemporaryNameOf(std::string_view name, std::string_view target) {
  // AtomicFile's names: "." target "." and the six letters or digits of mkstemp.
  if (name.size() != target.size() + 8 || name[0] != '.' || name.substr(1, target.size()) != target ||
      name[target.size() + 1] != '.')
    return false;
  for (char c : name.substr(target.size() + 2))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Neither the age nor a lock is looked at: a temporary file that is still being written for one of
// the targets goes too. A folder that cannot be opened counts as 0 removed.
int RemoveTemporaryFilesOf(const std::string& folder, const std::vector<std::string>& targets) {
  int removed = 0;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    for (const std::string& target : targets) {
      if (IsTemporaryNameOf(e->d_name, target) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
        ++removed;
        break;
      }
    }
  }
  ::closedir(d);
  return removed;
}

namespace {

// The target a temporary name stands for, when it is a file of ours in that folder; else "".
std::string OurTarget(std::string_view name, bool users) {
  if (name.size() < 9 || name[0] != '.') return "";
  // Cuts off the leading dot and the last seven characters: ".box.msg.Ab12Cd" has 15, so 7 are
  // taken from index 1, "box.msg". The size test above leaves at least one character for the
  // target.
  std::string target(name.substr(1, name.size() - 8));
  if (!IsTemporaryNameOf(name, target)) return "";
  auto endsWith = [&target](std::string_view tail) {
    return target.size() > tail.size() && target.compare(target.size() - tail.size(), tail.size(), tail) == 0;
  };
  // endsWith wants something before the tail, so a target that is just ".msg" is not taken for a
  // mailbox.
  if (users) return endsWith(".msg") || endsWith(".msg.idx") ? target : "";
  std::string_view spool = target;
  // A spool file's companion has the spool name plus ".INF". Only the view is shortened for the
  // check; the target is returned whole.
  if (endsWith(".INF")) spool.remove_suffix(4);
  return IsSpoolFileName(spool) ? target : "";
}

}  // namespace

int RemoveStaleTemporaryFiles(const struct timespec& before) {
  int removed = 0;
  for (const char* sub : {"incoming", "outgoing", "undeliverable", "users"}) {
    const std::string folder = GetSpoolDirectory(sub);
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (OurTarget(e->d_name, std::string_view(sub) == "users").empty()) continue;
      struct stat st {};
      // A symbolic link is judged as itself, not by what it points to, and is skipped because it
      // is no regular file.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      // Strictly older, seconds first and then nanoseconds: against a limit of 100 s and 500 ns, a
      // file of 100 s and 499 ns goes and one of exactly 100 s and 500 ns stays.
      const bool older = st.st_mtim.tv_sec < before.tv_sec ||
                         (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec < before.tv_nsec);
      if (older && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
  }
  if (removed > 0) Log("Removed %d unfinished temporary files from the spool", removed);
  return removed;
}

// Makes one path component from an address: ".A/b@x" gives "%2Ea%2Fb@x". Capitals are folded by
// hand, independent of the locale, so the case of ASCII letters does not matter. '%' is itself
// escaped, so addresses that differ in more than that case never share a key. Existing mailboxes
// are found by this mapping, so changing it would orphan them.
std::string MailboxKey(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < address.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool safe = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '_' ||
                c == '+' || c == '-' || (c == '.' && i != 0);
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string GetMailboxPath(std::string_view address) { return GetMailboxPath(GetUsersDirectory(), address); }

// usersDir must end with '/', as GetUsersDirectory returns it, because the parts are only
// concatenated.
std::string GetMailboxPath(const std::string& usersDir, std::string_view address) {
  return usersDir + MailboxKey(address) + ".msg";
}

void LockTemporary(int fd) {
  // A fresh file of our own: nobody else holds it. Without the lock it is only as safe as its age.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
}

base::UniqueFd OpenLocked(const std::string& path, int flags, mode_t mode, bool* busy) {
  *busy = false;
  // Each round that finds the path pointing to another file drops its descriptor, and the lock
  // with it, and opens the path afresh. After ten such rounds the file is reported as busy, so
  // constant replacement cannot keep the caller here forever.
  for (int attempt = 0; attempt < 10; ++attempt) {
    base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return fd;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK) *busy = true;
      errno = err;
      return base::UniqueFd();
    }
    struct stat byFd {}, byPath {};
    if (::fstat(fd.get(), &byFd) != 0) return base::UniqueFd();
    // The lock belongs to the opened file, not to its name. If inode 10 was opened and a rename
    // then put inode 11 at the path, a lock on 10 would not exclude someone locking 11. The device
    // is compared too because inode numbers are unique only within one file system.
    if (::stat(path.c_str(), &byPath) == 0 && byPath.st_ino == byFd.st_ino &&
        byPath.st_dev == byFd.st_dev)
      return fd;
    // Replaced or removed while we waited for the lock: the lock guards a file nobody names.
  }
  *busy = true;
  return base::UniqueFd();
}

namespace {

// The syncs of one folder: numbered in the order they begin, at most one running at a time.
struct FolderSyncs {
  std::mutex mutex;
  std::condition_variable done;
  uint64_t started = 0;
  // Since syncs never overlap, they finish in the order of their numbers, and finished >= n means
  // that sync n is over, whether it succeeded or not.
  uint64_t finished = 0;
  bool running = false;
  std::map<uint64_t, int> failed;  // sync number -> errno (failures are rare and kept)
};

// Entries are never removed and sit behind pointers, so the returned reference stays valid after
// the map's lock is released. The key is the text as given: "x" and "x/" would get separate syncs.
FolderSyncs& SyncsOf(const std::string& folder) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<FolderSyncs>> folders;  // a few, for the process
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = folders[folder];
  if (!slot) slot = std::make_unique<FolderSyncs>();
  return *slot;
}

}  // namespace

// Call it after the renames it is to make durable. Example: sync 4 is running when A and B arrive,
// so both need number 5. When 4 ends, one of them runs 5 while the other waits, and both return on
// that single sync; a caller arriving during 5 needs 6.
bool SyncFolderShared(const std::string& folder) {
  FolderSyncs& s = SyncsOf(folder);
  std::unique_lock<std::mutex> lock(s.mutex);
  // A sync already running may have missed this caller's rename: the next one to begin covers it.
  const uint64_t covering = s.started + 1;
  while (s.finished < covering) {
    if (s.running) {
      s.done.wait(lock);
      continue;
    }
    s.running = true;
    const uint64_t number = ++s.started;
    // Released during the slow sync so that later callers can take their number and wait instead
    // of queueing on the mutex.
    lock.unlock();
    const bool ok = base::SyncFolder(folder);
    // Saved at once, since the locking that follows may change errno.
    const int err = errno;
    lock.lock();
    s.running = false;
    s.finished = number;
    if (!ok) s.failed[number] = err;
    s.done.notify_all();
  }
  // Looks up the caller's own sync number: a waiter that wakes late, when a newer sync has already
  // succeeded, must still learn that the one it relied on failed.
  auto it = s.failed.find(covering);
  if (it == s.failed.end()) return true;
  errno = it->second;
  return false;
}

// The files must all lie in folder, the only one synced. When *failed names the folder, the commit
// itself had already succeeded: the new files may be in place, but are not known to survive a
// crash.
bool CommitTogetherInFolder(const std::vector<base::AtomicFile*>& files, const std::string& folder,
                            std::string* failed) {
  base::AtomicFile* bad = nullptr;
  if (!base::AtomicFile::CommitTogetherWithoutFolderSync(files, &bad)) {
    *failed = bad->path();
    errno = bad->errnum();
    return false;
  }
  if (!SyncFolderShared(folder)) {
    *failed = folder;
    return false;
  }
  return true;
}

// Goes on after short writes and interrupts. On false, part of the data may already have been
// written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Uses pread, so the descriptor's file position stays put. All of length or failure: 10 bytes
// asked at offset 100 of a 106-byte file read 6, then meet the end and fail with EIO. On failure
// *out keeps its full length and must not be used.
bool ReadAt(int fd, uint64_t offset, size_t length, std::string* out) {
  out->resize(length);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out->data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case EHOSTUNREACH: return 10065;
    case ENETUNREACH: return 10051;
    case EADDRNOTAVAIL: return 10049;
    case EADDRINUSE: return 10048;
    case ENOBUFS: return 10055;
    case EMFILE:
    case ENFILE: return 10024;
    case ENETDOWN: return 10050;
    // Other values pass through as they are and get the generic text from GetWinsockErrorText:
    // EPIPE, 32 on Linux, reads "Unknown Error [32]".
    default: return err;
  }
}

std::string GetWinsockErrorText(int code) {
  struct Text {
    int code;
    const char* text;
  };
  static const Text kTexts[] = {
      {10014, "The namelen argument is incorrect."},
      {10022, "The socket is not already bound to an address."},
      {10024, "No more file descriptors are available."},
      {10035, "The socket is marked as nonblocking and the connection cannot be completed immediately. "
              "It is possible to select the socket while it is connecting by selecting it for writing."},
      {10036, "A blocking Windows Sockets call is in progress."},
      {10038, "The descriptor is not a socket."},
      {10039, "Address is required."},
      {10047, "Addresses in the specified family cannot be used with this socket."},
      {10048, "The specified address is already in use"},
      {10049, "Address is not available from the local computer."},
      {10050, "The network subsystem has failed."},
      {10051, "The network can't be reached from this host at this time."},
      {10055, "No buffer space is available. The socket cannot be connected."},
      {10056, "The socket is already connected."},
      {10060, "Timed out without establishing a connection."},
      {10061, "Connection refused by remote."},
      {10065, "Host is unreachable."},
      {10093, "Winsock not initialized"},
      {11001, "Authoritative Answer: Host not found"},
      {11002, "Non-Authoritative: Host not found, or DNS failure"},
      {11003, "Non recoverable errors"},
      {kWinsockNoData, "Host not found!"},
  };
  for (const Text& t : kTexts)
    if (t.code == code) return t.text;
  return "Unknown Error [" + std::to_string(code) + "]";
}

}  // namespace merrowtide::mail
