// Test support: aiosmtpd (python3-aiosmtpd) as an SMTP server on 127.0.0.1, started by the test
// that needs it and stopped when its object goes (it also ends by itself when the test process
// does, since it watches its standard input).
//
// Every accepted message is written as <n>.msg (the data as received, dot-stuffing undone) and
// <n>.env (sender, then one recipient a line) in its folder, before the 250 goes out. Rules make
// it answer chosen steps otherwise: "STEP:MATCH:REPLY", STEP mail, rcpt or data, MATCH an address
// (for data: the sender) or "*", e.g. "mail:*:421 Closing", "rcpt:big@x:552 Too much",
// "data:*:552 Too big".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace merrowtide::testing {

class SmtpSink {
 public:
  // keepMessages false writes nothing (for benchmarks). False with *error when the sink did not
  // start (python3-aiosmtpd missing, say).
  bool Start(const std::vector<std::string>& rules, std::string* error, bool keepMessages = true);
  uint16_t Port() const { return port_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Folder() const { return dir_.path(); }
  int MessageCount() const;
  // 1-based, in the order of acceptance.
  std::string Message(int n) const;
  std::vector<std::string> Envelope(int n) const;

 private:
  TempDir dir_{"smtp-sink"};
  ChildProcess process_;
  uint16_t port_ = 0;
};

}  // namespace merrowtide::testing
