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
#include <system_error>

#include "platform/base/host_port.h"
#include "platform/com/rpc/wire.h"
#include "platform/com/server.h"
#include "platform/registry/registry.h"
#include "platform/remote/protocol.h"
#include "platform/remote/relay.h"

namespace merrowtide::remote {

namespace {

using Clock = std::chrono::steady_clock;

// A server that does not take a handed-over connection within this time is not running well.
constexpr auto kHandOverLimit = std::chrono::seconds(10);
constexpr int kMaxBadRegistryCalls = 10;
// Out of descriptors or memory, a pending connection stays queued: accepting again at once
// would only spin.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// Lines about peers that have not logged in: a burst of 20, then one a second.
constexpr int kStrangerLineBurst = 20;
constexpr auto kStrangerLineEvery = std::chrono::seconds(1);
constexpr uint32_t RPC_S_SERVER_TOO_BUSY = 1723;
// A refused peer gets its alert if its socket takes it this soon.
constexpr auto kAlertLimit = std::chrono::milliseconds(100);
// A reply the peer does not take within this time ends its session.
constexpr auto kReplyLimit = std::chrono::seconds(5);

// Windows' limits on a key path (the registry holds them too): a path longer or deeper than a
// key can be is refused before it costs the registry anything.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxKeyLevels = 512;

bool KeyPathFits(std::string_view path) {
  size_t levels = 1, name = 0;
  for (char c : path) {
    if (c == '\\') {
      if (++levels > kMaxKeyLevels) return false;
      name = 0;
    } else if (++name > kMaxKeyNameChars) {
      return false;
    }
  }
  return true;
}

void Log(int priority, const std::string& text) {
  syslog(priority, "%s", text.c_str());
  std::fprintf(stderr, "merrowtide-gateway: %s\n", text.c_str());
}

std::string Dotted(in_addr address) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  return ip;
}

std::string PeerName(const sockaddr_in& a) { return Dotted(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port)); }

