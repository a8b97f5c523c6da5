#include "platform/base/unique_fd.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merrowtide::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) (void)Close();  // Close logs a failure itself
  fd_ = fd;
}

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) == 0 || errno == EINTR) return true;
  int err = errno;
  ::syslog(LOG_WARNING, "close of descriptor %d failed: %s", fd, std::strerror(err));
  errno = err;
  return false;
}

bool MakePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd->reset(p[0]);
  writeEnd->reset(p[1]);
  return true;
}

}  // namespace merrowtide::base
