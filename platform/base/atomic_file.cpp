/*
 * Replaces a file by writing a temporary one beside it, syncing that and renaming it over the
 * target, so whoever opens the path finds the old content or the new, not a half-written mix. An
 * AtomicFile goes through Open, Write, optionally Park, then a commit; each failing step records
 * its errno and message through Fail. Until the rename succeeds temp_ names the temporary file,
 * which Discard removes, at the latest on destruction. A group commit syncs every file before it
 * renames the first.
 */
#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace merrowtide::base {

namespace {

// A commit of many files syncs them on up to this many threads, one for each this many files.
constexpr size_t kSyncThreads = 4;
constexpr size_t kFilesPerSyncThread = 16;

std::atomic<AtomicFile::FaultHook> g_faultHook{nullptr};

// Zero means go on; any other value is taken as the errno of a failed step.
int Injected(AtomicFile::Step step, const std::string& target) {
  AtomicFile::FaultHook hook = g_faultHook.load();
  return hook ? hook(step, target) : 0;
}

// A bare file name has no parent path, so its folder is the current one.
std::string FolderOf(const std::string& path) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

}  // namespace

// Each phrase completes the message in Fail, between "cannot" and the path.
const char* StepName(AtomicFile::Step step) {
  switch (step) {
    case AtomicFile::Step::Create: return "create a temporary file for";
    case AtomicFile::Step::Write: return "write";
    case AtomicFile::Step::Sync: return "sync";
    case AtomicFile::Step::Rename: return "rename the new file over";
    case AtomicFile::Step::SyncFolder: return "sync the folder of";
  }
  return "write";
}

void AtomicFile::SetFaultHookForTesting(FaultHook hook) { g_faultHook.store(hook); }

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

AtomicFile::~AtomicFile() { Discard(); }

// Takes the error as a value because building the message may change errno. Returns false so that
// callers can return its result directly.
bool AtomicFile::Fail(Step step, int err) {
  errno_ = err;
  error_ = std::string("cannot ") + StepName(step) + " " + path_ + ": " + std::strerror(err);
  return false;
}

bool AtomicFile::Open() {
  Discard();
  renamed_ = false;
  parked_ = false;
  std::filesystem::path target(path_);
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkostemp fills in the six X's in place.
  temp_ = (std::filesystem::path(FolderOf(path_)) / ("." + target.filename().string() + ".XXXXXX"))
              .string();
  // temp_ is cleared on failure so that Discard does not unlink a file this object never created.
  if (int err = Injected(Step::Create, path_)) {
    temp_.clear();
    return Fail(Step::Create, err);
  }
  int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    temp_.clear();
    return Fail(Step::Create, err);
  }
  fd_.reset(fd);
  // mkostemp creates the file for its owner only; fchmod then sets the exact mode, which the umask
  // does not reduce.
  if (::fchmod(fd, mode_) != 0) return Fail(Step::Create, errno);
  return true;
}

