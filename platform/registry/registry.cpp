// Handles, the local file hive and the Win32-shaped calls.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/atomic_file.h"
#include "platform/base/folders.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_file.h"

struct RegKeyHandle {
  static constexpr uint32_t kMagic = 0x6b657948;  // guards against stale or foreign pointers
  uint32_t magic = kMagic;
  std::shared_ptr<merrowtide::registry::Hive> hive;
  std::string path;
  bool writable = false;
};

namespace merrowtide::registry {

namespace {

thread_local std::string t_lastError;

LONG Fail(LONG code, std::string text, bool log) {
  if (log) syslog(LOG_ERR, "registry: %s", text.c_str());
  t_lastError = std::move(text);
  return code;
}

LONG ErrnoCode(int err) {
  if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
  if (err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  return ERROR_CANTWRITE;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, size_t(n));
  }
}

// A path quoted in a message: one from a hostile caller may be megabytes long.
std::string Shown(const std::string& path) {
  constexpr size_t kShown = 200;
  return path.size() <= kShown ? path : path.substr(0, kShown) + "...";
}

// A hive decides what every program of the instance does, so a hive file or folder that another
// user could have written is not used. Root's are trusted by everyone: root can write any file.
LONG CheckNotWritableByOthers(const struct stat& st, const char* what, const std::string& path) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0)
    return Fail(ERROR_ACCESS_DENIED,
                std::string("refusing hive ") + what + " " + path + ": owned by uid " +
                    std::to_string(st.st_uid) + ", not by uid " + std::to_string(me) + " or root",
                true);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return Fail(ERROR_ACCESS_DENIED,
                std::string("refusing hive ") + what + " " + path +
                    ": other users can write it (mode " + mode + ")",
                true);
  }
  return ERROR_SUCCESS;
}

// Opens of hive files by this process (HiveFileOpens).
std::atomic<uint64_t> g_hiveOpens{0};

// What stat tells of a hive file. Writers replace the file by rename, so a new text comes with a
// new inode; a file edited in place changes its size or times.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};

  explicit FileIdentity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Whether a file's identity can stand for its bytes. Two writes within one tick of the file
// system's clock may leave equal times, and a freed inode number may come back: a file changed
// within the last ticks is read again rather than trusted. A file system that keeps fractions of
// a second ticks with the kernel's clock (milliseconds; 200 ms is ample); one that keeps whole
// seconds (both fractions zero) gets two seconds.
bool Settled(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec& last =
      st.st_mtim.tv_sec > st.st_ctim.tv_sec ||
              (st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec > st.st_ctim.tv_nsec)
          ? st.st_mtim
          : st.st_ctim;
  const bool fine = st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0;
  const int64_t margin = fine ? 200'000'000 : 2'000'000'000;
  const int64_t age = (int64_t(now.tv_sec) - int64_t(last.tv_sec)) * 1'000'000'000 + (now.tv_nsec - last.tv_nsec);
  return age > margin;
}

