/*
 * Counts the opens of one file through an inotify watch on its folder, and waits on a file's
 * timestamps. The FileOpens constructor starts a non-blocking watch; the kernel then queues events
 * until Count drains them into a running total.
 */
#include "testing/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace merrowtide::testing {

FileOpens::FileOpens(const std::string& folder, std::string name)
    : name_(std::move(name)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_) watch_ = inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN);
}

int FileOpens::Count() {
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Opens of the folder itself come without a name (len 0), and opens of its other files are
      // reported here too.
      if (e->len > 0 && name_ == e->name) ++opens_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return opens_;
}

void WaitUnchangedFor(const std::string& path, int seconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const time_t last = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  while (::time(nullptr) <= last + seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace merrowtide::testing
