// Event log: a named event source whose error entries go to the system log (syslog), with the
// source name as the ident and the daemon facility.
//
// The entries are written as RFC 3164 datagrams to the log socket, "/dev/log" under the instance
// root when that socket exists (so a private instance or a test can read its own entries), else
// the machine's "/dev/log". Nothing is kept open between entries.
//
// Failures: ReportError returns false when the entry could not be delivered (no log socket, or the
// socket refused it); it never logs anywhere else and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtide::eventlog {

class EventSource {
 public:
  explicit EventSource(std::string name) : m_name(std::move(name)) {}

  const std::string& Name() const { return m_name; }

  // One error entry: "<text> (event 0x<id>)".
  [[nodiscard]] bool ReportError(uint32_t eventId, std::string_view text) const;

 private:
  std::string m_name;
};

// The socket that entries are sent to, as chosen at this moment.
std::string LogSocketPath();

}  // namespace merrowtide::eventlog
