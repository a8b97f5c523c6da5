// SpoolFilePool: empty incoming spool files made ahead of the MAIL commands that take them.
//
// Creating a file can cost a millisecond on a spool that creates and removes files all day (the
// file system looks for a free inode past those it freed recently), and a client that sends its
// transactions one after another, as the list server does, would wait for that at every MAIL. A
// thread of the pool makes the files meanwhile: each is an opened AtomicFile under its hidden
// temporary name, so nothing sees it before its commit, and one left by a stopped server is
// removed with the other unfinished temporary files at the next start. The pool makes up for the
// files taken once the transaction that took them is answered, while its client prepares the next:
// made during the transaction, they took the processor from its session in the middle of its
// commands.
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
  // makes its first files at the first call, and at once whenever a call takes the last one.
  std::unique_ptr<base::AtomicFile> Take(const std::string& folder);
  // A transaction is answered: the pool makes up for the files taken. Nothing before a first Take.
  void Refill();
  // Files ready to be taken. A file shows in the folder a moment before it is ready, so tests
  // that count the folder wait for this as well.
  size_t ReadyCount();

 private:
  void Run();

  const std::string folder_;
  const mode_t mode_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<base::AtomicFile>> ready_;
  bool taken_ = false;   // a Take for folder_ came: Refill has something to make up for
  bool making_ = false;  // set by Take and Refill; a failed make waits for them, so a full disk is not hammered
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace merrowtide::mail
