// SpoolFilePool: empty incoming spool files made ahead of the MAIL commands that take them.
//
// Creating a file can cost a millisecond on a spool that creates and removes files all day (the
// file system looks for a free inode past those it freed recently), and a client that sends its
// transactions one after another, as the list server does, would wait for that at every MAIL. A
// thread of the pool makes the files meanwhile: each is an opened AtomicFile under its hidden
// temporary name, so nothing sees it before its commit, and one left by a stopped server is
// removed with the other unfinished temporary files at the next start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

class SpoolFilePool {
 public:
  // Up to `size` files for spool files in `folder` (which ends with "/"), with permission bits `mode`.
  SpoolFilePool(std::string folder, mode_t mode, size_t size);
  SpoolFilePool(const SpoolFilePool&) = delete;
  SpoolFilePool& operator=(const SpoolFilePool&) = delete;
  // Stops the thread; the files not taken are removed.
  ~SpoolFilePool();

  // An opened file for a new spool file in `folder`, or null when none is ready or the pool
  // serves another folder: the caller then makes its own (and meets any error itself). The pool
  // makes its first files at the first call, and makes another for each one taken.
  std::unique_ptr<base::AtomicFile> Take(const std::string& folder);

 private:
  void Run();

  const std::string folder_;
  const mode_t mode_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<base::AtomicFile>> ready_;
  bool wanted_ = false;  // set by Take: a failed make waits for it, so a full disk is not hammered
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace merrowtide::mail
