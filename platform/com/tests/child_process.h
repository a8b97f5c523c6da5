// Test helper: runs a program (no shell) with its output on a pipe, waits for a line with a time
// limit, signals it and collects its exit status.
#pragma once

#include "platform/paths/temp_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace merrowtide::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // env: extra "NAME=value" entries that override the inherited environment.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             bool mergeStderr = false) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (auto& o : env) overridden = overridden || o.substr(0, o.find('=')) == name;
      if (!overridden) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Everything the program writes until it ends (bounded).
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    WaitLine("\x01never", limit);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all + buf_;
  }

  // Reads output until a line starting with prefix; the whole line, or "" on time-out or end.
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Exit status (or 128 + signal), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

using merrowtide::TempRoot;

// A file of the build tree. MERROWTIDE_BINARY_DIR does not always reach the tests (CTest's
// discovered tests get only the first variable of a list), so without it the build tree is the
// nearest folder above this test program that holds CMakeCache.txt.
inline std::string BinaryPath(const std::string& relative) {
  if (const char* dir = std::getenv("MERROWTIDE_BINARY_DIR"); dir && *dir)
    return std::string(dir) + "/" + relative;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!ec && !p.empty() && p != p.root_path() && !std::filesystem::exists(p / "CMakeCache.txt"))
    p = p.parent_path();
  return (p / relative).string();
}

}  // namespace merrowtide::test