base::UniqueFd ConnectClassSocket(const CLSID& clsid) {
  std::string path = com::ClassSocketPath(clsid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::UniqueFd();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Passes one end of the peer's relay to the server listening on local and waits for its answer.
HRESULT HandOver(int local, int peerFd, const std::string& peer) {
  std::string frame;
  if (!com::wire::Encode(com::wire::Adopt{peer}, nullptr, &frame)) return E_FAIL;
  iovec iov{frame.data(), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &peerFd, sizeof peerFd);
  if (sendmsg(local, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return CO_E_SERVER_EXEC_FAILURE;
  com::wire::FrameDecoder decoder;
  auto deadline = Clock::now() + kHandOverLimit;
  char buf[512];
  for (;;) {
    std::string_view body;
    if (decoder.Next(&body) == com::wire::FrameDecoder::Status::kFrame) {
      com::wire::Message m;
      std::string why;
      if (!com::wire::Decode(body, nullptr, &m, &why) || !std::holds_alternative<com::wire::Reply>(m))
        return RPC_E_INVALID_DATAPACKET;
      return std::get<com::wire::Reply>(m).hr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{local, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return RPC_E_TIMEOUT;
    ssize_t n = ::recv(local, buf, sizeof buf, 0);
    if (n <= 0) return CO_E_SERVER_EXEC_FAILURE;
    decoder.Feed(buf, static_cast<size_t>(n));
  }
}

bool Arg(const gw::Message& m, size_t i, gw::Field::Kind kind) {
  return m.fields.size() > i && m.fields[i].kind == kind;
}

// One registry call on the local HKEY_LOCAL_MACHINE. Every operation's first argument is a key
// path, already checked against the key limits.
void RunRegistryCall(const gw::Message& req, gw::Message* rep) {
  using gw::Field;
  rep->rc = ERROR_INVALID_PARAMETER;
  if (!Arg(req, 0, Field::kBytes)) return;
  auto hive = registry::LocalHive(HKEY_LOCAL_MACHINE);
  const auto& f = req.fields;
  auto bytes = [&](size_t i) { return f[i].bytes; };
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

struct Gateway::Login {
  base::UniqueFd fd;
  std::string peer;
  std::string address;  // dotted: the key of the address's failed logins
  admission::Place place;
  Clock::time_point start;
  int failures = 0;
};

Gateway::Gateway(GatewayOptions options)
    : options_(std::move(options)),
      admission_(admission::Admission::Create(options_.admission, options_.backoff)),
      budget_(options_.maxBufferedBytes),
      strangerLines_(kStrangerLineBurst, kStrangerLineEvery) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string* why) {
  tls_ = TlsContext::Create(TlsContext::Role::kServer, options_.secret, why);
  if (!tls_) return false;
  std::string host;
  uint16_t port = 0;
  // An address to listen on: port 0 asks for any free port.
  if (!base::ParseHostPort(options_.listen, base::HostPortRules{0, /*allowPortZero=*/true}, &host,
                           &port)) {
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
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (fd) (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *why = "cannot listen on " + options_.listen + ": " + std::strerror(errno);
    return false;
  }
  if (!base::MakePipe(&stopRead_, &stopWrite_)) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  address_ = PeerName(addr);
  listenFd_ = std::move(fd);
  {
    std::lock_guard<std::mutex> l(sessionsMutex_);
    stopping_ = false;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Gateway::Stop() {
  if (!listenFd_) return;
  (void)!write(stopWrite_.get(), "x", 1);  // a full pipe already says stop
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> l(sessionsMutex_);
    stopping_ = true;
    for (int fd : sessions_) (void)::shutdown(fd, SHUT_RDWR);
  }
  // Sessions hold this object, so every one must have ended before Stop returns. Each ends
  // promptly now: whatever a session waits on is one of the sockets just shut down, or the stop
  // pipe.
  while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  listenFd_.reset();
  stopRead_.reset();
  stopWrite_.reset();
}

bool Gateway::Track(int fd) {
  std::lock_guard<std::mutex> l(sessionsMutex_);
  if (stopping_) return false;
  sessions_.insert(fd);
  return true;
}

void Gateway::Untrack(int fd) {
  std::lock_guard<std::mutex> l(sessionsMutex_);
  sessions_.erase(fd);
}

bool Gateway::Pause(Clock::time_point until, int fd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // No events asked of the socket: what the peer sends meanwhile waits, only its shutdown (an
    // eviction) wakes the pause.
    pollfd p[2] = {{stopRead_.get(), POLLIN, 0}, {fd, 0, 0}};
    int r = poll(p, fd >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return false;
    if (r == 0) return true;
    if (errno != EINTR) return true;
  }
}

void Gateway::LogStranger(int priority, const std::string& text) {
  std::string note;
  if (strangerLines_.Allow(&note)) Log(priority, text + note);
}

void Gateway::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log(LOG_ERR, std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    base::UniqueFd fd(accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        LogStranger(LOG_ERR, std::string("cannot accept: ") + std::strerror(errno));
        if (!Pause(Clock::now() + kAcceptBackOff)) return;
      }
      continue;
    }
    Login login;
    login.peer = PeerName(peer);
    login.address = Dotted(peer.sin_addr);
    // The turn first: a connection refused for its address's failures takes nobody's place.
    if (!admission_->backoff().Turn(login.address, admission::Backoff::Beyond::kRefuse, &login.start,
                                    &login.failures)) {
      LogStranger(LOG_WARNING, "refused " + login.peer + ": too many failed logins from its address, try later");
      continue;
    }
    admission::Admission::Verdict verdict = admission_->Admit(peer.sin_addr.s_addr, fd.get(), &login.place);
    if (verdict != admission::Admission::Verdict::kAdmitted) {
      LogStranger(LOG_WARNING, "refused " + login.peer + ": " + admission::Admission::VerdictText(verdict));
      continue;
    }
    login.fd = std::move(fd);
    int one = 1;
    (void)setsockopt(login.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string name = login.peer;
    active_++;
    try {
      std::thread([this, login = std::move(login)]() mutable {
        Serve(std::move(login));
        active_--;  // the last use of this object: Stop may return from here on
      }).detach();
    } catch (const std::system_error& e) {
      active_--;  // the login (its place given up before its socket closes) went with the thread
      LogStranger(LOG_ERR, "refused " + name + ": cannot start a thread: " + e.what());
    }
  }
}

void Gateway::Serve(Login login) {
  const std::string& peer = login.peer;
  gw::Channel ch(std::make_unique<TlsStream>(tls_, std::move(login.fd)), gw::kMaxRequestFrame,
                 &budget_);
  // The place and the tracking are given up before the channel closes the socket, so neither an
  // eviction nor Stop() ever shuts down a number that another connection has been given
  // meanwhile.
  admission::Place place = std::move(login.place);
  struct Tracked {
    Gateway* gateway;
    int fd;
    bool ok;
    ~Tracked() {
      if (ok) gateway->Untrack(fd);
    }
  } tracked{this, ch.stream().fd(), Track(ch.stream().fd())};
  if (!tracked.ok) return;
  if (login.start > Clock::now()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(login.start - Clock::now());
    LogStranger(LOG_NOTICE, peer + ": login held " + std::to_string(wait.count()) + " ms after " +
                                std::to_string(login.failures) + " failed login" +
                                (login.failures == 1 ? "" : "s") + " from its address");
    if (!Pause(login.start, ch.stream().fd())) {
      if (place.Evicted()) LogStranger(LOG_WARNING, "cut off " + peer + ": its login place was taken");
      return;
    }
  }
  std::string why;
  const auto deadline = Clock::now() + options_.admission.pendingTimeout;
  TlsFailure failure = TlsFailure::kNone;
  // A peer whose key was accepted holds the secret: it keeps its place from then on, however
  // slowly the rest of its login goes (a full session pool is answered after its request).
  if (!ch.stream().Handshake(deadline, &failure, &why, [&] { (void)place.Establish(); })) {
    if (failure == TlsFailure::kWrongSecret) admission_->backoff().Failed(login.address);
    // Only now does the peer learn of the refusal, and so it cannot try again uncounted.
    (void)ch.stream().SendHeld(Clock::now() + kAlertLimit);  // closing either way
    if (place.Evicted())
      LogStranger(LOG_WARNING, "cut off " + peer + ": its login place was taken");
    else
      LogStranger(LOG_WARNING, "refused " + peer + ": " + why);
    return;
  }
  admission_->backoff().Succeeded(login.address);

  gw::Message req;
  if (!ch.Receive(&req, deadline, &why)) {
    Log(LOG_WARNING, peer + ": " + (place.Evicted() ? "its login place was taken" : why));
    return;
  }
  if (req.type != gw::kActivate && req.type != gw::kRegistryOpen) {
    Log(LOG_WARNING, peer + ": unexpected request");
    return;
  }
  if (!place.Establish()) {
    if (place.Evicted()) {
      Log(LOG_WARNING, peer + ": its login place was taken");
      return;
    }
    Log(LOG_WARNING, peer + ": refused: too many sessions");
    gw::Message busy;
    busy.type = gw::kResult;
    busy.hr = HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY);
    (void)ch.Send(busy, Clock::now() + kReplyLimit, &why);  // closing either way
    return;
  }
  if (req.type == gw::kActivate) ServeActivation(ch, req, peer);
  else ServeRegistry(ch, peer);
}

void Gateway::ServeActivation(gw::Channel& ch, const gw::Message& req, const std::string& peer) {
  gw::Message result;
  result.type = gw::kResult;
  base::UniqueFd local = ConnectClassSocket(req.clsid);
  // Tracked so that Stop() cuts a server that is slow to answer, too.
  if (local && !Track(local.get())) local.reset();
  // The server gets one end of a local connection; the gateway relays between the other end
  // and TLS.
  base::UniqueFd mine, theirs;
  int pair[2];
  if (!local) {
    result.hr = CO_E_SERVER_EXEC_FAILURE;
  } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Log(LOG_ERR, peer + ": socketpair: " + std::strerror(errno));
    result.hr = E_OUTOFMEMORY;
  } else {
    mine.reset(pair[0]);
    theirs.reset(pair[1]);
    result.hr = HandOver(local.get(), theirs.get(), peer);
  }
  theirs.reset();
  if (local) {
    Untrack(local.get());
    local.reset();
  }
  if (SUCCEEDED(result.hr) && ch.HasBuffered()) result.hr = RPC_E_INVALID_DATAPACKET;  // it may not speak yet
  if (FAILED(result.hr))
    Log(LOG_INFO, peer + ": class " + com::GuidToString(req.clsid) + ": " + com::HResultHex(result.hr));
  else
    Log(LOG_INFO, peer + ": handed to class " + com::GuidToString(req.clsid));
  std::string why;
  if (!ch.Send(result, Clock::now() + kReplyLimit, &why) || FAILED(result.hr)) return;
  if (!Track(mine.get())) return;
  std::string end = Relay(ch.stream(), mine.get(), options_.relayStallTimeout);
  Untrack(mine.get());
  if (end != "closed by the peer" && end != "closed locally")
    Log(LOG_INFO, peer + ": class " + com::GuidToString(req.clsid) + ": connection ends: " + end);
}

void Gateway::ServeRegistry(gw::Channel& ch, const std::string& peer) {
  std::string why;
  gw::Message result;
  result.type = gw::kResult;
  result.hr = S_OK;
  if (!ch.Send(result, Clock::now() + kReplyLimit, &why)) return;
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
    } else if (!call.fields.empty() && !KeyPathFits(call.fields[0].bytes)) {
      Log(LOG_WARNING, peer + ": registry call refused: a key path longer or deeper than a key");
      reply.rc = ERROR_INVALID_PARAMETER;
    } else {
      RunRegistryCall(call, &reply);
    }
    if (reply.rc == ERROR_INVALID_PARAMETER && ++bad >= kMaxBadRegistryCalls) {
      Log(LOG_WARNING, peer + ": too many bad registry calls");
      return;
    }
    if (!ch.Send(reply, Clock::now() + kReplyLimit, &why)) return;
  }
}

}  // namespace merrowtide::remote