// The atomic file's temporary name for a target: "." + its name + "." + six letters or digits.
bool IsTemporaryName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(name.begin() + long(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// One hive file. Every operation reads the file under a shared flock of "<file>.lock" (the parsed
// tree is reused while the bytes are unchanged); a change takes the exclusive lock and publishes
// the new text by rename. Every path is checked against the key limits before the file is read.
class FileHive : public Hive {
 public:
  FileHive(std::string file, std::string rootName, std::string prefix)
      : file_(std::move(file)), rootName_(std::move(rootName)), prefix_(std::move(prefix)) {
    std::string folder = std::filesystem::path(file_).parent_path().string();
    folder_ = folder.empty() ? "." : folder;
  }

  LONG OpenKey(const std::string& path, bool) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Read([&](const RegKey& root) -> LONG {
      return Find(root, parts) ? ERROR_SUCCESS
                               : Fail(ERROR_FILE_NOT_FOUND, "no such key: " + path, false);
    });
  }

  LONG CreateKey(const std::string& path, const std::string& keyClass, bool* created) override {
    *created = false;
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    // Most creates find the key already there: look before taking the write lock.
    LONG rc = Read([&](const RegKey& root) -> LONG {
      return Find(root, parts) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    return Modify([&](RegKey& root, bool* changed) -> LONG {
      RegKey* k = &root;
      for (const std::string& p : parts) {
        RegKey* sub = k->FindSubkey(p);
        if (sub == nullptr) {
          sub = k->AddSubkey(p);
          *changed = true;
        }
        k = sub;
      }
      if (*changed) {
        k->keyClass = keyClass;
        *created = true;
      }
      return ERROR_SUCCESS;
    });
  }

  LONG DeleteKey(const std::string& path) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    if (parts.size() <= PrefixDepth())
      return Fail(ERROR_ACCESS_DENIED, "cannot delete the root of a hive", false);
    return Modify([&](RegKey& root, bool* changed) -> LONG {
      RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_FILE_NOT_FOUND, "no such key: " + path, false);
      if (!k->subkeys.empty())
        return Fail(ERROR_ACCESS_DENIED, "key has subkeys: " + path, false);
      std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
      Find(root, parentParts)->RemoveSubkey(parts.back());
      *changed = true;
      return ERROR_SUCCESS;
    });
  }

  LONG QueryValue(const std::string& path, const std::string& name, DWORD* type,
                  std::string* data) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Read([&](const RegKey& root) -> LONG {
      const RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      const RegValue* v = k->FindValue(name);
      if (v == nullptr) return Fail(ERROR_FILE_NOT_FOUND, "no such value", false);
      if (type) *type = v->type;
      if (data) *data = v->data;
      return ERROR_SUCCESS;
    });
  }

  LONG SetValue(const std::string& path, const std::string& name, DWORD type,
                const std::string& data) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Modify([&](RegKey& root, bool* changed) -> LONG {
      RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      RegValue* v = k->FindValue(name);
      if (v == nullptr) {
        k->values.push_back(RegValue{name, type, data});
        *changed = true;
      } else if (v->type != type || v->data != data) {
        v->type = type;
        v->data = data;
        *changed = true;
      }
      return ERROR_SUCCESS;
    });
  }

  LONG DeleteValue(const std::string& path, const std::string& name) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Modify([&](RegKey& root, bool* changed) -> LONG {
      RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      if (!k->RemoveValue(name)) return Fail(ERROR_FILE_NOT_FOUND, "no such value", false);
      *changed = true;
      return ERROR_SUCCESS;
    });
  }

  LONG EnumKey(const std::string& path, DWORD index, std::string* name,
               std::string* keyClass) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Read([&](const RegKey& root) -> LONG {
      const RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
      if (name) *name = k->subkeys[index]->name;
      if (keyClass) *keyClass = k->subkeys[index]->keyClass;
      return ERROR_SUCCESS;
    });
  }

  LONG EnumValue(const std::string& path, DWORD index, ValueInfo* out) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Read([&](const RegKey& root) -> LONG {
      const RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
      const RegValue& v = k->values[index];
      *out = ValueInfo{v.name, v.type, v.data};
      return ERROR_SUCCESS;
    });
  }

  LONG QueryInfo(const std::string& path, KeyInfo* out) override {
    std::vector<std::string> parts;
    if (LONG rc = Parts(path, &parts); rc != ERROR_SUCCESS) return rc;
    return Read([&](const RegKey& root) -> LONG {
      const RegKey* k = Find(root, parts);
      if (k == nullptr) return Fail(ERROR_KEY_DELETED, "key was deleted: " + path, false);
      *out = KeyInfo{};
      out->keyClass = k->keyClass;
      out->subKeys = DWORD(k->subkeys.size());
      out->values = DWORD(k->values.size());
      for (const auto& s : k->subkeys) out->maxSubKeyLen = std::max<DWORD>(out->maxSubKeyLen, DWORD(s->name.size()));
      for (const auto& v : k->values) {
        out->maxValueNameLen = std::max<DWORD>(out->maxValueNameLen, DWORD(v.name.size()));
        out->maxValueLen = std::max<DWORD>(out->maxValueLen, DWORD(v.data.size()));
      }
      return ERROR_SUCCESS;
    });
  }

 private:
  std::string Full(const std::string& path) const { return JoinPath(prefix_, path); }

  size_t PrefixDepth() const {
    return prefix_.empty() ? 0 : size_t(std::count(prefix_.begin(), prefix_.end(), '\\')) + 1;
  }

  // The levels of path below the file's root key (the classes root's prefix included).
  LONG Parts(const std::string& path, std::vector<std::string>* parts) const {
    std::string why;
    if (!SplitPath(Full(path), kMaxKeyDepth, parts, &why))
      return Fail(ERROR_INVALID_PARAMETER, "bad key name: " + Shown(path) + ": " + why, false);
    return ERROR_SUCCESS;
  }

  static RegKey* Find(const RegKey& root, const std::vector<std::string>& parts) {
    const RegKey* k = &root;
    for (const std::string& p : parts) {
      k = k->FindSubkey(p);
      if (k == nullptr) return nullptr;
    }
    return const_cast<RegKey*>(k);
  }

  // A writer first creates the folder when it is missing. Then the folder, when there is one,
  // must be one that no other user could have written.
  LONG CheckFolder(bool create) {
    if (create) {
      // The hive's folder is 0700 whatever the umask, the folders above 0755 at most, so no other
      // user can write any of them; a folder that exists keeps its mode and is judged below.
      int err = 0;
      if (!base::MakeFolders(folder_, 0700, 0755, nullptr, &err))
        return Fail(ErrnoCode(err), "cannot create " + folder_ + ": " + std::strerror(err), true);
    }
    struct stat st;
    // No folder, no hive: a reader sees an empty one, and a writer's failure to use it is
    // reported by the steps that follow.
    if (::stat(folder_.c_str(), &st) != 0) return ERROR_SUCCESS;
    return CheckNotWritableByOthers(st, "folder", folder_);
  }

  // Opens the hive file for reading (no descriptor when there is none yet) and checks who could
  // have written it; *st is the opened file's.
  LONG OpenFile(base::UniqueFd* fd, struct stat* st) {
    g_hiveOpens.fetch_add(1, std::memory_order_relaxed);
    int raw = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int err = errno;
    fd->reset(raw);
    if (!*fd) {
      if (err == ENOENT) return ERROR_SUCCESS;
      return Fail(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD,
                  "cannot open " + file_ + ": " + std::strerror(err), true);
    }
    if (::fstat(fd->get(), st) != 0)
      return Fail(ERROR_CANTREAD, "cannot stat " + file_ + ": " + std::strerror(errno), true);
    return CheckNotWritableByOthers(*st, "file", file_);
  }

  // The parsed tree while the file is the one it was parsed from, without opening it: a stat
  // instead of an open, a lock and a read. Null when it has to be read.
  std::shared_ptr<const RegKey> Cached(LONG* rc) {
    *rc = ERROR_SUCCESS;
    struct stat st;
    if (::stat(file_.c_str(), &st) != 0) return nullptr;
    {
      std::lock_guard<std::mutex> g(cacheLock_);
      if (!cacheTree_ || !cacheIdentity_ || !(*cacheIdentity_ == FileIdentity(st))) return nullptr;
    }
    // Owner and mode are checked as on every read.
    if ((*rc = CheckNotWritableByOthers(st, "file", file_)) != ERROR_SUCCESS) return nullptr;
    std::lock_guard<std::mutex> g(cacheLock_);
    return cacheTree_;
  }

  // Opens (creating when asked) the lock file and takes the lock. A reader that cannot open the
  // lock file gets no descriptor and reads without it.
  LONG Lock(bool exclusive, base::UniqueFd* lock) {
    std::string lockFile = file_ + ".lock";
    base::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd && !exclusive && (errno == ENOENT || errno == EACCES || errno == EROFS)) {
      // A reader without a folder or without write access still reads (the rename keeps the
      // file whole); only writers need the lock to serialise.
      lock->reset();
      return ERROR_SUCCESS;
    }
    if (!fd)
      return Fail(ErrnoCode(errno), "cannot open " + lockFile + ": " + std::strerror(errno), true);
    while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      return Fail(ERROR_CANTOPEN, "cannot lock " + lockFile + ": " + std::strerror(errno), true);
    }
    *lock = std::move(fd);
    return ERROR_SUCCESS;
  }

  // A writer killed between creating its temporary file and the rename leaves that file behind.
  // Under the exclusive lock no other writer is at work, so every temporary file of this hive is
  // such a leftover. Failing to remove one costs only space: it is logged, the write goes on.
  void RemoveStaleTemporaries() {
    const std::string prefix = "." + std::filesystem::path(file_).filename().string() + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!IsTemporaryName(it->path().filename().string(), prefix)) continue;
      const std::string path = it->path().string();
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) == 0) {
        syslog(LOG_WARNING, "registry: removed %s, left by a write that did not finish",
               path.c_str());
      } else if (errno != ENOENT) {
        syslog(LOG_WARNING, "registry: cannot remove %s: %s", path.c_str(), std::strerror(errno));
      }
    }
  }

  // Reads and parses the file; the caller holds a lock. An absent file is an empty hive.
  LONG Load(std::shared_ptr<const RegKey>* tree, std::string* text) {
    base::UniqueFd fd;
    struct stat st {};
    if (LONG rc = OpenFile(&fd, &st); rc != ERROR_SUCCESS) return rc;
    if (!fd) {
      text->clear();
    } else if (!ReadAll(fd.get(), text)) {
      return Fail(ERROR_CANTREAD, "cannot read " + file_ + ": " + std::strerror(errno), true);
    }
    // Only a file read whole and settled may be known by its identity from now on.
    std::optional<FileIdentity> identity;
    if (fd && Settled(st)) identity.emplace(st);
    {
      std::lock_guard<std::mutex> g(cacheLock_);
      if (cacheTree_ && *text == cacheText_) {
        cacheIdentity_ = identity;
        *tree = cacheTree_;
        return ERROR_SUCCESS;
      }
    }
    auto root = std::make_shared<RegKey>();
    std::string why;
    if (!ParseHive(*text, rootName_, root.get(), &why))
      return Fail(ERROR_BADDB, "malformed hive " + file_ + ", " + why, true);
    std::lock_guard<std::mutex> g(cacheLock_);
    cacheText_ = *text;
    cacheTree_ = root;
    cacheIdentity_ = identity;
    *tree = root;
    return ERROR_SUCCESS;
  }

  LONG Read(const std::function<LONG(const RegKey&)>& fn) {
    if (LONG rc = CheckFolder(false); rc != ERROR_SUCCESS) return rc;
    LONG rc = ERROR_SUCCESS;
    if (std::shared_ptr<const RegKey> cached = Cached(&rc)) return fn(*cached);
    if (rc != ERROR_SUCCESS) return rc;
    base::UniqueFd lock;
    rc = Lock(false, &lock);
    if (rc != ERROR_SUCCESS) return rc;
    std::shared_ptr<const RegKey> tree;
    std::string text;
    rc = Load(&tree, &text);
    if (rc != ERROR_SUCCESS) return rc;
    return fn(*tree);
  }

  LONG Modify(const std::function<LONG(RegKey&, bool*)>& fn) {
    if (LONG rc = CheckFolder(true); rc != ERROR_SUCCESS) return rc;
    base::UniqueFd lock;
    LONG rc = Lock(true, &lock);
    if (rc != ERROR_SUCCESS) return rc;
    RemoveStaleTemporaries();
    // The cached tree is shared with readers: a change works on a private parse of the file.
    std::string text;
    base::UniqueFd hive;
    struct stat st {};
    if (rc = OpenFile(&hive, &st); rc != ERROR_SUCCESS) return rc;
    if (hive && !ReadAll(hive.get(), &text))
      return Fail(ERROR_CANTREAD, "cannot read " + file_ + ": " + std::strerror(errno), true);
    hive.reset();
    RegKey root;
    std::string why;
    if (!ParseHive(text, rootName_, &root, &why))
      return Fail(ERROR_BADDB, "malformed hive " + file_ + ", " + why, true);
    bool changed = false;
    rc = fn(root, &changed);
    if (rc != ERROR_SUCCESS || !changed) return rc;
    return Publish(SerializeHive(root, rootName_));
  }

  LONG Publish(const std::string& text) {
    base::AtomicFile file(file_, 0600);
    if (!file.Open())
      return Fail(ErrnoCode(file.errnum()), "cannot create a temporary file beside " + file_ +
                                                ": " + std::strerror(file.errnum()), true);
    if (!(file.Write(text) && file.Commit())) {
      if (!file.renamed())
        return Fail(ErrnoCode(file.errnum()),
                    "cannot write " + file_ + ": " + std::strerror(file.errnum()), true);
      // Only the folder sync failed: the new text is in place and synced, only the rename may
      // not survive a crash. Callers cannot undo it, so the change stands.
      syslog(LOG_WARNING, "registry: %s", file.error().c_str());
    }
    std::lock_guard<std::mutex> g(cacheLock_);
    cacheText_.clear();
    cacheTree_.reset();
    cacheIdentity_.reset();
    return ERROR_SUCCESS;
  }

  std::string file_;
  std::string folder_;
  std::string rootName_;
  std::string prefix_;
  std::mutex cacheLock_;
  std::string cacheText_;
  std::shared_ptr<const RegKey> cacheTree_;
  std::optional<FileIdentity> cacheIdentity_;  // the file cacheTree_ was read from, when settled
};

