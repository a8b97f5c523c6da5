// Real peers for the mail client tests and benchmarks: a private temporary folder, a child
// process helper, the aiosmtpd sink and a private dovecot POP3 server. Every peer is started by
// the test that needs it and stopped when its object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Sets an environment variable for the life of the object and restores the former value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// The source tree (MERROWTIDE_SOURCE_DIR, set by the test runner).
std::string SourceDir();

// A child process run from an argv vector, with its stdin on a pipe (the child sees end of file
// when we go) and its stdout readable line by line.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, std::string* error);
  // One line of the child's stdout, waiting up to timeoutMs; false on time-out or end of file.
  bool ReadLine(std::string* line, int timeoutMs);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaps it.
  void Stop();
  bool Running() const { return m_pid > 0; }
  // True once the child has ended (it is reaped then).
  bool HasExited();

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_pending;
};

// aiosmtpd on 127.0.0.1 (python3-aiosmtpd). Every accepted message is written as <n>.msg (the
// data as received, dot-stuffing undone) and <n>.env (sender, then one recipient a line) in its
// folder, before the 250 goes out. Rules make it refuse chosen steps:
// "mail:*:421 Closing", "rcpt:big@x:552 Too much", "data:*:552 Too big".
class SmtpSink {
 public:
  bool Start(const std::vector<std::string>& rules, std::string* error, bool keepMessages = true);
  uint16_t Port() const { return m_port; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  const std::string& Folder() const { return m_dir.Path(); }
  int MessageCount() const;
  std::string Message(int n) const;  // 1-based
  std::vector<std::string> Envelope(int n) const;

 private:
  TempDir m_dir;
  ChildProcess m_process;
  uint16_t m_port = 0;
};

// dovecot's POP3 service on 127.0.0.1, run from a private configuration with one mailbox
// ("box", password "secret") holding the given messages in order.
class DovecotServer {
 public:
  static constexpr const char* kUser = "box";
  static constexpr const char* kPassword = "secret";

  ~DovecotServer();
  static bool Available();
  bool Start(const std::vector<std::string>& messages, std::string* error);
  void Stop();
  uint16_t Port() const { return m_port; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  bool StartOnce(uint16_t port, std::string* error);

  TempDir m_dir;
  ChildProcess m_process;
  uint16_t m_port = 0;
};

// A port that was free a moment ago on 127.0.0.1.
uint16_t FreePort();

// A listening socket on 127.0.0.1 at an ephemeral port; -1 on failure.
int ListenOnLoopback(int backlog, uint16_t* port);

// A listening socket that never accepts: connections complete in its backlog and stay silent,
// so a client reading from one blocks until its wait ends.
class SilentListener {
 public:
  SilentListener() : m_fd(ListenOnLoopback(128, &m_port)) {}
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t Port() const { return m_port; }

 private:
  uint16_t m_port = 0;
  int m_fd;
};

}  // namespace peers
