// Test support: dovecot's POP3 service on 127.0.0.1, run from a private configuration in a
// temporary folder with one mailbox ("box", password "secret") holding the given messages in
// order. Started by the test that needs it and stopped when its object goes.
//
// Needs dovecot-pop3d; Available() says whether it is installed. Run as root the mailbox belongs
// to the "mail" user; otherwise dovecot runs every process as the calling user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace merrowtide::testing {

class DovecotServer {
 public:
  static constexpr const char* kUser = "box";
  static constexpr const char* kPassword = "secret";

  DovecotServer() = default;
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;
  ~DovecotServer() { Stop(); }

  static bool Available();
  // False with *error (dovecot's own log) when it did not come up on any of a few free ports.
  bool Start(const std::vector<std::string>& messages, std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool StartOnce(uint16_t port, std::string* error);

  TempDir dir_{"dovecot"};
  ChildProcess process_;
  uint16_t port_ = 0;
};

}  // namespace merrowtide::testing
