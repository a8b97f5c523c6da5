#include "mailserver/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/runtime/log.h"
#include "mailserver/mail_globals.h"
#include "mailserver/relay_filter.h"

namespace merrowtide::mail {

namespace {
// Deeper than the historical 5: a burst of connections that outruns the accept loop (a session
// thread is started for each) would otherwise wait for SYN retries, a second and more each; with
// a crowd of a thousand, so would the real clients among it.
constexpr int kBacklog = 1024;
// One address may hold this part of the places: enough for the list server's few connections
// and a busy relay's, too little for one address to take the server from everyone else.
constexpr uint32_t kAddressShareDivisor = 10;
// A session silent this long makes way for a newcomer when the places are full: longer than a
// busy client waits between its commands, or a test between its steps on a loaded machine.
constexpr std::chrono::milliseconds kQuietBeforeGivingWay{5000};
// Descriptors kept for everything but the sessions (spool, mailboxes, database, log, send threads
// and their exchangers), and at least this part of the limit.
constexpr rlim_t kReservedDescriptors = 256;
constexpr rlim_t kReservedPart = 4;

// The clients allowed to relay, read again at most this often.
constexpr std::chrono::seconds kTrustedClientsAge{10};

// The clients allowed to relay, as the accept loop sees them. Reading them takes the settings and
// a lookup of each host name among them, which a slow name server can hold up for many seconds:
// read once before the first accept, they are read again on a thread of their own, and the loop
// judges with the last reading meanwhile.
class TrustedClients {
 public:
  TrustedClients() {
    reading_ = true;
    Read();
    read_ = std::chrono::steady_clock::now();
  }
  ~TrustedClients() {
    if (reader_.joinable()) reader_.join();
  }

  bool Allows(const sockaddr_in& peer, const sockaddr_in& local) {
    // The server's own address of the connection, and 127.0.0.1, as the relay decision has them.
    if (peer.sin_addr.s_addr == local.sin_addr.s_addr || peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return true;
    std::shared_ptr<const CRelayFilter> filter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filter = filter_;
      const auto now = std::chrono::steady_clock::now();
      if (!reading_ && now - read_ >= kTrustedClientsAge) {
        if (reader_.joinable()) reader_.join();  // ended: it cleared reading_
        reading_ = true;
        read_ = now;
        try {
          reader_ = std::thread([this] { Read(); });
        } catch (const std::system_error&) {
          reading_ = false;  // tried again at a later connection
        }
      }
    }
    return filter && filter->Match(&peer);
  }

 private:
  void Read() {
    auto filter = std::make_shared<CRelayFilter>();
    AddAllowedRelays(filter.get());
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(filter);
    reading_ = false;
  }

  std::mutex mutex_;
  std::shared_ptr<const CRelayFilter> filter_;
  std::chrono::steady_clock::time_point read_;
  bool reading_ = false;
  std::thread reader_;
};

}  // namespace

admission::Limits SessionLimits(uint32_t maxSessions, std::chrono::milliseconds firstCommand) {
  const size_t share = maxSessions / kAddressShareDivisor > 0 ? maxSessions / kAddressShareDivisor : 1;
  return admission::Limits{.maxPlaces = maxSessions,
                           .maxPending = maxSessions,
                           .maxEstablished = maxSessions,
                           .maxPerAddress = share,
                           .maxPendingPerAddress = share,
                           .pendingTimeout = firstCommand,
                           .establishedGiveWay = true,
                           .quietBeforeGivingWay = kQuietBeforeGivingWay};
}

SessionBudget SessionsWithinDescriptors(uint32_t wanted, uint32_t descriptorsPerSession, const char* protocol) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {wanted, UINT32_MAX};
  const rlim_t open = limit.rlim_cur;
  const rlim_t reserve = open / kReservedPart > kReservedDescriptors ? open / kReservedPart : kReservedDescriptors;
  // Two servers share what is left.
  rlim_t fits = open > reserve ? (open - reserve) / 2 / descriptorsPerSession : 0;
  if (fits < 2) fits = 2;
  const uint32_t live = fits < UINT32_MAX ? static_cast<uint32_t>(fits) : UINT32_MAX;
  if (live - live / 5 >= wanted) return {wanted, live};
  const uint32_t places = live - live / 5;
  Log("%s: %u connections need more than the %llu open files allowed: at most %u sessions at once.", protocol,
      wanted, static_cast<unsigned long long>(open), places);
  return {places, live};
}

