#include "platform/remote/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/server.h"
#include "platform/registry/registry.h"
#include "platform/remote/protocol.h"

namespace merrowtide::remote {

namespace {

using Clock = std::chrono::steady_clock;

// A joined stream that cannot pass its data on for this long is given up.
constexpr auto kSpliceWriteLimit = std::chrono::seconds(60);
constexpr int kMaxBadRegistryCalls = 10;

void Log(int priority, const std::string& text) {
  syslog(priority, "%s", text.c_str());
  std::fprintf(stderr, "merrowtide-gateway: %s\n", text.c_str());
}

std::string PeerName(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int ConnectClassSocket(const CLSID& clsid) {
  std::string path = com::ClassSocketPath(clsid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side ends.
void Splice(int a, int b, int stopFd) {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      if (!gw::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)),
                        Clock::now() + kSpliceWriteLimit))
        return;
    }
  }
}

bool Arg(const gw::Message& m, size_t i, gw::Field::Kind kind) {
  return m.fields.size() > i && m.fields[i].kind == kind;
}

// One registry call on the local HKEY_LOCAL_MACHINE.
void RunRegistryCall(const gw::Message& req, gw::Message* rep) {
  using gw::Field;
  auto hive = registry::LocalHive(HKEY_LOCAL_MACHINE);
  const auto& f = req.fields;
  auto bytes = [&](size_t i) { return f[i].bytes; };
  rep->rc = ERROR_INVALID_PARAMETER;
  switch (req.op) {
    case gw::kOpenKey:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kBool))
        rep->rc = hive->OpenKey(bytes(0), f[1].flag);
      break;
    case gw::kCreateKey:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kBytes)) {
        bool created = false;
        rep->rc = hive->CreateKey(bytes(0), bytes(1), &created);
        rep->fields = {Field::Bool(created)};
      }
      break;
    case gw::kDeleteKey:
      if (Arg(req, 0, Field::kBytes)) rep->rc = hive->DeleteKey(bytes(0));
      break;
    case gw::kQueryValue:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kBytes)) {
        DWORD type = REG_NONE;
        std::string data;
        rep->rc = hive->QueryValue(bytes(0), bytes(1), &type, &data);
        rep->fields = {Field::Number(type), Field::Bytes(std::move(data))};
      }
      break;
    case gw::kSetValue:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kBytes) &&
          Arg(req, 2, Field::kNumber) && f[2].number <= UINT32_MAX && Arg(req, 3, Field::kBytes))
        rep->rc = hive->SetValue(bytes(0), bytes(1), static_cast<DWORD>(f[2].number), bytes(3));
      break;
    case gw::kDeleteValue:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kBytes))
        rep->rc = hive->DeleteValue(bytes(0), bytes(1));
      break;
    case gw::kEnumKey:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kNumber) && f[1].number <= UINT32_MAX) {
        std::string name, cls;
        rep->rc = hive->EnumKey(bytes(0), static_cast<DWORD>(f[1].number), &name, &cls);
        rep->fields = {Field::Bytes(std::move(name)), Field::Bytes(std::move(cls))};
      }
      break;
    case gw::kEnumValue:
      if (Arg(req, 0, Field::kBytes) && Arg(req, 1, Field::kNumber) && f[1].number <= UINT32_MAX) {
        registry::ValueInfo v;
        rep->rc = hive->EnumValue(bytes(0), static_cast<DWORD>(f[1].number), &v);
        rep->fields = {Field::Bytes(std::move(v.name)), Field::Number(v.type),
                       Field::Bytes(std::move(v.data))};
      }
      break;
    case gw::kQueryInfo:
      if (Arg(req, 0, Field::kBytes)) {
        registry::Hive::KeyInfo info;
        rep->rc = hive->QueryInfo(bytes(0), &info);
        rep->fields = {Field::Bytes(info.keyClass), Field::Number(info.subKeys),
                       Field::Number(info.maxSubKeyLen), Field::Number(info.values),
                       Field::Number(info.maxValueNameLen), Field::Number(info.maxValueLen)};
      }
      break;
    default:
      break;
  }
}

}  // namespace

