/*
 * Runs a Python helper process that plays DNS server and SMTP exchangers, and talks to it through
 * one temporary folder. Start hands the helper that folder and two ports, then waits for it to
 * report both services. After that, control goes in as JSON cue files and results come back as
 * logs and numbered mail files, read afresh on every call, so a test sees what has been written so
 * far. The free functions at the end stand apart: one parses a message with a Python script, the
 * others write registry values.
 */
#include "mailserver/tests/send_peers.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "datastore/settings.h"
#include "platform/base/process.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"
#include "testing/support.h"

namespace merrowtide::mail::test {

bool SendPeers::Start(const std::vector<std::string>& hosts, std::string* error) {
  std::string list;
  for (const std::string& h : hosts) list += (list.empty() ? "" : ",") + h;
  const std::string script = testing::SourceDir() + "/mailserver/tests/send_peers.py";
  const uint16_t dnsPort = testing::FreePort(), smtpPort = testing::FreePort();
  if (!process_.Start({"/usr/bin/python3", script, "--dir", dir_.path(), "--dns", kDnsAddress, "--dns-port",
                       std::to_string(dnsPort), "--hosts", list, "--smtp-port", std::to_string(smtpPort)},
                      {}, false, error))
    return false;
  // "DNS n", then "SMTP n"; or why a port could not be had.
  bool dns = false, smtp = false;
  // One deadline covers both reports: each read gets only what is left of the 20 seconds, so other
  // output lines cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line;
  while (!(dns && smtp) &&
         process_.ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()))) {
    if (line.rfind("CANNOT LISTEN ", 0) == 0) {
      *error = "send_peers.py: " + line;
      return false;
    }
    // The two reports are accepted in either order, and a flag once set stays set.
    dns = dns || line.rfind("DNS ", 0) == 0;
    smtp = smtp || line.rfind("SMTP ", 0) == 0;
  }
  if (!dns || !smtp) {
    *error = "send_peers.py did not start (python3-dnslib and python3-aiosmtpd installed?)";
    return false;
  }
  // Stored only after both services have reported, so a first Start that fails leaves both ports
  // 0.
  dnsPort_ = dnsPort;
  smtpPort_ = smtpPort;
  return true;
}

void SendPeers::Replace(const std::string& name, const std::string& text) {
  // Written aside and renamed, so the peer never reads half a cue.
  testing::WriteFile(dir_ / (name + ".new"), text);
  std::filesystem::rename(dir_ / (name + ".new"), dir_ / name);
}

void SendPeers::SetZone(const std::string& json) { Replace("zone.json", json); }
void SendPeers::SetSmtp(const std::string& json) { Replace("smtp.json", json); }

std::vector<std::string> SendPeers::Lines(const std::string& name) const {
  std::vector<std::string> lines;
  // A log that does not exist yet reads as no lines.
  if (!std::filesystem::exists(dir_ / name)) return lines;
  std::istringstream in(testing::ReadFile(dir_ / name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SendPeers::DnsLog() const { return Lines("dns.log"); }

std::vector<std::string> SendPeers::SessionLog(const std::string& address) const {
  std::vector<std::string> out;
  for (std::string& line : Lines("sessions.log"))
    if (line.rfind(address + " ", 0) == 0) out.push_back(line.substr(address.size() + 1));
  return out;
}

void SendPeers::ClearDnsLog() { std::filesystem::remove(dir_ / "dns.log"); }

std::vector<std::string> SendPeers::Messages(const std::string& address) const {
  std::vector<std::string> out;
  // Files count from 1 and the first missing number ends the list: with 1.msg and 3.msg present,
  // only the first is returned.
  for (int n = 1;; ++n) {
    std::string path = dir_ / ("mail/" + address + "/" + std::to_string(n) + ".msg");
    if (!std::filesystem::exists(path)) break;
    out.push_back(testing::ReadFile(path));
  }
  return out;
}

std::vector<std::string> SendPeers::Envelope(const std::string& address, int n) const {
  std::vector<std::string> lines;
  std::istringstream in(testing::ReadFile(dir_ / ("mail/" + address + "/" + std::to_string(n) + ".env")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadWithPythonEmail(const std::string& message) {
  testing::TempDir dir("report");
  testing::WriteFile(dir / "msg", message);
  base::RunResult r = base::RunProgram(
      {"/usr/bin/python3", testing::SourceDir() + "/mailserver/tests/read_report.py", dir / "msg"}, {},
      /*mergeStderr=*/true);
  // A script that ran but failed still returns its output, error text included; r.error serves
  // only when it could not be started.
  return r.started ? r.output : r.error;
}

bool SetSmtpValue(const char* name, const std::string& text) {
  registry::Key key;
  // The size counts the terminating NUL that REG_SZ data carries: "abc" is stored as 4 bytes.
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool SetSmtpValue(const char* name, DWORD value) {
  registry::Key key;
  return key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_SMTP_KEY) == ERROR_SUCCESS &&
         RegSetValueEx(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
             ERROR_SUCCESS;
}

}  // namespace merrowtide::mail::test
