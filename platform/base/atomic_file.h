// Durable replacement of a whole file: readers see the old file or the new one, never a part.
//
// The new text goes to a temporary file in the target's own folder (".<name>.XXXXXX", so folder
// scanners that skip dot files never pick it up). Commit() syncs it, renames it over the target
// and syncs the folder, so the new file survives a crash once Commit() has returned true. A file
// that is destroyed without a successful Commit() removes its temporary file.
//
// Failures: every step returns false and keeps the errno and a text naming the step and the path
// (error()); nothing is logged here, the caller decides. After a failed Write() or Commit() the
// target is untouched, except that a failed folder sync (the last step) leaves the new file in
// place without the guarantee of durability: renamed() says which.
//
// Threads: one object belongs to one thread; different objects may write different targets.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

namespace merrowtide::base {

class AtomicFile {
 public:
  // The steps a test can make fail through the fault seam below.
  enum class Step { Create, Write, Sync, Rename, SyncFolder };

  // mode: permission bits of the new file, applied with fchmod (not reduced by the umask).
  explicit AtomicFile(std::string path, mode_t mode = 0600);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file. The target's folder must exist.
  [[nodiscard]] bool Open();
  // Appends all of data (short writes and EINTR are continued).
  [[nodiscard]] bool Write(std::string_view data);
  // fsync, rename over the target, fsync of the folder.
  [[nodiscard]] bool Commit();
  // Commit without its last step, for a caller that syncs the folder itself, so that one sync
  // of the folder can cover the files of several writers: the new file survives a crash only
  // once that sync has succeeded.
  [[nodiscard]] bool CommitWithoutFolderSync();
  // Ends the writing without a commit: the data is started on its way to the disk and the
  // descriptor closed, so that many written files can wait for one commit together without a
  // descriptor each (the commit opens the temporary file again to sync it; a write error the disk
  // reports meanwhile is still reported there, as the system keeps it for the next sync).
  [[nodiscard]] bool Park();
  // CommitWithoutFolderSync for several files at once, with the waits for the disk shared: the
  // writeback of every file is started, then each is synced, and only then are they renamed (a
  // rename between two syncs would make each sync wait for a journal commit of its own). On a
  // failure, *failed (when given) names the file whose error() tells it: a failed sync renames
  // none of them; a failed rename leaves those before it renamed (renamed() says which). Many
  // files are synced on a few threads at once: each sync mostly waits for the disk.
  [[nodiscard]] static bool CommitTogetherWithoutFolderSync(const std::vector<AtomicFile*>& files,
                                                            AtomicFile** failed);
  // Removes the temporary file now; the target stays as it was.
  void Discard();

  // The temporary file's descriptor for callers that write by other means (-1 when not open).
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }
  bool renamed() const { return renamed_; }
  int errnum() const { return errno_; }
  // For a caller that reports a failure through errno: the step's error when a step failed,
  // else errno as it stands (a failure of the caller's own).
  void KeepErrno() const {
    if (errno_ != 0) errno = errno_;
  }
  const std::string& error() const { return error_; }

  // Fault seam for tests: called before each step; a non-zero result is taken as that step's
  // errno and the step fails as if the system had reported it. Null (the default) injects nothing.
  using FaultHook = int (*)(Step step, const std::string& target);
  static void SetFaultHookForTesting(FaultHook hook);

 private:
  bool Fail(Step step, int err);
  bool SyncAndClose();
  bool Rename();

  std::string path_;
  std::string temp_;
  mode_t mode_;
  UniqueFd fd_;
  bool renamed_ = false;
  bool parked_ = false;
  int errno_ = 0;
  std::string error_;
};

const char* StepName(AtomicFile::Step step);

// The whole cycle for a text that is at hand: Open, Write, Commit. On failure *error (when given)
// holds the reason.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view data,
                                       mode_t mode, std::string* error);

// fsync of a folder, after an entry in it was created, renamed or removed.
[[nodiscard]] bool SyncFolder(const std::string& folder);

}  // namespace merrowtide::base
