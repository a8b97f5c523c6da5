#include "platform/com/rpc/runtime.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/com/class_factory.h"
#include "platform/com/rpc/call_thread.h"
#include "platform/com/rpc/connection.h"
#include "platform/paths/paths.h"

namespace merrowtide::com::rpc {

namespace {

using Clock = std::chrono::steady_clock;

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket is mode 0660 and owned by this process's user and group; the peer check says the
// same thing again, so a descriptor passed on or a loosened mode does not let others in.
bool PeerAllowed(int fd, std::string* who) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *who = "unknown peer";
    return false;
  }
  *who = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
  if (cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid()) return true;
  gid_t groups[512];
  socklen_t glen = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
    for (size_t i = 0; i < glen / sizeof(gid_t); ++i)
      if (groups[i] == getegid()) return true;
  }
  return false;
}

// Out of descriptors or memory, accept fails at once for as long as the shortage lasts and the
// socket stays readable: the listener stops watching it for a while instead of spinning, a little
// longer each time (callers wait in the backlog meanwhile). Deadlines are checked on the loop's
// tick, so the first pause is one tick.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(100);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);
// Shortages are logged at most this often, however they come and go.
constexpr auto kAcceptLogInterval = std::chrono::seconds(30);

bool ShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

class Listener : public IoHandler, public std::enable_shared_from_this<Listener> {
 public:
  Listener(base::UniqueFd fd, CLSID clsid, ComPtr<IUnknown> factory)
      : fd_(std::move(fd)), clsid_(clsid), factory_(std::move(factory)) {}

  void OnEvents(uint32_t) override {
    for (int i = 0; i < 64; ++i) {
      base::UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        const int err = errno;
        if (ShortOfResources(err)) {
          Pause(err);
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
          Recovered();  // accept takes a descriptor before it looks at the backlog
        } else if (err != EINTR && err != ECONNABORTED) {
          syslog(LOG_WARNING, "object layer: accept on %s: %s", GuidToString(clsid_).c_str(),
                 std::strerror(err));
        }
        return;
      }
      Recovered();
      std::string who;
      if (!PeerAllowed(c.get(), &who)) {
        syslog(LOG_WARNING, "object layer: refused %s: not this server's user or group",
               who.c_str());
        continue;
      }
      if (Runtime::Get().serverConnections.load() >= Runtime::Get().limits().maxConnections) {
        syslog(LOG_WARNING, "object layer: refused %s: too many connections", who.c_str());
        continue;
      }
      // A connection that cannot be served is closed and logged by Start itself.
      (void)Connection::Start(std::move(c), Connection::Role::kServer, who, factory_, clsid_);
    }
  }

  void OnTick(Clock::time_point now) override {
    if (!paused_ || now < resumeAt_ || !fd_) return;
    paused_ = false;
    IoLoop::Get().SetInterest(fd_.get(), true, false);
  }

  int fd() const { return fd_.get(); }
  // Loop thread only, once the loop no longer watches the socket.
  void CloseSocket() { fd_.reset(); }

 private:
  // Loop thread only (as is everything below).
  void Pause(int err) {
    const auto now = Clock::now();
    pause_ = failures_ == 0 ? kAcceptPauseFirst : std::min(pause_ * 2, Clock::duration(kAcceptPauseMax));
    ++failures_;
    paused_ = true;
    resumeAt_ = now + pause_;
    IoLoop::Get().SetInterest(fd_.get(), false, false);
    if (!everLogged_ || now - lastLog_ >= kAcceptLogInterval) {
      everLogged_ = true;
      loggedThisShortage_ = true;
      lastLog_ = now;
      syslog(LOG_ERR, "object layer: accept on %s: %s; pausing %lld ms (%llu failures in a row)",
             GuidToString(clsid_).c_str(), std::strerror(err),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(pause_).count()),
             static_cast<unsigned long long>(failures_));
    }
  }

  void Recovered() {
    if (failures_ == 0) return;
    if (loggedThisShortage_)
      syslog(LOG_NOTICE, "object layer: accept on %s works again after %llu failures",
             GuidToString(clsid_).c_str(), static_cast<unsigned long long>(failures_));
    failures_ = 0;
    loggedThisShortage_ = false;
  }

  base::UniqueFd fd_;
  CLSID clsid_;
  ComPtr<IUnknown> factory_;
  bool paused_ = false;
  uint64_t failures_ = 0;  // in a row
  Clock::duration pause_{};
  Clock::time_point resumeAt_;
  Clock::time_point lastLog_;
  bool everLogged_ = false;
  bool loggedThisShortage_ = false;
};

}  // namespace

