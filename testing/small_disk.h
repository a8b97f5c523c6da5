// A tmpfs of a given size over a folder, for as long as the object lives: a disk that fills up,
// for tests of a full disk. Mounting needs the right to mount; tests skip where it is missing.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace merrowtide::testing {

class SmallDisk {
 public:
  SmallDisk(std::string path, size_t bytes) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, Options(bytes).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(path_.c_str(), MNT_DETACH);  // a test that failed may leave files in use
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool Grow(size_t bytes) { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, Options(bytes).c_str()) == 0; }

 private:
  static std::string Options(size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace merrowtide::testing
