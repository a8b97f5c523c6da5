// The delivery tests' peers (send_peers.py): a DNS server on 127.0.0.2 and SMTP exchangers on
// several loopback addresses, all on one port, steered by the cue files the tests write. Their
// ports are the test process's own (testing::FreePort).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_root.h"

#include "platform/base/windows_types.h"

namespace merrowtide::mail::test {

inline constexpr char kDnsAddress[] = "127.0.0.2";

class SendPeers {
 public:
  // hosts: the exchangers' addresses. False with *error when the peers did not start.
  bool Start(const std::vector<std::string>& hosts, std::string* error);
  uint16_t DnsPort() const { return dnsPort_; }
  uint16_t SmtpPort() const { return smtpPort_; }
  // "127.0.0.2:port", the NameServer setting.
  std::string NameServer() const { return std::string(kDnsAddress) + ":" + std::to_string(dnsPort_); }

  // The cue files (JSON texts), replaced whole.
  void SetZone(const std::string& json);
  void SetSmtp(const std::string& json);
  // Queries so far, "udp|tcp NAME TYPE" a line.
  std::vector<std::string> DnsLog() const;
  void ClearDnsLog();
  // The sessions of the exchanger at address so far, "SESSION connect|RSET|QUIT" a line.
  std::vector<std::string> SessionLog(const std::string& address) const;

  // Messages accepted by the exchanger at address, in order (the data, dot-stuffing undone).
  std::vector<std::string> Messages(const std::string& address) const;
  std::vector<std::string> Envelope(const std::string& address, int n) const;
  const std::string& Folder() const { return dir_.path(); }

 private:
  void Replace(const std::string& name, const std::string& text);
  std::vector<std::string> Lines(const std::string& name) const;
  testing::TempDir dir_{"send-peers"};
  testing::ChildProcess process_;
  uint16_t dnsPort_ = 0, smtpPort_ = 0;
};

// Runs tests/read_report.py on a message text (Python's email package) and returns its output.
std::string ReadWithPythonEmail(const std::string& message);

// Writes a value under the mail server's key (the name server, the exchangers' port...).
bool SetSmtpValue(const char* name, const std::string& text);
bool SetSmtpValue(const char* name, DWORD value);

}  // namespace merrowtide::mail::test
