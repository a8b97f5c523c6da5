// The MX resolver of the send threads: asks the configured name server for a domain's mail
// exchangers (over UDP, or TCP after a truncated answer) and for the IPv4 addresses of a host.
// No cache: every delivery attempt asks again.
//
// The name server is the "NameServer" value (REG_SZ) under the mail server's key, "a.b.c.d" or
// "a.b.c.d:port" (port 53 when none is given; only the first of several entries separated by
// blanks or commas counts); without it, the first IPv4 "nameserver" line of /etc/resolv.conf.
//
// Safety against forged answers: the query id comes from getrandom, the UDP socket is connected
// to the server (the kernel then passes only its datagrams, to a port chosen at random), and an
// answer counts only when its id and question repeat the query. Everything else is dropped and
// the wait goes on, to one overall deadline.
//
// Results of GetMXRecords: 1 parsed; 0 no answer in time, the stop event, or RCODE 1, 2, 4, 5;
// -1 no name server, a socket error or a malformed answer; -11 the name does not exist, or the
// domain is no valid name (it cannot exist); -12 truncated (only from the overload with a config;
// the one without asks again over TCP itself). The list always holds the fallback entry
// {65535, domain}, inserted first (unless the domain is null). Every failure is logged with the
// texts of the mail server's log.
//
// Threads: any number of send threads resolve at once; each call has its own socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace merrowtide::mail {

struct CMxRecord {
  uint16_t wPreference = 0;
  std::string szExchange;
};

// Kept in ascending order of preference; equal preferences keep their order of insertion.
class CMxRecordArray {
 public:
  void InsertByPreference(const CMxRecord& record);
  void RemoveAll() { records_.clear(); }
  size_t GetSize() const { return records_.size(); }
  const CMxRecord& operator[](size_t i) const { return records_[i]; }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  std::vector<CMxRecord> records_;
};

// Where a query goes and how long it waits for its answer.
struct ResolverConfig {
  std::string server;  // dotted IPv4 address
  uint16_t port = 53;
  uint32_t timeoutMs = 60000;
};

// The first entry of a NameServer text ("a b", "a,b" give "a"); false when it is no IPv4
// address with an optional port.
[[nodiscard]] bool ParseNameServer(const std::string& text, ResolverConfig* config);
// The first IPv4 nameserver of a resolv.conf text; "" when none.
std::string FirstResolvConfNameServer(const std::string& text);

class CNameServer {
 public:
  // Loads again while not loaded; false when there is still no server.
  bool Get(ResolverConfig* config);

 private:
  // Reads the setting, else /etc/resolv.conf. False when neither names a usable server. Called
  // with mutex_ held.
  bool Load();

  std::mutex mutex_;
  bool m_bLoaded = false;
  ResolverConfig config_;
};

// The preference of the fallback entry, the domain's own address.
inline constexpr uint16_t kFallbackPreference = 65535;

// Results of GetMXRecords (see the top of this file).
inline constexpr int MX_PARSED = 1;
inline constexpr int MX_NO_ANSWER = 0;
inline constexpr int MX_ERROR = -1;
inline constexpr int MX_NO_DOMAIN = -11;
inline constexpr int MX_TRUNCATED = -12;

// The process's name server (read at first use, kept once read).
bool GetNameServer(ResolverConfig* config);

// With the process's name server, over UDP, then over TCP when the answer was truncated.
int GetMXRecords(const char* domain, CMxRecordArray& list);
int GetMXRecords(const ResolverConfig& config, const char* domain, CMxRecordArray& list, bool useTcp);

// The IPv4 addresses of host: a dotted address stands for itself; otherwise an A query (UDP, then
// TCP when truncated) to the name server. False (logged) when no address was found.
[[nodiscard]] bool GetHostAddresses(const std::string& host, std::vector<in_addr>* addresses);
[[nodiscard]] bool GetHostAddresses(const ResolverConfig& config, const std::string& host,
                                    std::vector<in_addr>* addresses);

}  // namespace merrowtide::mail
