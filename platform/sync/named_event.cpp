#include "platform/sync/named_event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sync/run_files.h"

namespace merrowtide {

namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::Create(const std::string& name, std::string* error) {
  Close();
  m_set.store(false);
  std::string path = RunFilePath(name, error);
  if (path.empty()) return false;
  // A fresh file published by rename: a reader never sees an empty or half-written pid, and a
  // stale file of a dead owner is simply replaced.
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (error) *error = ErrnoText("cannot create", temp);
    return false;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (FlockRetry(fd, LOCK_SH) != 0 ||
      ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = ErrnoText("cannot publish", path);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  m_fd = fd;
  m_name = name;
  m_path = path;
  return true;
}

void NamedEvent::Close() {
  if (m_fd < 0) return;
  // Remove the name only while it is still ours: a later owner may have replaced the file.
  struct stat mine {}, current {};
  if (::fstat(m_fd, &mine) == 0 && ::lstat(m_path.c_str(), &current) == 0 &&
      mine.st_dev == current.st_dev && mine.st_ino == current.st_ino) {
    ::unlink(m_path.c_str());
  }
  ::close(m_fd);
  m_fd = -1;
}

bool SetNamedEvent(const std::string& name, std::string* error) {
  std::string path = RunFilePath(name, error);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (error) *error = ErrnoText("no such event", path);
    return false;
  }
  // The owner holds a shared lock; only an exclusive one can tell whether anybody does.
  if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    ::close(fd);
    if (error) *error = "event " + name + " has no live owner";
    return false;
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  char* end = nullptr;
  long pid = n > 0 ? std::strtol(buf, &end, 10) : 0;
  if (pid <= 1 || end == buf) {
    if (error) *error = "event " + name + " names no process";
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    if (error) *error = "cannot signal " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace merrowtide