struct Runtime::Published {
  uint32_t cookie;
  CLSID clsid;
  std::string path;
  ino_t inode = 0;
  dev_t device = 0;
  std::shared_ptr<Listener> listener;
};

Runtime& Runtime::Get() {
  // Never destroyed: connections may still be served while the process exits.
  static Runtime* r = new Runtime;
  return *r;
}

ServerLimits Runtime::limits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

void Runtime::set_limits(const ServerLimits& l) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = l;
}

HRESULT Runtime::RegisterClass(const CLSID& clsid, IUnknown* factory, uint32_t* cookie) {
  if (!factory || !cookie) return E_POINTER;
  ComPtr<IClassFactory> cf;
  if (FAILED(factory->QueryInterface(IClassFactory::kIID, cf.put_void()))) return E_NOINTERFACE;

  const std::string path = ClassSocketPath(clsid);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    syslog(LOG_ERR, "object layer: cannot create %s: %s", dir.c_str(), ec.message().c_str());
    return CO_E_SERVER_EXEC_FAILURE;
  }
  sockaddr_un addr, tmpAddr;
  const std::string tmp = dir.string() + "/." + std::to_string(getpid()) + "." +
                          std::to_string(nextCookie_) + ".tmp";
  if (!MakeAddress(path, &addr) || !MakeAddress(tmp, &tmpAddr)) {
    syslog(LOG_ERR, "object layer: socket path too long: %s", path.c_str());
    return CO_E_SERVER_EXEC_FAILURE;
  }

  // Another live server of this class keeps its socket.
  if (base::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe) {
    bool live = connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (live) {
      syslog(LOG_ERR, "object layer: %s is already published by another process", path.c_str());
      return E_ACCESSDENIED;
    }
  }

  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    syslog(LOG_ERR, "object layer: socket: %s", std::strerror(errno));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // Bound under a temporary name and given its mode before it appears under the real name, so
  // nobody connects while the mode is still the umask's.
  (void)unlink(tmp.c_str());
  struct stat st{};
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0 ||
      chmod(tmp.c_str(), 0660) != 0 || listen(fd.get(), 128) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0 || stat(path.c_str(), &st) != 0) {
    syslog(LOG_ERR, "object layer: cannot publish %s: %s", path.c_str(), std::strerror(errno));
    (void)unlink(tmp.c_str());
    return CO_E_SERVER_EXEC_FAILURE;
  }
  auto pub = std::make_shared<Published>();
  pub->clsid = clsid;
  pub->path = path;
  pub->inode = st.st_ino;
  pub->device = st.st_dev;
  const int listening = fd.get();
  pub->listener = std::make_shared<Listener>(std::move(fd), clsid, ComPtr<IUnknown>(factory));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pub->cookie = nextCookie_++;
    published_.push_back(pub);
  }
  if (!IoLoop::Get().Add(listening, pub->listener)) {
    syslog(LOG_ERR, "object layer: cannot watch %s: %s", path.c_str(), std::strerror(errno));
    (void)RevokeClass(pub->cookie);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  *cookie = pub->cookie;
  return S_OK;
}

