/*
 * Finds the mail hosts of a domain and the IPv4 addresses of a host by asking one name server,
 * over UDP first and over TCP when an answer was truncated or the caller asks for it. The public
 * calls take the server from the shared g_NameServer or from their caller and run ResolveMx or
 * ResolveHost, which exchange messages through Query and let Judge turn the reply's status into a
 * result code. In those codes 1 is a usable answer, 0 a time-out, a stop or a server that
 * declined, -1 a local or protocol error, -11 an unknown domain and -12 a truncated answer.
 */
#include "mailserver/dns_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "mailserver/dns_message.h"
#include "mailserver/mail_globals.h"
#include "platform/base/host_port.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

namespace {

using Clock = std::chrono::steady_clock;

CNameServer g_NameServer;

uint16_t QueryId() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) {
    // getrandom on a kernel that has it does not fail for two bytes; keep some unpredictability.
    id = static_cast<uint16_t>(Clock::now().time_since_epoch().count() ^ ::getpid());
  }
  return id;
}

// Never negative, because poll takes a negative timeout as a wait without limit. Once the deadline
// has passed, poll gets 0 and only checks the current state.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Ready covers error and hang-up events too; the send, recv or getsockopt that follows then
// reports the actual error. Stopped is kept apart from TimedOut so that a shutdown is not logged
// as a server that failed to answer.
enum class Wait { Ready, TimedOut, Stopped, Error };

// Waits for events on fd until the deadline; the mail server's stop event ends the wait too.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on each pass, so signals do not lengthen the wait.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {g_hStopEvent.Fd(), POLLIN, 0}};
    int n = ::poll(p, g_hStopEvent.Fd() >= 0 ? 2 : 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Error;
    }
    if (n == 0) return Wait::TimedOut;
    // Tested before the socket, so a stop wins when both are ready.
    if (p[1].revents != 0 && g_hStopEvent.IsSet()) return Wait::Stopped;
    if (p[0].revents != 0) return Wait::Ready;
  }
}

// Full send on a non-blocking socket; false with errno.
bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (WaitFor(fd, POLLOUT, deadline) != Wait::Ready) {
      // A poll that times out sets no errno, and the caller logs errno, so one is supplied here.
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// Reads exactly length bytes of a TCP answer. 1 done, 0 time-out or stop, -1 error (errno).
int ReadExactly(int fd, uint8_t* buffer, size_t length, Clock::time_point deadline) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::recv(fd, buffer + got, length - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // The server closed the connection before the answer was complete. recv sets no errno for
    // this, so the caller's log line gets one here.
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    Wait w = WaitFor(fd, POLLIN, deadline);
    if (w == Wait::Error) return -1;
    if (w != Wait::Ready) return 0;
  }
  return 1;
}

// Sends one query to the server and waits for its answer. 1 with *answer set; otherwise the
// result code for the caller (0 or -1), logged.
int Query(const ResolverConfig& config, const std::string& domain, uint16_t type, bool useTcp,
          dns::Answer* answer) {
  const uint16_t id = QueryId();
  std::string query;
  if (!dns::BuildQuery(id, domain, type, &query)) return -11;  // checked by the callers first
  // One deadline covers connect, send, receive and every ignored datagram, so a stream of stray
  // replies cannot hold the call beyond timeoutMs.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(config.timeoutMs);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(config.port);
  if (::inet_pton(AF_INET, config.server.c_str(), &server.sin_addr) != 1) {
    Log("Received a socket error attempting to connect to the DNS server.  Error: %d", EINVAL);
    return -1;
  }
  base::UniqueFd sock(::socket(AF_INET, (useTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) {
    Log("Received a socket error attempting to connect to the DNS server.  Error: %d", errno);
    return -1;
  }
  // Connected, so the kernel drops datagrams from any other address or port.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    int err = errno;
    // A non-blocking TCP connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, well or badly, and SO_ERROR tells which; on success it sets err to 0 and the
    // check below passes.
    if (useTcp && err == EINPROGRESS) {
      socklen_t len = sizeof err;
      if (WaitFor(sock.get(), POLLOUT, deadline) != Wait::Ready)
        err = ETIMEDOUT;
      else if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err != 0 && err != EINPROGRESS) {
      Log("Received a socket error attempting to connect to the DNS server.  Error: %d", err);
      return -1;
    }
  }
  // Over TCP a DNS message is preceded by its length in two bytes, high byte first: the 29-byte
  // query for "example.com" (12 header, 13 name, 4 type and class) goes out after 00 1D.
  if (useTcp) {
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xff));
    framed += query;
    query.swap(framed);
  }
  if (!SendAll(sock.get(), query, deadline)) {
    Log("Received a socket error attempting to send our query to the DNS server.  Error: %d", errno);
    return -1;
  }

  uint8_t buffer[dns::kMaxMessage];
  for (;;) {
    size_t length = 0;
    if (useTcp) {
      uint8_t prefix[2];
      int r = ReadExactly(sock.get(), prefix, 2, deadline);
      if (r == 1) {
        length = static_cast<size_t>((prefix[0] << 8) | prefix[1]);
        // The prefix can announce up to 65535 bytes, so it must be checked before the read below
        // writes into the buffer.
        if (length > sizeof buffer) {
          Log("Received query answer from DNS that is greater than internal buffers.");
          return -1;
        }
        // Reuses r, so a failure in either the prefix or the body ends in the same two checks
        // below.
        r = ReadExactly(sock.get(), buffer, length, deadline);
      }
      if (r == 0) {
        if (!g_hStopEvent.IsSet()) Log("Timed out waiting for response from DNS server!");
        return 0;
      }
      if (r < 0) {
        Log("Received a socket error receiving data from DNS server.  Error: %d", errno);
        return -1;
      }
    } else {
      Wait w = WaitFor(sock.get(), POLLIN, deadline);
      if (w == Wait::TimedOut) {
        Log("Timed out waiting for response from DNS server!");
        return 0;
      }
      if (w == Wait::Stopped) return 0;
      if (w == Wait::Error) {
        Log("Received a socket error waiting for response from the DNS server.  Error: %d", errno);
        return -1;
      }
      ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        // Poll can announce a datagram that recv then does not deliver, for instance after a bad
        // checksum; going back to the wait is bounded by the deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        Log("Received a socket error receiving data from DNS server.  Error: %d", errno);
        return -1;
      }
      length = static_cast<size_t>(n);
    }
    *answer = dns::ParseAnswer(buffer, length, id, domain, type);
    if (answer->status == dns::AnswerStatus::Ignored) continue;  // not ours: wait on
    if (answer->status == dns::AnswerStatus::Corrupt) {
      Log("Received a corrupted datagram from the DNS server.");
      return -1;
    }
    // This says only that a reply to our query was read. Its status may still be an error, which
    // the callers look at themselves or pass to Judge.
    return 1;
  }
}

