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
  if (m_fd < 0) {
    std::string error;
    std::string path = RunFilePath(m_name + ".lock", &error);
    if (path.empty()) {
      std::fprintf(stderr, "single instance %s: %s\n", m_name.c_str(), error.c_str());
      return false;
    }
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) {
      std::fprintf(stderr, "single instance: cannot open %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  int rc;
  do {
    rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  m_held = true;
  std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is only a hint for people; a failed write leaves the lock as good as before.
  if (::ftruncate(m_fd, 0) == 0) (void)!::pwrite(m_fd, pid.data(), pid.size(), 0);
  return true;
}

void SingleInstanceLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_held = false;
}

}  // namespace merrowtide
