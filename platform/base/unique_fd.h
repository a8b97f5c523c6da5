// A move-only owner of a file descriptor: the descriptor is closed exactly once, when the owner
// is destroyed or reset. A failed close is logged to syslog (it can mean lost data on NFS or a
// descriptor closed twice elsewhere) and otherwise ignored, since nothing can be done about it.
#pragma once

#include <utility>

namespace merrowtide::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and takes fd.
  void reset(int fd = -1);
  // Closes now and says whether the close succeeded (for writers that must know).
  [[nodiscard]] bool Close();

 private:
  int fd_ = -1;
};

// A pipe whose two ends are owned; both ends close-on-exec. False (errno set) when none was made.
[[nodiscard]] bool MakePipe(UniqueFd* readEnd, UniqueFd* writeEnd);

}  // namespace merrowtide::base
