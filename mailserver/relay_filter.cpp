/*
 * Decides from a client's IPv4 address and source port whether it may relay. Text patterns become
 * address and mask pairs in host byte order, filed under their source port, or under 0 when they
 * name none. A client matches when its address, masked, equals a stored one. MayRelay fills a
 * fresh filter on each call, so registry changes and new host name lookups count from the next
 * decision.
 */
#include "mailserver/relay_filter.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "datastore/settings.h"
#include "mailserver/mail_globals.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::mail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ":port" at p (or nothing): false for a port outside 1..65535 or ":" without digits.
bool ParsePort(const char* p, uint16_t* port) {
  *port = 0;
  if (*p != ':') return true;
  ++p;
  if (!IsDigit(*p)) return false;
  unsigned long value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // Checked after each digit, so a long run of digits is refused before value can overflow.
    if (value > 65535) return false;
    ++p;
  }
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

void CRelayFilter::AddPattern(uint16_t port, uint32_t address, uint32_t mask) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  std::vector<Pattern>& list = byPort_[port];
  address &= mask;
  for (const Pattern& p : list)
    if ((p.mask & mask) == p.mask && (address & p.mask) == p.address) return;  // covered already
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Pattern& p) {
                              return (p.mask & mask) == mask && (p.address & mask) == address;
                            }),
             list.end());
  list.push_back({address, mask});
  std::sort(list.begin(), list.end(),
            [](const Pattern& a, const Pattern& b) { return a.address < b.address; });
}

bool CRelayFilter::Add(const char* pattern) {
  if (pattern == nullptr) return false;
  const char* p = pattern;
  while (*p == ' ' || *p == '\t') ++p;
  uint16_t port = 0;
  if (IsDigit(*p)) {
    uint32_t address = 0, mask = 0;
    int octets = 0;
    for (;;) {
      unsigned value = 0;
      int digits = 0;
      // Four digits at most keep value small; a fifth is refused below, as is a value over 255.
      while (IsDigit(*p) && digits < 4) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
      }
      if (value > 255 || IsDigit(*p)) return false;
      // Octets fill from the top: "10.1" gives address 0x0A010000 and mask 0xFFFF0000, which
      // leaves the last two octets free.
      address |= value << (24 - 8 * octets);
      mask |= 0xFFu << (24 - 8 * octets);
      ++octets;
      if (*p != '.') break;
      ++p;  // the dot
      if (octets == 4) break;
      if (*p == '*') {
        ++p;
        break;
      }
      if (!IsDigit(*p)) return false;
    }
    if (!ParsePort(p, &port)) return false;
    AddPattern(port, address, mask);
    return true;
  }
  if (*p == '*') {
    if (p[1] == '.') return false;  // "*.domain" needs name matching, which is off
    if (!ParsePort(p + 1, &port)) return false;
    AddPattern(port, 0, 0);
    return true;
  }
  if (std::isalpha(static_cast<unsigned char>(*p))) {
    const char* end = p;
    while (*end != '\0' && *end != ':' && *end != ' ' && *end != '\t') ++end;
    std::string host(p, end);
    if (!ParsePort(end, &port)) return false;
    // IPv4 only, because the results are read as sockaddr_in; naming one socket type avoids a
    // repeat of each address per type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
      return false;
    for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      AddPattern(port, ntohl(in->sin_addr.s_addr), 0xFFFFFFFFu);
    }
    ::freeaddrinfo(result);
    return true;
  }
  return false;
}

bool CRelayFilter::Match(const sockaddr_in* peer) const {
  if (peer == nullptr) return false;
  uint32_t address = ntohl(peer->sin_addr.s_addr);
  uint16_t port = ntohs(peer->sin_port);
  std::shared_lock<std::shared_mutex> lock(lock_);
  // The client's own port is looked up first, then the patterns for any port.
  for (uint16_t key : {port, uint16_t{0}}) {
    auto it = byPort_.find(key);
    if (it == byPort_.end()) continue;
    for (const Pattern& p : it->second)
      if ((address & p.mask) == p.address) return true;
    if (key == 0) break;
  }
  return false;
}

bool MayRelay(const sockaddr_in& peer, const std::string& localAddress) {
  CRelayFilter filter;
  (void)filter.Add(localAddress.c_str());  // patterns that do not parse are skipped
  AddAllowedRelays(&filter);
  return filter.Match(&peer);
}

void AddAllowedRelays(CRelayFilter* filter) {
  CRelayFilter& f = *filter;
  (void)f.Add("127.0.0.1");
  HKEY raw = nullptr;
  if (g_Settings.GetRegistryKey(&raw, MERROWTIDE_SMTP_KEY "\\AllowRelay") == ERROR_SUCCESS) {
    registry::Key key(raw);
    for (DWORD index = 0;; ++index) {
      char name[260];
      // Set anew on each turn, since the call overwrites it with the length of the name returned.
      DWORD size = sizeof name;
      if (RegEnumValue(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      (void)f.Add(name);
    }
  }
}

}  // namespace merrowtide::mail
