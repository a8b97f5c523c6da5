#include "platform/sync/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sync/run_files.h"

namespace merrowtide {

SingleInstanceLock::SingleInstanceLock(std::string name) : m_name(std::move(name)) {}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

std::string SingleInstanceLock::LockPath(const std::string& name) {
  return RunFilePath(name + ".lock");
}

bool SingleInstanceLock::TryAcquire() {
  if (m_held) return true;
  if (!m_fd) {
    std::string error;
    std::string path = RunFilePath(m_name + ".lock", &error);
    if (path.empty()) {
      std::fprintf(stderr, "single instance %s: %s\n", m_name.c_str(), error.c_str());
      return false;
    }
    m_fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!m_fd) {
      std::fprintf(stderr, "single instance: cannot open %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  int rc;
  do {
    rc = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  m_held = true;
  std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is only a hint for people; a failed write leaves the lock as good as before. It is
  // written in place, not by rename: the file's inode is the lock, and a replaced file would let
  // the next instance lock a different one.
  if (::ftruncate(m_fd.get(), 0) == 0) (void)!::pwrite(m_fd.get(), pid.data(), pid.size(), 0);
  return true;
}

void SingleInstanceLock::Release() {
  m_fd.reset();
  m_held = false;
}

}  // namespace merrowtide
