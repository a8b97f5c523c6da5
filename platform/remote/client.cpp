#include "platform/remote/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/host_port.h"
#include "platform/com/activation.h"
#include "platform/remote/channel.h"
#include "platform/remote/protocol.h"
#include "platform/remote/settings.h"
#include "platform/remote/tls.h"

namespace merrowtide::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kCallLimit = std::chrono::seconds(30);

void Log(int priority, const std::string& text) { syslog(priority, "remote access: %s", text.c_str()); }

base::UniqueFd ConnectTcp(const std::string& hostPort, HRESULT* hr) {
  std::string host;
  uint16_t port = 0;
  // A gateway to connect to: its port must be given, and cannot be 0.
  if (!base::ParseHostPort(hostPort, base::HostPortRules{}, &host, &port)) {
    *hr = HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
    return base::UniqueFd();
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    *hr = HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
    return base::UniqueFd();
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  addr.sin_port = htons(port);
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    *hr = E_FAIL;
    return fd;
  }
  int rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count())) == 1 &&
                 getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
             ? 0
             : -1;
  }
  if (rc != 0) {
    *hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    return base::UniqueFd();
  }
  int one = 1;
  (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A registry hive of another computer: one gateway session, one call at a time.
class RemoteHive : public registry::Hive {
 public:
  RemoteHive(std::unique_ptr<gw::Channel> ch, std::string machine)
      : ch_(std::move(ch)), machine_(std::move(machine)) {
    ch_->set_max_frame(com::wire::kMaxFrameBytes);
  }

  LONG OpenKey(const std::string& path, bool forWrite) override {
    return Call(gw::kOpenKey, {Bytes(path), gw::Field::Bool(forWrite)}, nullptr);
  }
  LONG CreateKey(const std::string& path, const std::string& keyClass, bool* created) override {
    std::vector<gw::Field> r;
    LONG rc = Call(gw::kCreateKey, {Bytes(path), Bytes(keyClass)}, &r);
    if (created) *created = rc == ERROR_SUCCESS && Has(r, 0, gw::Field::kBool) && r[0].flag;
    return rc;
  }
  LONG DeleteKey(const std::string& path) override {
    return Call(gw::kDeleteKey, {Bytes(path)}, nullptr);
  }
  LONG QueryValue(const std::string& path, const std::string& name, DWORD* type,
                  std::string* data) override {
    std::vector<gw::Field> r;
    LONG rc = Call(gw::kQueryValue, {Bytes(path), Bytes(name)}, &r);
    if (rc != ERROR_SUCCESS) return rc;
    if (!Has(r, 0, gw::Field::kNumber) || !Has(r, 1, gw::Field::kBytes)) return ERROR_BADDB;
    if (type) *type = static_cast<DWORD>(r[0].number);
    if (data) *data = std::move(r[1].bytes);
    return rc;
  }
  LONG SetValue(const std::string& path, const std::string& name, DWORD type,
                const std::string& data) override {
    return Call(gw::kSetValue, {Bytes(path), Bytes(name), gw::Field::Number(type), Bytes(data)},
                nullptr);
  }
  LONG DeleteValue(const std::string& path, const std::string& name) override {
    return Call(gw::kDeleteValue, {Bytes(path), Bytes(name)}, nullptr);
  }
  LONG EnumKey(const std::string& path, DWORD index, std::string* name,
               std::string* keyClass) override {
    std::vector<gw::Field> r;
    LONG rc = Call(gw::kEnumKey, {Bytes(path), gw::Field::Number(index)}, &r);
    if (rc != ERROR_SUCCESS) return rc;
    if (!Has(r, 0, gw::Field::kBytes) || !Has(r, 1, gw::Field::kBytes)) return ERROR_BADDB;
    if (name) *name = std::move(r[0].bytes);
    if (keyClass) *keyClass = std::move(r[1].bytes);
    return rc;
  }
  LONG EnumValue(const std::string& path, DWORD index, registry::ValueInfo* out) override {
    std::vector<gw::Field> r;
    LONG rc = Call(gw::kEnumValue, {Bytes(path), gw::Field::Number(index)}, &r);
    if (rc != ERROR_SUCCESS) return rc;
    if (!Has(r, 0, gw::Field::kBytes) || !Has(r, 1, gw::Field::kNumber) ||
        !Has(r, 2, gw::Field::kBytes))
      return ERROR_BADDB;
    out->name = std::move(r[0].bytes);
    out->type = static_cast<DWORD>(r[1].number);
    out->data = std::move(r[2].bytes);
    return rc;
  }
  LONG QueryInfo(const std::string& path, KeyInfo* out) override {
    std::vector<gw::Field> r;
    LONG rc = Call(gw::kQueryInfo, {Bytes(path)}, &r);
    if (rc != ERROR_SUCCESS) return rc;
    if (!Has(r, 0, gw::Field::kBytes)) return ERROR_BADDB;
    for (size_t i = 1; i <= 5; ++i)
      if (!Has(r, i, gw::Field::kNumber)) return ERROR_BADDB;
    out->keyClass = r[0].bytes;
    out->subKeys = static_cast<DWORD>(r[1].number);
    out->maxSubKeyLen = static_cast<DWORD>(r[2].number);
    out->values = static_cast<DWORD>(r[3].number);
    out->maxValueNameLen = static_cast<DWORD>(r[4].number);
    out->maxValueLen = static_cast<DWORD>(r[5].number);
    return rc;
  }

 private:
  static gw::Field Bytes(const std::string& s) { return gw::Field::Bytes(s); }
  static bool Has(const std::vector<gw::Field>& r, size_t i, gw::Field::Kind k) {
    return r.size() > i && r[i].kind == k;
  }

  LONG Call(uint32_t op, std::vector<gw::Field> args, std::vector<gw::Field>* results) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) return ERROR_BAD_NETPATH;
    gw::Message req;
    req.type = gw::kRegRequest;
    req.callId = ++nextCall_;
    req.op = op;
    req.fields = std::move(args);
    gw::Message rep;
    std::string why;
    auto deadline = Clock::now() + kCallLimit;
    if (!ch_->Send(req, deadline, &why) || !ch_->Receive(&rep, deadline, &why) ||
        rep.type != gw::kRegReply || rep.callId != req.callId) {
      if (why.empty()) why = "unexpected reply";
      Log(LOG_WARNING, "registry of " + machine_ + ": " + why);
      broken_ = true;
      return ERROR_BAD_NETPATH;
    }
    if (results) *results = std::move(rep.fields);
    return rep.rc;
  }

  std::mutex mutex_;
  std::unique_ptr<gw::Channel> ch_;
  std::string machine_;
  uint64_t nextCall_ = 0;
  bool broken_ = false;
};