HRESULT Runtime::RevokeClass(uint32_t cookie) {
  std::shared_ptr<Published> pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(published_.begin(), published_.end(),
                           [&](auto& p) { return p->cookie == cookie; });
    if (it == published_.end()) return E_INVALIDARG;
    pub = *it;
    published_.erase(it);
  }
  // Only our own socket file is removed, never one a newer server put in its place.
  struct stat st{};
  if (stat(pub->path.c_str(), &st) == 0 && st.st_ino == pub->inode && st.st_dev == pub->device)
    (void)unlink(pub->path.c_str());
  IoLoop::Get().Post([pub] {
    IoLoop::Get().Remove(pub->listener->fd());
    pub->listener->CloseSocket();
  });
  return S_OK;
}

void Runtime::AddServerConnection(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.push_back(c);
  serverConnections++;
}

void Runtime::RemoveServerConnection(const Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(connections_.begin(), connections_.end(), [&](auto& w) {
    auto s = w.lock();
    return !s || s.get() == c;
  });
  // Expired entries are swept as they are met.
  while (it != connections_.end()) {
    auto s = it->lock();
    if (!s || s.get() == c) {
      if (s) serverConnections--;
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::shared_ptr<Connection>> Runtime::ServerConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Connection>> r;
  for (auto& w : connections_)
    if (auto s = w.lock()) r.push_back(std::move(s));
  return r;
}

HRESULT ConnectLocalClass(const CLSID& clsid, const IID& iid, void** out) {
  const std::string path = ClassSocketPath(clsid);
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return CO_E_SERVER_EXEC_FAILURE;
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return CO_E_SERVER_EXEC_FAILURE;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == EACCES ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
  auto conn =
      Connection::Start(std::move(fd), Connection::Role::kClient, "server " + GuidToString(clsid));
  if (!conn) return CO_E_SERVER_EXEC_FAILURE;
  return conn->CreateObject(clsid, iid, out);
}

}  // namespace merrowtide::com::rpc

namespace merrowtide::com {

using rpc::Runtime;

std::string ClassSocketPath(REFCLSID clsid) {
  std::string g = GuidToString(clsid);
  return RootedPath("/run/com/" + g.substr(1, g.size() - 2) + ".sock");
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, uint32_t clsctx, uint32_t flags,
                              uint32_t* cookie) {
  (void)clsctx;  // local and remote activation both arrive on the socket (the gateway forwards)
  (void)flags;   // every class object serves any number of clients
  return Runtime::Get().RegisterClass(clsid, factory, cookie);
}

HRESULT CoRevokeClassObject(uint32_t cookie) { return Runtime::Get().RevokeClass(cookie); }

size_t CoRemoteReferenceCount() { return Runtime::Get().remoteReferences.load(); }

size_t CoClientConnectionCount() { return Runtime::Get().serverConnections.load(); }

void SetServerLimits(const ServerLimits& limits) { Runtime::Get().set_limits(limits); }

bool CoDisconnectClients(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (CoRemoteReferenceCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool released = CoRemoteReferenceCount() == 0;
  // Let what is queued (the shutdown event above all) reach the clients first, for a bounded
  // time; then cut whatever remains.
  auto conns = Runtime::Get().ServerConnections();
  for (auto& c : conns) c->CloseWhenFlushed();
  auto flushDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (CoClientConnectionCount() > 0 && std::chrono::steady_clock::now() < flushDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& c : Runtime::Get().ServerConnections()) c->Close("server shutting down");
  return released;
}

HRESULT CreateInstanceOnStream(std::unique_ptr<ByteStream> stream, REFCLSID clsid, REFIID iid,
                               void** out) {
  if (!out) return E_POINTER;
  auto conn = rpc::Connection::StartClient(std::move(stream), "remote server " + GuidToString(clsid));
  if (!conn) return CO_E_SERVER_EXEC_FAILURE;
  return conn->CreateObject(clsid, iid, out);
}

}  // namespace merrowtide::com
