// Single-instance guard: what a program's named mutex, taken with a zero wait, was for.
//
// The lock is an exclusive flock on $MERROWTIDE_ROOT/run/<name>.lock, held until the object is
// destroyed or the process ends. The kernel drops it however the process ends, so a crashed
// instance never keeps the next one out. The holder writes its pid into the file, for people.
//
// run/ is created by the instance owner with mode 0755, so another account cannot squat the name.
//
// Failures: TryAcquire returns false both when another process holds the lock and when the file
// cannot be opened; the second is logged to stderr with the path and errno text.
#pragma once

#include <string>

#include "platform/base/unique_fd.h"

namespace merrowtide {

class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::string name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this object holds the lock (now or already). Never waits.
  [[nodiscard]] bool TryAcquire();
  bool IsHeld() const { return m_held; }

  // Gives the lock up at once (the destructor does the same).
  void Release();

  const std::string& Name() const { return m_name; }

  // The lock file of a name in the current instance root.
  static std::string LockPath(const std::string& name);

 private:
  std::string m_name;
  base::UniqueFd m_fd;
  bool m_held = false;
};

}  // namespace merrowtide