// The result code and log line of a header that ended the resolution; 1 for an Ok answer.
int Judge(const dns::Answer& answer, const std::string& domain) {
  using S = dns::AnswerStatus;
  switch (answer.status) {
    case S::NotResponse:
      Log("Received either a corrupted message from DNS or DNS is broken.");
      return -1;
    case S::BadOpcode:
      Log("Received either a corrupted message from DNS or DNS is broken.  Received invalid header opcode!");
      return -1;
    case S::Truncated:
      Log("Received a truncated datagram from DNS.");
      return -12;
    case S::FormatError:
      Log("DNS did not understand query, received a format error!");
      return 0;
    case S::ServerFailure:
      Log("DNS server reported failure!");
      return 0;
    case S::NameError:
      Log("%s is unknown to DNS.  Message bounced.", domain.c_str());
      return -11;
    case S::NotImplemented:
      Log("DNS does not support MX queries!  Need to use another DNS!");
      return 0;
    case S::Refused:
      Log("DNS doesn't allow MX queries!  See network administrator!");
      return 0;
    case S::Ok:
      return 1;
    // Query returns 1 with neither of these, so they do not reach this switch from the callers
    // here.
    case S::Ignored:
    case S::Corrupt:
      break;
  }
  return -1;
}

void LogNoNameServer() {
  Log("Unable to fetch DNS Address from registry. Check the following registry entries!");
  Log(" HKEY_LOCAL_MACHINE\\" MERROWTIDE_SMTP_KEY "\\NameServer");
  Log(" or a nameserver line in /etc/resolv.conf");
}

// Runs the same encoder as BuildQuery, so a name accepted here cannot fail there.
bool IsValidDomain(const std::string& domain) {
  std::string encoded;
  return dns::EncodeDomainName(domain, &encoded);
}

}  // namespace

// Inserting before the first strictly larger preference keeps the list ascending and leaves equal
// preferences in order of arrival: a new 10 added to 5, 10, 20 lands between the old 10 and 20.
void CMxRecordArray::InsertByPreference(const CMxRecord& record) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->wPreference > record.wPreference) {
      records_.insert(it, record);
      return;
    }
  }
  records_.push_back(record);
}

// Only the first entry of a list separated by blanks, commas or tabs is used, and text that starts
// with a separator fails. The address must be IPv4, the port defaults to 53, and config is written
// only on success.
bool ParseNameServer(const std::string& text, ResolverConfig* config) {
  std::string first = text.substr(0, text.find_first_of(" ,\t"));
  std::string host;
  uint16_t port = 53;
  if (first.empty() || !base::ParseHostPort(first, {53, false}, &host, &port)) return false;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  config->server = host;
  config->port = port;
  return true;
}

std::string FirstResolvConfNameServer(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Short lines and lines with another first word are passed over; words after the address are
    // ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    in_addr addr{};
    if (::inet_pton(AF_INET, value.c_str(), &addr) == 1) return value;  // IPv6 lines are skipped
  }
  return "";
}

