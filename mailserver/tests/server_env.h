// The real mail server for the tests: one private instance per test process (its own root,
// registry, data source on the engine MERROWTIDE_TEST_ENGINE names, and spool), the program
// "smtp" started on two free loopback ports, and Python's smtplib and poplib as its clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail::test {

inline constexpr char kDomain[] = "example.test";

class ServerEnv {
 public:
  // The process's instance, prepared once; null with the reason in *error.
  static ServerEnv* Get(std::string* error);

  // Starts the program and waits until both ports answer. wrapper: a program (and its arguments)
  // that runs it, such as prlimit with the limits to run it under.
  [[nodiscard]] bool Start(std::string* error, const std::vector<std::string>& wrapper = {});
  // SIGTERM and the exit status (-1 when it did not end).
  int Stop();
  void Kill();
  bool Running() { return server_ && server_->Running(); }
  // True once the program has ended by itself; Stop then gives its exit status.
  bool HasExited() {
    if (server_ && exitStatus_ == -1) exitStatus_ = server_->Wait(std::chrono::milliseconds(0));
    return exitStatus_ != -1;
  }
  pid_t Pid() const { return server_ ? server_->pid() : -1; }

  // merrowtide-smtp-setup with these arguments; true on status 0.
  [[nodiscard]] bool Setup(const std::vector<std::string>& args, std::string* output = nullptr);
  // The Python client (tests/mail_client.py); its exit status, output in *output.
  int Client(const std::vector<std::string>& args, std::string* output);

  uint16_t smtpPort = 0, pop3Port = 0;
  std::string root, storage;

 private:
  bool Prepare(std::string* error);
  std::unique_ptr<testing::ChildProcess> server_;
  int exitStatus_ = -1;
};

// A raw connection for dialogues: lines out, replies in.
class Conversation {
 public:
  explicit Conversation(uint16_t port, const char* sourceAddress = nullptr);
  bool connected() const { return fd_.valid(); }
  bool Send(const std::string& bytes);
  // One reply: for SMTP every line up to the one with a blank after the code; for POP3 one line.
  std::string Reply(int timeoutMs = 20000);
  // Everything up to and including the line that equals last (POP3 multi-line answers).
  std::string ReadUntil(const std::string& last, int timeoutMs = 20000);
  // True when the peer closed the connection (reads give end of file) within timeoutMs.
  bool Closed(int timeoutMs = 20000);

 private:
  bool ReadLine(std::string* line, int timeoutMs);
  base::UniqueFd fd_;
  std::string buffer_;
};

std::string ReadFileBytes(const std::string& path);

// The files in a spool folder besides the empty hidden ones the server keeps ready for MAIL: what
// a refused or unfinished transaction must not leave behind.
std::vector<std::string> FilesBesidesReadyOnes(const std::string& folder);
// How many of those ready files the folder holds.
size_t ReadyFiles(const std::string& folder);

}  // namespace merrowtide::mail::test
