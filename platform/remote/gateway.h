// The remote-access gateway: the one listener per computer through which other computers reach
// this one's objects and registry (the daemon merrowtide-gateway runs it).
//
// Every peer first logs in: a TLS 1.3 handshake keyed by the shared secret (tls.h) and its first
// request, within the login time limit. Who may try, how many at once, who makes way when the
// login places are full and how soon after a failure is the admission policy's
// (platform/admission): a connection is pending until the handshake has accepted its key (the
// peer then holds the secret), and the back-off is kept per address. A wrong secret is refused and logged with the peer's address,
// never with the secret, and lines about peers that have not logged in are rate-limited. Then the
// peer either asks for a class, and gets a connection to the server of that class (handed to it
// through the class's local socket, with the gateway relaying between TLS and that connection),
// or opens a registry session on HKEY_LOCAL_MACHINE. Registry calls whose key path is longer
// or deeper than a registry key can be are refused before they reach the registry.
//
// Memory: unfinished registry messages of all sessions together stay within maxBufferedBytes
// (a message that would pass it ends its session), each relay holds fixed buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/admission/admission.h"
#include "platform/base/unique_fd.h"
#include "platform/remote/channel.h"
#include "platform/remote/log_limiter.h"
#include "platform/remote/tls.h"

namespace merrowtide::remote {

struct GatewayOptions {
  std::string listen;  // "address:port" (the port is required); port 0 picks a free one
  std::string secret;  // at least kMinSecretBytes
  // 64 logins at once, 8 of them per address, and 256 logged-in sessions; a connection must
  // finish its login (handshake and first request) within pendingTimeout.
  admission::Limits admission{.maxPlaces = 64 + 256,
                              .maxPending = 64,
                              .maxEstablished = 256,
                              .maxPerAddress = admission::kUnlimited,
                              .maxPendingPerAddress = 8,
                              .pendingTimeout = std::chrono::milliseconds(5000)};
  admission::BackoffLimits backoff;
  // A registry session or a half-sent message idle this long is closed.
  std::chrono::milliseconds idleTimeout{300000};
  // Relayed bytes that one side leaves untaken this long end the connection.
  std::chrono::milliseconds relayStallTimeout{30000};
  size_t maxBufferedBytes = 64u << 20;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds and starts accepting; false with a reason (a secret that is too short included).
  [[nodiscard]] bool Start(std::string* why);
  // Stops accepting, cuts every session (and the hand-overs they wait on) and returns once no
  // session runs any more.
  void Stop();
  // The bound address ("127.0.0.1:40123").
  std::string address() const { return address_; }

 private:
  struct Login;
  void AcceptLoop();
  void Serve(Login login);
  void ServeActivation(gw::Channel& ch, const gw::Message& req, const std::string& peer);
  void ServeRegistry(gw::Channel& ch, const std::string& peer);
  // Adds a socket of a session to those Stop() shuts down; false once stopping.
  [[nodiscard]] bool Track(int fd);
  void Untrack(int fd);
  // Waits until `until`, Stop() or the shutdown of socket fd (-1: none); false for the latter
  // two.
  [[nodiscard]] bool Pause(std::chrono::steady_clock::time_point until, int fd = -1);
  // A line about a peer that has not logged in, within the rate limit.
  void LogStranger(int priority, const std::string& text);

  GatewayOptions options_;
  std::shared_ptr<TlsContext> tls_;
  std::shared_ptr<admission::Admission> admission_;
  MemoryBudget budget_;
  LogLimiter strangerLines_;
  base::UniqueFd listenFd_;
  base::UniqueFd stopRead_, stopWrite_;
  std::string address_;
  std::thread acceptThread_;
  std::atomic<size_t> active_{0};
  std::mutex sessionsMutex_;
  bool stopping_ = false;   // guarded by sessionsMutex_
  std::set<int> sessions_;  // sockets of running sessions (owned by them), shut down by Stop()
};

}  // namespace merrowtide::remote