// Called from Get with mutex_ held. The registry setting takes precedence, and /etc/resolv.conf is
// read only when it is absent or empty: a setting that does not parse fails the load instead of
// falling back to the file.
bool CNameServer::Load() {
  m_bLoaded = false;
  config_ = ResolverConfig();
  char text[260] = {};
  if (g_Settings.GetRegistry("NameServer", REG_SZ, text, sizeof text - 1, MERROWTIDE_SMTP_KEY) &&
      text[0] != '\0') {
    if (!ParseNameServer(text, &config_)) {
      Log("The NameServer setting \"%s\" is no IPv4 address", text);
      return false;
    }
    m_bLoaded = true;
    return true;
  }
  std::ifstream in("/etc/resolv.conf");
  std::stringstream s;
  s << in.rdbuf();
  std::string server = FirstResolvConfNameServer(s.str());
  // A file that cannot be opened gives empty text and so ends here as well.
  if (server.empty() || !ParseNameServer(server, &config_)) return false;
  m_bLoaded = true;
  return true;
}

// The lock is held through Load, so threads arriving together do not load twice. A failed load is
// tried again on the next call, while a successful one is reused without another look at the
// setting. The caller gets a copy and works on it without the lock.
bool CNameServer::Get(ResolverConfig* config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!m_bLoaded && !Load()) return false;
  *config = config_;
  return true;
}

bool GetNameServer(ResolverConfig* config) { return g_NameServer.Get(config); }

namespace {

// config is null when no name server is known; the list still gets its fallback entry.
int ResolveMx(const ResolverConfig* config, const char* domain, CMxRecordArray& list, bool useTcp) {
  list.RemoveAll();
  if (domain == nullptr) return -1;
  const std::string name = domain;
  // The domain itself goes in before anything below can fail, so even an error return leaves the
  // caller one host to try. On success it stays in the list, placed by kFallbackPreference.
  list.InsertByPreference({kFallbackPreference, name});
  if (config == nullptr) {
    LogNoNameServer();
    return -1;
  }
  if (!IsValidDomain(name)) {
    // No such name can exist in DNS; asking would only send garbage to the server.
    Log("%s is unknown to DNS.  Message bounced.", name.c_str());
    return -11;
  }
  dns::Answer answer;
  int r = Query(*config, name, dns::kTypeMX, useTcp, &answer);
  if (r != 1) return r;
  r = Judge(answer, name);
  if (r != 1) return r;
  // An Ok answer without MX records adds nothing, and the call still returns 1 with the domain
  // itself as the only host.
  for (const dns::MxAnswer& mx : answer.mx) list.InsertByPreference({mx.preference, mx.exchange});
  return 1;
}

// config is null when no name server is known, which only a dotted address can do without.
bool ResolveHost(const ResolverConfig* config, const std::string& host, std::vector<in_addr>* addresses) {
  addresses->clear();
  in_addr literal{};
  // Tested first because a dotted address would also pass IsValidDomain and be sent out as a name.
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    addresses->push_back(literal);
    return true;
  }
  if (config == nullptr) {
    LogNoNameServer();
    return false;
  }
  if (!IsValidDomain(host)) return false;
  dns::Answer answer;
  int r = Query(*config, host, dns::kTypeA, false, &answer);
  // Checked before Judge, which would log the truncation and end the lookup; Judge sees the TCP
  // answer instead.
  if (r == 1 && answer.status == dns::AnswerStatus::Truncated)
    r = Query(*config, host, dns::kTypeA, true, &answer);
  if (r != 1) return false;
  // Returning here keeps Judge's "Message bounced" line out of the log for a mere host lookup.
  if (answer.status == dns::AnswerStatus::NameError) return false;
  if (Judge(answer, host) != 1) return false;
  for (uint32_t a : answer.addresses) {
    in_addr addr{};
    addr.s_addr = a;
    addresses->push_back(addr);
  }
  // An Ok answer can hold no address record at all, so true promises at least one address.
  return !addresses->empty();
}

}  // namespace

int GetMXRecords(const char* domain, CMxRecordArray& list) {
  ResolverConfig config;
  // A null domain fails before any name server is needed.
  const bool known = domain != nullptr && GetNameServer(&config);
  // A null pointer stands for no known server, so ResolveMx still runs and fills in the fallback
  // entry.
  const ResolverConfig* server = known ? &config : nullptr;
  const int r = ResolveMx(server, domain, list, false);
  // Only TCP carries an answer too large for a datagram.
  return r == MX_TRUNCATED ? ResolveMx(server, domain, list, true) : r;
}

// Makes a single attempt over the chosen transport. A truncated answer comes back as -12, and
// repeating the call with useTcp set is left to the caller.
int GetMXRecords(const ResolverConfig& config, const char* domain, CMxRecordArray& list, bool useTcp) {
  return ResolveMx(&config, domain, list, useTcp);
}

// Passes null when no server is known, since a dotted address still resolves without one.
bool GetHostAddresses(const std::string& host, std::vector<in_addr>* addresses) {
  ResolverConfig config;
  return ResolveHost(GetNameServer(&config) ? &config : nullptr, host, addresses);
}

// Takes no useTcp because ResolveHost switches to TCP by itself after a truncated answer.
bool GetHostAddresses(const ResolverConfig& config, const std::string& host,
                      std::vector<in_addr>* addresses) {
  return ResolveHost(&config, host, addresses);
}

}  // namespace merrowtide::mail