std::atomic<RemoteConnector> g_remoteConnector{nullptr};

bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

// Resolves a handle (predefined or opened) to its hive and path.
LONG Resolve(HKEY key, std::shared_ptr<Hive>* hive, std::string* path, bool* writable) {
  if (IsPredefined(key)) {
    *hive = LocalHive(key);
    path->clear();
    *writable = true;
    return ERROR_SUCCESS;
  }
  if (key == nullptr || key->magic != RegKeyHandle::kMagic)
    return Fail(ERROR_INVALID_HANDLE, "invalid key handle", false);
  *hive = key->hive;
  *path = key->path;
  *writable = key->writable;
  return ERROR_SUCCESS;
}

bool WantsWrite(REGSAM sam) {
  return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */)) != 0;
}

// Resolves a handle plus an optional subkey path to the hive and the full path. The handle's own
// levels count towards the depth limit.
LONG ResolveSub(HKEY key, const char* subKey, std::shared_ptr<Hive>* hive, std::string* full) {
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  std::string sub = subKey ? subKey : "";
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  *full = JoinPath(path, sub);
  std::vector<std::string> parts;
  std::string why;
  if (!SplitPath(*full, kMaxKeyDepth, &parts, &why))
    return Fail(ERROR_INVALID_PARAMETER, "bad key name: " + Shown(sub) + ": " + why, false);
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer whose size (in, with room for the zero) and length (out,
// without it) are in *size.
LONG CopyName(const std::string& name, char* buf, DWORD* size) {
  if (size == nullptr) return buf ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (buf == nullptr) {
    *size = DWORD(name.size());
    return ERROR_SUCCESS;
  }
  if (name.size() + 1 > *size) {
    *size = DWORD(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  *size = DWORD(name.size());
  return ERROR_SUCCESS;
}

LONG CopyData(const std::string& data, BYTE* buf, DWORD* size) {
  if (buf != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (size == nullptr) return ERROR_SUCCESS;
  if (buf == nullptr) {
    *size = DWORD(data.size());
    return ERROR_SUCCESS;
  }
  if (data.size() > *size) {
    *size = DWORD(data.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buf, data.data(), data.size());
  *size = DWORD(data.size());
  return ERROR_SUCCESS;
}

}  // namespace

std::string HivePath(HKEY predefined) {
  if (predefined == HKEY_CURRENT_USER) {
    if (const char* p = std::getenv("MERROWTIDE_HKCU"); p && *p) return p;
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
      base = x;
    } else {
      const char* home = std::getenv("HOME");
      base = std::filesystem::path(home && *home ? home : "/root") / ".config";
    }
    return (base / "merrowtide" / "HKCU.reg").string();
  }
  return RootedPath("/etc/registry/HKLM.reg");
}

bool HiveStamp(HKEY predefined, std::string* stamp) {
  if (predefined != HKEY_LOCAL_MACHINE && predefined != HKEY_CURRENT_USER && predefined != HKEY_CLASSES_ROOT)
    return false;
  struct stat st;
  if (::stat(HivePath(predefined == HKEY_CURRENT_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE).c_str(), &st) !=
      0) {
    if (errno != ENOENT) return false;
    *stamp = "absent";
    return true;
  }
  if (!Settled(st)) return false;
  char text[160];
  std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%ld:%lld.%ld", (unsigned long long)st.st_dev,
                (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  *stamp = text;
  return true;
}

uint64_t HiveFileOpens() { return g_hiveOpens.load(std::memory_order_relaxed); }

std::shared_ptr<Hive> LocalHive(HKEY predefined) {
  // One hive object per file, so the parse cache is shared by every handle on it.
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<Hive>> hives;
  bool user = predefined == HKEY_CURRENT_USER;
  std::string file = HivePath(user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
  std::string prefix = predefined == HKEY_CLASSES_ROOT ? "Software\\Classes" : "";
  std::string id = file + "|" + prefix;
  std::lock_guard<std::mutex> g(lock);
  auto& h = hives[id];
  if (!h) h = std::make_shared<FileHive>(file, user ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE", prefix);
  return h;
}

HKEY MakeKeyHandle(std::shared_ptr<Hive> hive, const std::string& path, bool writable) {
  auto* h = new RegKeyHandle;
  h->hive = std::move(hive);
  h->path = path;
  h->writable = writable;
  return h;
}

void RegSetRemoteConnector(RemoteConnector connector) { g_remoteConnector.store(connector); }

LONG QueryValue(HKEY key, const std::string& name, DWORD* type, std::string* data) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  return hive->QueryValue(path, name, type, data);
}

LONG SetValue(HKEY key, const std::string& name, DWORD type, const std::string& data) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  if (!writable) return Fail(ERROR_ACCESS_DENIED, "key was opened for reading", false);
  return hive->SetValue(path, name, type, data);
}

LONG DeleteValue(HKEY key, const std::string& name) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  if (!writable) return Fail(ERROR_ACCESS_DENIED, "key was opened for reading", false);
  return hive->DeleteValue(path, name);
}

LONG EnumValue(HKEY key, DWORD index, ValueInfo* out) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  return hive->EnumValue(path, index, out);
}

LONG EnumKey(HKEY key, DWORD index, std::string* name, std::string* keyClass) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  return hive->EnumKey(path, index, name, keyClass);
}

}  // namespace merrowtide::registry

using namespace merrowtide::registry;

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD, REGSAM sam, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<Hive> hive;
  std::string full;
  if (LONG rc = ResolveSub(key, subKey, &hive, &full); rc != ERROR_SUCCESS) return rc;
  if (LONG rc = hive->OpenKey(full, WantsWrite(sam)); rc != ERROR_SUCCESS) return rc;
  *result = MakeKeyHandle(hive, full, WantsWrite(sam));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD, const char* keyClass, DWORD, REGSAM sam,
                    const void*, PHKEY result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<Hive> hive;
  std::string full;
  if (LONG rc = ResolveSub(key, subKey, &hive, &full); rc != ERROR_SUCCESS) return rc;
  bool created = false;
  if (LONG rc = hive->CreateKey(full, keyClass ? keyClass : "", &created); rc != ERROR_SUCCESS)
    return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = MakeKeyHandle(hive, full, WantsWrite(sam) || sam == 0);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  if (key == nullptr || key->magic != RegKeyHandle::kMagic) return ERROR_INVALID_HANDLE;
  key->magic = 0;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                     DWORD* dataSize) {
  DWORD t = REG_NONE;
  std::string d;
  LONG rc = QueryValue(key, valueName ? valueName : "", &t, &d);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = t;
  return CopyData(d, data, dataSize);
}

