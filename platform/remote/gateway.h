// The remote-access gateway: the one listener per computer through which other computers reach
// this one's objects and registry (the daemon merrowtide-gateway runs it).
//
// Every peer must first pass the shared-secret handshake (protocol.h) within the handshake time
// limit; a wrong secret is refused and logged with the peer's address, never with the secret.
// Then it either asks for a class, and its stream is joined to that class's local socket (the
// server there applies its own limits), or opens a registry session on HKEY_LOCAL_MACHINE.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace merrowtide::remote {

struct GatewayOptions {
  std::string listen;  // "address:port"; port 0 picks a free one
  std::string secret;
  std::chrono::milliseconds handshakeTimeout{10000};
  // A registry session or a half-sent message idle this long is closed.
  std::chrono::milliseconds idleTimeout{300000};
  size_t maxConnections = 256;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds and starts accepting; false with a reason.
  bool Start(std::string* why);
  void Stop();
  // The bound address ("127.0.0.1:40123").
  std::string address() const { return address_; }

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);

  GatewayOptions options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string address_;
  std::thread acceptThread_;
  std::atomic<size_t> active_{0};
  std::mutex sessionsMutex_;
  std::set<int> sessions_;  // open peer sockets, shut down by Stop()
};

// Parses "host:port" (IPv4 address or host name) into a socket address; false when unusable.
bool ParseHostPort(const std::string& hostPort, std::string* host, uint16_t* port);

}  // namespace merrowtide::remote