// Sends the first request after the login and reads its Result.
HRESULT Request(gw::Channel& ch, const gw::Message& req) {
  std::string why;
  gw::Message rep;
  auto deadline = Clock::now() + kConnectLimit;
  if (!ch.Send(req, deadline, &why) || !ch.Receive(&rep, deadline, &why)) return RPC_E_TIMEOUT;
  if (rep.type != gw::kResult || ch.HasBuffered()) return RPC_E_INVALID_DATAPACKET;
  return rep.hr;
}

// The object layer's connection to another computer, straight over TLS: no relay thread, so a
// call crosses this process without a hop between threads. The object layer reads on one thread
// while another writes; the library's connection state takes one at a time.
class TlsObjectStream : public com::ByteStream {
 public:
  TlsObjectStream(std::unique_ptr<TlsStream> stream, std::string computer)
      : stream_(std::move(stream)), computer_(std::move(computer)) {}
  ~TlsObjectStream() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_->Shutdown();  // close_notify, so the gateway tells an end from a cut
  }

  int fd() const override { return stream_->fd(); }

  ssize_t Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t got = 0;
    const TlsStream::Io io = stream_->TryRead(buf, n, &got, &why_);
    return Result(io, got, true);
  }

  ssize_t Write(const char* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t wrote = 0;
    const TlsStream::Io io = stream_->TryWrite(data, n, &wrote, &why_);
    return Result(io, wrote, false);
  }

  bool HasPending() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_->HasPending();
  }

 private:
  // As recv/send report it: the end of the stream is 0 for a read, EPIPE for a write.
  ssize_t Result(TlsStream::Io io, size_t moved, bool read) {
    switch (io) {
      case TlsStream::Io::kDone:
        return static_cast<ssize_t>(moved);
      case TlsStream::Io::kWantRead:
      case TlsStream::Io::kWantWrite:
        errno = EAGAIN;
        return -1;
      case TlsStream::Io::kEnd:
        if (read) return 0;
        errno = EPIPE;
        return -1;
      case TlsStream::Io::kError:
        break;
    }
    Log(LOG_WARNING, "connection to " + computer_ + ": TLS: " + why_);
    why_.clear();
    errno = EPROTO;
    return -1;
  }

  mutable std::mutex mutex_;
  std::unique_ptr<TlsStream> stream_;
  std::string computer_;
  std::string why_;
};