void CListener::Run(const ListenerConfig& config) {
  const bool smtp = std::string(config.protocol) == "SMTP";
  base::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listening.get();
  if (!listening) {
    Log(smtp ? "Could not create SMTP listen socket." : "Could not create pop3 listen socket");
    return;
  }
  socket_.store(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    Log("setsockopt: %s", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!config.address.empty() && ::inet_pton(AF_INET, config.address.c_str(), &addr.sin_addr) != 1) {
    Log("%s listen address %s is not a dotted IPv4 address", config.protocol, config.address.c_str());
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  // Another program may hold the port for a while: the bind is retried every second, and the log
  // says once why it failed (else the server looks ready and accepts nothing) and once when it
  // took.
  char where[INET_ADDRSTRLEN] = "every address";
  if (addr.sin_addr.s_addr != htonl(INADDR_ANY)) (void)::inet_ntop(AF_INET, &addr.sin_addr, where, sizeof where);
  unsigned failedBinds = 0;
  while (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (failedBinds++ == 0)
      Log("Cannot bind %s port %u on %s: %s.  Trying again every second.", config.protocol,
          static_cast<unsigned>(config.port), where, std::strerror(errno));
    if (g_hStopEvent.Wait(1000)) {
      if (smtp) Log("Ending SMTPAccept thread.");
      socket_.store(-1);
      return;
    }
    if (socket_.load() < 0) {
      Log(smtp ? "Could not bind to SMTP port" : "Could not bind to pop3 port");
      return;
    }
  }
  if (failedBinds > 0)
    Log("Bound %s port %u on %s after %u failed attempts.", config.protocol, static_cast<unsigned>(config.port),
        where, failedBinds);
  if (::listen(fd, kBacklog) != 0) {
    Log(smtp ? "Could not listen on SMTP socket" : "Could not listen on pop3 socket");
    socket_.store(-1);
    return;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    bound_.store(ntohs(bound.sin_port));
  // Sessions keep it alive through their places after this loop has ended.
  std::shared_ptr<admission::Admission> policy = admission::Admission::Create(config.limits);
  TrustedClients trusted;
  auto live = std::make_shared<std::atomic<int>>(0);
  // While at the limit, how often to look whether a session has ended.
  constexpr uint32_t kLiveSessionsWaitMs = 20;

  while (!g_hStopEvent.IsSet()) {
    if (live->load() >= static_cast<int>(std::min<uint32_t>(config.maxLiveSessions, INT32_MAX))) {
      if (g_hStopEvent.Wait(kLiveSessionsWaitMs)) break;
      continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_hStopEvent.Fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0 || socket_.load() < 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (client < 0) {
      int err = errno;
      // A client that gave up before we accepted, or a short lack of descriptors, is not the end.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        Log("Error %d from accept().", err);
        (void)g_hStopEvent.Wait(100);
        continue;
      }
      if (socket_.load() >= 0) Log(smtp ? "Error %d from accept()." : "Error %d from accept()", err);
      break;
    }
    base::UniqueFd conn(client);
    int on = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // lock-step protocol
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    const bool privileged = ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
                            trusted.Allows(peer, local);
    admission::Place place;
    const admission::Admission::Verdict verdict = policy->Admit(peer.sin_addr.s_addr, client, &place, privileged);
    if (verdict != admission::Admission::Verdict::kAdmitted) {
      const std::string& reply =
          verdict == admission::Admission::Verdict::kAddressFull ? config.addressBusyReply : config.busyReply;
      // A fresh socket takes a line at once; one that does not is closed all the same.
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    std::unique_ptr<CProtocolSession> session = config.makeSession(std::move(conn));
    session->CountIn(live);
    session->SetPlace(std::move(place));
    if (!CProtocolSession::Start(std::move(session)))
      Log("%s session thread could not be started", config.protocol);
  }
  std::lock_guard<std::mutex> lock(stopMutex_);
  socket_.store(-1);
}

// The accept loop owns the socket and closes it; a shutdown wakes its wait at once.
void CListener::Stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  int fd = socket_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace merrowtide::mail
