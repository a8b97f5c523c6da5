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

#include "platform/base/atomic_file.h"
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
  // stale file of a dead owner is simply replaced. The shared lock is taken before the file is
  // published, on a second descriptor of the same open file that outlives the commit, so the
  // name is never visible without a live owner's lock.
  base::AtomicFile file(path, 0644);
  if (!file.Open()) {
    if (error) *error = file.error();
    return false;
  }
  base::UniqueFd held(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held || FlockRetry(held.get(), LOCK_SH) != 0) {
    if (error) *error = ErrnoText("cannot lock", file.tempPath());
    return false;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // The name is good only while its owner lives, so it needs no durability: a failed folder sync
  // after the rename still leaves a published, locked name.
  if (!file.Write(pid) || (!file.Commit() && !file.renamed())) {
    if (error) *error = file.error();
    return false;
  }
  m_fd = std::move(held);
  m_name = name;
  m_path = path;
  return true;
}

void NamedEvent::Close() {
  if (!m_fd) return;
  // Remove the name only while it is still ours: a later owner may have replaced the file.
  struct stat mine {}, current {};
  if (::fstat(m_fd.get(), &mine) == 0 && ::lstat(m_path.c_str(), &current) == 0 &&
      mine.st_dev == current.st_dev && mine.st_ino == current.st_ino) {
    ::unlink(m_path.c_str());
  }
  m_fd.reset();
}

bool SetNamedEvent(const std::string& name, std::string* error) {
  std::string path = RunFilePath(name, error);
  if (path.empty()) return false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (error) *error = ErrnoText("no such event", path);
    return false;
  }
  // The owner holds a shared lock; only an exclusive one can tell whether anybody does.
  if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    if (error) *error = "event " + name + " has no live owner";
    return false;
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  fd.reset();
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