LONG RegSetValueEx(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                   DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  return SetValue(key, valueName ? valueName : "", type,
                  std::string(reinterpret_cast<const char*>(data), data ? dataSize : 0));
}

LONG RegDeleteValue(HKEY key, const char* valueName) {
  return DeleteValue(key, valueName ? valueName : "");
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  std::shared_ptr<Hive> hive;
  std::string full;
  if (LONG rc = ResolveSub(key, subKey, &hive, &full); rc != ERROR_SUCCESS) return rc;
  return hive->DeleteKey(full);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char* keyClass,
                  DWORD* classSize, void*) {
  std::string n, c;
  LONG rc = EnumKey(key, index, &n, &c);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyName(n, name, nameSize);
  if (rc != ERROR_SUCCESS) return rc;
  if (keyClass || classSize) return CopyName(c, keyClass, classSize);
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize, DWORD*,
                  DWORD* type, BYTE* data, DWORD* dataSize) {
  ValueInfo v;
  LONG rc = EnumValue(key, index, &v);
  if (rc != ERROR_SUCCESS) return rc;
  rc = CopyName(v.name, valueName, valueNameSize);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = v.type;
  return CopyData(v.data, data, dataSize);
}

LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classSize, DWORD*, DWORD* subKeys,
                     DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                     DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                     void*) {
  std::shared_ptr<Hive> hive;
  std::string path;
  bool writable;
  if (LONG rc = Resolve(key, &hive, &path, &writable); rc != ERROR_SUCCESS) return rc;
  Hive::KeyInfo info;
  if (LONG rc = hive->QueryInfo(path, &info); rc != ERROR_SUCCESS) return rc;
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
  if (maxClassLen) *maxClassLen = DWORD(info.keyClass.size());
  if (values) *values = info.values;
  if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
  if (maxValueLen) *maxValueLen = info.maxValueLen;
  if (securityDescriptor) *securityDescriptor = 0;
  if (keyClass || classSize) return CopyName(info.keyClass, keyClass, classSize);
  return ERROR_SUCCESS;
}

LONG RegConnectRegistry(const char* machineName, HKEY key, PHKEY result) {
  if (result == nullptr || !IsPredefined(key) || key == HKEY_CLASSES_ROOT)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string machine = machineName ? machineName : "";
  while (machine.size() >= 1 && machine[0] == '\\') machine.erase(0, 1);
  if (machine.empty()) {
    *result = MakeKeyHandle(LocalHive(key), "", true);
    return ERROR_SUCCESS;
  }
  RemoteConnector connector = g_remoteConnector.load();
  if (connector == nullptr)
    return Fail(ERROR_BAD_NETPATH, "cannot connect to the registry of " + machine, false);
  std::shared_ptr<Hive> hive;
  LONG rc = connector(machine, key, &hive);
  if (rc != ERROR_SUCCESS) return rc;
  *result = MakeKeyHandle(hive, "", true);
  return ERROR_SUCCESS;
}

const char* RegLastErrorText() { return t_lastError.c_str(); }