HRESULT Activator(const std::string& computer, REFCLSID clsid,
                  std::unique_ptr<com::ByteStream>* stream) {
  return RemoteActivate(computer, clsid, stream);
}

}  // namespace

HRESULT ConnectGateway(const std::string& computer, std::unique_ptr<gw::Channel>* out) {
  out->reset();
  std::string hostPort;
  if (!ResolveComputer(computer, &hostPort)) {
    Log(LOG_WARNING, "unknown computer \"" + computer + "\"");
    return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  }
  std::string secret, why;
  if (!LoadSecret(SecretFileSetting(), &secret, &why)) {
    Log(LOG_ERR, "secret file refused: " + why);
    return E_ACCESSDENIED;
  }
  std::shared_ptr<TlsContext> context = TlsContext::Create(TlsContext::Role::kClient, secret, &why);
  if (!context) {
    Log(LOG_ERR, why);
    return E_ACCESSDENIED;
  }
  HRESULT hr = S_OK;
  base::UniqueFd fd = ConnectTcp(hostPort, &hr);
  if (!fd) {
    Log(LOG_WARNING, "cannot reach " + computer + " (" + hostPort + ")");
    return hr;
  }
  auto ch = std::make_unique<gw::Channel>(std::make_unique<TlsStream>(context, std::move(fd)),
                                          gw::kMaxRequestFrame);
  TlsFailure failure = TlsFailure::kNone;
  if (!ch->stream().Handshake(Clock::now() + kConnectLimit, &failure, &why)) {
    Log(LOG_WARNING, "gateway of " + computer + ": " + why);
    switch (failure) {
      case TlsFailure::kTimedOut:
        return RPC_E_TIMEOUT;
      case TlsFailure::kClosed:
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
      default:
        return E_ACCESSDENIED;
    }
  }
  *out = std::move(ch);
  return S_OK;
}

HRESULT RemoteActivate(const std::string& computer, REFCLSID clsid,
                       std::unique_ptr<com::ByteStream>* out) {
  out->reset();
  std::unique_ptr<gw::Channel> ch;
  HRESULT hr = ConnectGateway(computer, &ch);
  if (FAILED(hr)) return hr;
  gw::Message req;
  req.type = gw::kActivate;
  req.clsid = clsid;
  hr = Request(*ch, req);
  if (FAILED(hr)) return hr;
  *out = std::make_unique<TlsObjectStream>(ch->TakeStream(), computer);
  return S_OK;
}

LONG ConnectRemoteRegistry(const std::string& machine, HKEY predefined,
                           std::shared_ptr<registry::Hive>* out) {
  if (predefined != HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<gw::Channel> ch;
  HRESULT hr = ConnectGateway(machine, &ch);
  if (FAILED(hr)) return hr == E_ACCESSDENIED ? ERROR_ACCESS_DENIED : ERROR_BAD_NETPATH;
  gw::Message req;
  req.type = gw::kRegistryOpen;
  if (FAILED(Request(*ch, req))) return ERROR_BAD_NETPATH;
  *out = std::make_shared<RemoteHive>(std::move(ch), machine);
  return ERROR_SUCCESS;
}

void InstallClient() {
  com::SetRemoteActivator(&Activator);
  registry::RegSetRemoteConnector(&ConnectRemoteRegistry);
}

}  // namespace merrowtide::remote