bool AtomicFile::Write(std::string_view data) {
  if (!fd_) return Fail(Step::Write, EBADF);
  if (int err = Injected(Step::Write, path_)) {
    // A real failing disk may have taken part of the text: so does the injected failure.
    (void)!::write(fd_.get(), data.data(), data.size() / 2);
    return Fail(Step::Write, err);
  }
  // A write may take only part of the data, so the rest is tried again.
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Step::Write, errno);
    }
    if (n == 0) return Fail(Step::Write, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AtomicFile::Commit() {
  if (!CommitWithoutFolderSync()) return false;
  // The target is already replaced by now: a failure from here on means the new name may not
  // survive a crash, not that the old file is still in place.
  if (int err = Injected(Step::SyncFolder, path_)) return Fail(Step::SyncFolder, err);
  if (!SyncFolder(FolderOf(path_))) return Fail(Step::SyncFolder, errno);
  return true;
}

// Frees the descriptor but keeps the temporary file, so many written files can await a commit
// without holding descriptors. SyncAndClose opens it again.
bool AtomicFile::Park() {
  if (!fd_) return Fail(Step::Write, EBADF);
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: the sync decides
  if (!fd_.Close()) return Fail(Step::Write, errno);
  parked_ = true;
  return true;
}

bool AtomicFile::SyncAndClose() {
  if (!fd_ && parked_ && !temp_.empty()) {
    // Read-only is enough for fsync, and O_NOFOLLOW fails if a symbolic link has taken the name.
    fd_.reset(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd_) return Fail(Step::Sync, errno);
  }
  if (!fd_) return Fail(Step::Sync, EBADF);
  if (int err = Injected(Step::Sync, path_)) return Fail(Step::Sync, err);
  if (::fsync(fd_.get()) != 0) return Fail(Step::Sync, errno);
  // A close error after a successful fsync is still a write error on some file systems.
  if (!fd_.Close()) return Fail(Step::Sync, errno);
  return true;
}

bool AtomicFile::Rename() {
  if (int err = Injected(Step::Rename, path_)) return Fail(Step::Rename, err);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(Step::Rename, errno);
  // The temporary name is gone after the rename, so Discard must have nothing left to unlink.
  temp_.clear();
  renamed_ = true;
  return true;
}

// The sync comes first, and its failure prevents the rename, so unsynced content does not replace
// the target.
bool AtomicFile::CommitWithoutFolderSync() { return SyncAndClose() && Rename(); }

bool AtomicFile::CommitTogetherWithoutFolderSync(const std::vector<AtomicFile*>& files, AtomicFile** failed) {
  // Only a hint to begin writing now: the fsync below is what makes each file durable.
  for (AtomicFile* file : files)
    if (file->fd_) (void)::sync_file_range(file->fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // The first failure in the files' order is the one reported, however the threads ran.
  std::atomic<size_t> firstFailed{files.size()};
  // Slice k takes files k, k + step, k + 2 * step and so on. It stops only at indexes not below
  // the first known failure, so an earlier failure is still found.
  auto syncSlice = [&](size_t from, size_t step) {
    for (size_t i = from; i < files.size() && i < firstFailed.load(); i += step) {
      if (files[i]->SyncAndClose()) continue;
      size_t seen = firstFailed.load();
      // Lowers firstFailed to i unless another thread has stored a smaller index; a failed
      // exchange reloads seen.
      while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  // 40 files give 2 helpers and so 3 slices with the calling thread's own; fewer than 16 give
  // none.
  const size_t helpers = std::min(kSyncThreads - 1, files.size() / kFilesPerSyncThread);
  std::vector<std::thread> threads;
  for (size_t k = 1; k <= helpers; ++k) {
    try {
      threads.emplace_back(syncSlice, k, helpers + 1);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the slices of those not started are synced here
    }
  }
  const size_t started = threads.size();
  syncSlice(0, helpers + 1);
  for (size_t k = started + 1; k <= helpers; ++k) syncSlice(k, helpers + 1);
  for (std::thread& t : threads) t.join();
  if (firstFailed.load() < files.size()) {
    if (failed != nullptr) *failed = files[firstFailed.load()];
    return false;
  }
  // Reached only when every file is synced. A rename failing midway leaves the earlier files
  // replaced.
  for (AtomicFile* file : files) {
    if (!file->Rename()) {
      if (failed != nullptr) *failed = file;
      return false;
    }
  }
  return true;
}

void AtomicFile::Discard() {
  fd_.reset();
  if (!temp_.empty()) {
    (void)::unlink(temp_.c_str());  // nothing else to do when it is already gone
    temp_.clear();
  }
}

bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                         std::string* error) {
  AtomicFile file(path, mode);
  if (file.Open() && file.Write(data) && file.Commit()) return true;
  if (error) *error = file.error();
  return false;
}

bool SyncFolder(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  if (::fsync(dir.get()) != 0) {
    // Closing the folder may overwrite errno, which Commit reads for its message.
    int err = errno;
    dir.reset();
    errno = err;
    return false;
  }
  return true;
}

}  // namespace merrowtide::base