bool ParseHostPort(const std::string& hostPort, std::string* host, uint16_t* port) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= hostPort.size()) return false;
  std::string p = hostPort.substr(colon + 1);
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  *host = hostPort.substr(0, colon);
  *port = static_cast<uint16_t>(v);
  return true;
}

Gateway::Gateway(GatewayOptions options) : options_(std::move(options)) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string* why) {
  std::string host;
  uint16_t port;
  if (!ParseHostPort(options_.listen, &host, &port)) {
    *why = "bad listen address \"" + options_.listen + "\" (want address:port)";
    return false;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res) {
    *why = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  addr.sin_port = htons(port);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *why = "cannot listen on " + options_.listen + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  address_ = PeerName(addr);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Gateway::Stop() {
  if (listenFd_ < 0) return;
  (void)!write(stopPipe_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> l(sessionsMutex_);
    for (int fd : sessions_) (void)::shutdown(fd, SHUT_RDWR);
  }
  // Sessions end once their sockets are shut down; they hold this object, so wait for them.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (active_.load() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(listenFd_);
  listenFd_ = -1;
}

void Gateway::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(LOG_ERR, std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string name = PeerName(peer);
    if (active_.load() >= options_.maxConnections) {
      Log(LOG_WARNING, "refused " + name + ": too many connections");
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    active_++;
    {
      std::lock_guard<std::mutex> l(sessionsMutex_);
      sessions_.insert(fd);
    }
    std::thread([this, fd, name] {
      Serve(fd, name);
      {
        std::lock_guard<std::mutex> l(sessionsMutex_);
        sessions_.erase(fd);
      }
      ::close(fd);
      active_--;
    }).detach();
  }
}

void Gateway::Serve(int fd, std::string peer) {
  gw::Channel ch(fd);
  std::string why;
  auto deadline = Clock::now() + options_.handshakeTimeout;
  if (!gw::ServerHandshake(ch, options_.secret, deadline, &why)) {
    Log(LOG_WARNING, "refused " + peer + ": " + why);
    return;
  }
  gw::Message req;
  if (!ch.Receive(&req, deadline, &why)) {
    Log(LOG_WARNING, peer + ": " + why);
    return;
  }
  gw::Message result;
  result.type = gw::kResult;
  if (req.type == gw::kActivate) {
    int local = ConnectClassSocket(req.clsid);
    result.hr = local < 0 ? CO_E_SERVER_EXEC_FAILURE : S_OK;
    if (!ch.Send(result, Clock::now() + options_.handshakeTimeout, &why) || local < 0 ||
        ch.HasBuffered()) {
      if (local >= 0) ::close(local);
      if (local < 0) Log(LOG_INFO, peer + ": class " + com::GuidToString(req.clsid) + " is not running");
      return;
    }
    Log(LOG_INFO, peer + ": joined to class " + com::GuidToString(req.clsid));
    Splice(fd, local, stopPipe_[0]);
    ::close(local);
    return;
  }
  if (req.type != gw::kRegistryOpen) {
    Log(LOG_WARNING, peer + ": unexpected request");
    return;
  }
  result.hr = S_OK;
  if (!ch.Send(result, Clock::now() + options_.handshakeTimeout, &why)) return;
  ch.set_max_frame(com::wire::kMaxFrameBytes);
  int bad = 0;
  for (;;) {
    gw::Message call;
    if (!ch.Receive(&call, Clock::now() + options_.idleTimeout, &why)) {
      if (why != "connection closed") Log(LOG_INFO, peer + ": registry session ends: " + why);
      return;
    }
    gw::Message reply;
    reply.type = gw::kRegReply;
    reply.callId = call.callId;
    if (call.type != gw::kRegRequest) {
      reply.rc = ERROR_INVALID_PARAMETER;
    } else {
      RunRegistryCall(call, &reply);
    }
    if (reply.rc == ERROR_INVALID_PARAMETER && ++bad >= kMaxBadRegistryCalls) {
      Log(LOG_WARNING, peer + ": too many bad registry calls");
      return;
    }
    if (!ch.Send(reply, Clock::now() + options_.handshakeTimeout, &why)) return;
  }
}

}  // namespace merrowtide::remote
