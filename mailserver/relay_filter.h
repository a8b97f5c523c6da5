// CRelayFilter: the set of client address patterns that may relay mail to other domains.
//
// Patterns (Add), after leading white space:
//   "10", "10.1", "10.1.2.3", "10.*", "10.1.*"  a prefix of 1 to 4 octets (each 0..255)
//   "*"                                          every address
//   "host.name"                                  every IPv4 address of the host, resolved now
//   any of these followed by ":port" (1..65535)  only connections from that source port
// "*.domain" (name matching) is refused: matching is by address only.
// Match takes the client's address and source port.
//
// Threads: a reader-writer lock guards the set (many matchers or one adder).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace merrowtide::mail {

class CRelayFilter {
 public:
  [[nodiscard]] bool Add(const char* pattern);
  [[nodiscard]] bool Match(const sockaddr_in* peer) const;

 private:
  struct Pattern {
    uint32_t address;  // host order, already masked
    uint32_t mask;
  };
  void AddPattern(uint16_t port, uint32_t address, uint32_t mask);

  mutable std::shared_mutex lock_;
  std::map<uint16_t, std::vector<Pattern>> byPort_;  // port 0: any port
};

// The relay decision of the SMTP receiver for one client: its own connection address, 127.0.0.1
// and the value names under the mail server's key "AllowRelay".
[[nodiscard]] bool MayRelay(const sockaddr_in& peer, const std::string& localAddress);
// Adds the patterns MayRelay allows besides the connection's own address: 127.0.0.1 and the
// value names under "AllowRelay".
void AddAllowedRelays(CRelayFilter* filter);

}  // namespace merrowtide::mail
