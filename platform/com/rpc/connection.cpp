#include "platform/com/rpc/connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/class_factory.h"
#include "platform/com/marshal.h"
#include "platform/com/rpc/call_thread.h"
#include "platform/com/rpc/proxy.h"
#include "platform/com/rpc/runtime.h"

namespace merrowtide::com::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// A peer that keeps sending what we cannot use is cut off after this many bad messages.
constexpr int kMaxBadInputs = 10;
constexpr size_t kReadChunk = 65536;

uint64_t* CallIdOf(wire::Message& m) {
  return std::visit(
      [](auto& msg) -> uint64_t* {
        if constexpr (requires { msg.callId; }) return &msg.callId;
        else return nullptr;
      },
      m);
}

}  // namespace

std::shared_ptr<Connection> Connection::Start(int fd, Role role, std::string peer,
                                              ComPtr<IUnknown> factory, const CLSID& clsid) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    syslog(LOG_ERR, "object layer: %s: cannot make the socket non-blocking: %s", peer.c_str(),
           std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Connection> c(new Connection(fd, role, std::move(peer), std::move(factory), clsid));
  if (role == Role::kServer) Runtime::Get().AddServerConnection(c);
  if (!IoLoop::Get().Add(fd, c)) {
    syslog(LOG_ERR, "object layer: %s: cannot watch the socket: %s", c->peer_.c_str(),
           std::strerror(errno));
    c->closing_ = true;
    c->fdClosed_ = true;
    ::close(fd);
    if (role == Role::kServer) Runtime::Get().RemoveServerConnection(c.get());
    return nullptr;
  }
  if (role == Role::kClient) c->Post(wire::Hello{});
  return c;
}

Connection::Connection(int fd, Role role, std::string peer, ComPtr<IUnknown> factory,
                       const CLSID& clsid)
    : fd_(fd), role_(role), peer_(std::move(peer)), factory_(std::move(factory)), clsid_(clsid) {
  started_ = Clock::now();
  lastWriteProgress_ = started_;
}

Connection::~Connection() = default;

// ---- Output ---------------------------------------------------------------------------------

bool Connection::SendFrame(std::string frame) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (fdClosed_ || closing_.load(std::memory_order_acquire)) return false;
  if (queue_.empty()) {
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(frame.size())) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = std::string("send: ") + std::strerror(errno);
      lock.unlock();
      Close(why);
      return false;
    }
    queueOffset_ = n > 0 ? static_cast<size_t>(n) : 0;
    queuedBytes_ = frame.size() - queueOffset_;
    lastWriteProgress_ = Clock::now();
    queue_.push_back(std::move(frame));
    IoLoop::Get().WantWrite(fd_, true);
    return true;
  }
  queuedBytes_ += frame.size();
  queue_.push_back(std::move(frame));
  if (queuedBytes_ > Runtime::Get().limits().maxQueuedBytes) {
    lock.unlock();
    Close("the peer does not read what is sent to it");
    return false;
  }
  return true;
}

void Connection::FlushOutput() {
  std::unique_lock<std::mutex> lock(writeMutex_);
  while (!fdClosed_ && !queue_.empty()) {
    const std::string& f = queue_.front();
    ssize_t n = ::send(fd_, f.data() + queueOffset_, f.size() - queueOffset_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      std::string why = std::string("send: ") + std::strerror(errno);
      lock.unlock();
      Close(why);
      return;
    }
    lastWriteProgress_ = Clock::now();
    queueOffset_ += static_cast<size_t>(n);
    queuedBytes_ -= static_cast<size_t>(n);
    if (queueOffset_ == f.size()) {
      queue_.pop_front();
      queueOffset_ = 0;
    }
  }
  if (queue_.empty() && !fdClosed_) {
    IoLoop::Get().WantWrite(fd_, false);
    if (closeWhenFlushed_.load()) {
      lock.unlock();
      Close("finished");
    }
  }
}

HRESULT Connection::Post(const wire::Message& m) {
  std::string frame;
  if (!wire::Encode(m, this, &frame)) return RPC_E_INVALID_DATAPACKET;
  return SendFrame(std::move(frame)) ? S_OK : RPC_E_DISCONNECTED;
}

HRESULT Connection::Call(wire::Message m, wire::Reply* reply) {
  Waiter w;
  CallThread& ct = CallThread::Get();
  const bool onCallThread = ct.IsCurrent();
  // Threads other than the call thread never run anything while they wait, so one mutex and
  // condition per thread serves all their calls.
  thread_local std::mutex ownMutex;
  thread_local std::condition_variable ownCv;
  w.mutex = onCallThread ? &ct.mutex() : &ownMutex;
  w.cv = onCallThread ? &ct.cv() : &ownCv;

  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || closed()) return RPC_E_DISCONNECTED;
    id = nextCallId_++;
    pending_[id] = &w;
  }
  if (uint64_t* slot = CallIdOf(m)) *slot = id;
  std::string frame;
  HRESULT sent = S_OK;
  if (!wire::Encode(m, this, &frame)) sent = closed() ? RPC_E_DISCONNECTED : RPC_E_INVALID_DATAPACKET;
  else if (!SendFrame(std::move(frame))) sent = RPC_E_DISCONNECTED;
  if (FAILED(sent)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.erase(id) == 1) return sent;
    // Close() already answered the waiter; fall through to collect it.
  }
  if (onCallThread) {
    ct.WaitRunning(&w.done);
  } else {
    std::unique_lock<std::mutex> lock(*w.mutex);
    w.cv->wait(lock, [&] { return w.done; });
  }
  if (FAILED(w.failure)) return w.failure;
  *reply = std::move(w.reply);
  return S_OK;
}

HRESULT Connection::CreateObject(const CLSID& clsid, const IID& iid, void** out) {
  *out = nullptr;
  wire::Create c;
  c.clsid = clsid;
  c.iid = iid;
  wire::Reply rep;
  HRESULT hr = Call(c, &rep);
  if (SUCCEEDED(hr)) hr = rep.hr;
  if (SUCCEEDED(hr)) {
    if (ProxyObject* p = ProxyObject::From(rep.result.AsObject())) p->KnownToSupport(iid);
    if (!rep.result.AsObject()) hr = E_NOINTERFACE;
    else hr = rep.result.AsObject()->QueryInterface(iid, out);
  }
  if (rep.hasError && FAILED(hr)) SetErrorInfo(rep.error);
  rep.result = Variant();
  if (FAILED(hr)) CloseWhenFlushed();
  return hr;
}

// ---- Input ----------------------------------------------------------------------------------

void Connection::OnEvents(uint32_t events) {
  if (events & EPOLLOUT) FlushOutput();
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadInput();
}

void Connection::ReadInput() {
  char buf[kReadChunk];
  for (int rounds = 0; rounds < 4; ++rounds) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      Close(decoder_.InFrame() ? "connection closed in the middle of a message" : "closed by peer");
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      Close(std::string("recv: ") + std::strerror(errno));
      return;
    }
    decoder_.Feed(buf, static_cast<size_t>(n));
    std::string_view body;
    for (;;) {
      auto st = decoder_.Next(&body);
      if (st == wire::FrameDecoder::Status::kNeedMore) break;
      if (st == wire::FrameDecoder::Status::kError) {
        Close(std::string("bad frame: ") + decoder_.error());
        return;
      }
      HandleFrame(body);
      if (closed()) return;
    }
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  if (decoder_.InFrame()) {
    if (!inFrame_) {
      inFrame_ = true;
      frameStarted_ = Clock::now();
    }
  } else {
    inFrame_ = false;
  }
}

void Connection::HandleFrame(std::string_view body) {
  wire::Message m;
  std::string why;
  if (!wire::Decode(body, this, &m, &why)) {
    Close("undecodable message: " + why);
    return;
  }
  if (auto* h = std::get_if<wire::Hello>(&m)) {
    if (h->version != wire::kProtocolVersion) {
      Close("unsupported protocol version " + std::to_string(h->version));
      return;
    }
    if (!helloSeen_) {
      helloSeen_ = true;
      if (role_ == Role::kServer) Post(wire::Hello{});
    }
    return;
  }
  if (role_ == Role::kServer && !helloSeen_) {
    Close("message before hello");
    return;
  }
  if (auto* r = std::get_if<wire::Reply>(&m)) {
    Waiter* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(r->callId);
      if (it != pending_.end()) {
        w = it->second;
        pending_.erase(it);
      }
    }
    if (!w) {
      BadInput("reply to no call");
      return;
    }
    std::lock_guard<std::mutex> lock(*w->mutex);
    w->reply = std::move(*r);
    w->done = true;
    w->cv->notify_all();
    return;
  }
  auto self = shared_from_this();
  CallThread& ct = CallThread::Get();
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, wire::Request>) {
          ct.Post([self, req = std::move(msg)]() mutable { self->ServeRequest(std::move(req)); });
        } else if constexpr (std::is_same_v<T, wire::QueryInterface>) {
          ct.Post([self, q = msg] { self->ServeQueryInterface(q); });
        } else if constexpr (std::is_same_v<T, wire::GetIDs>) {
          ct.Post([self, g = std::move(msg)] { self->ServeGetIDs(g); });
        } else if constexpr (std::is_same_v<T, wire::Create>) {
          ct.Post([self, c = msg] { self->ServeCreate(c); });
        } else if constexpr (std::is_same_v<T, wire::Release>) {
          ct.Post([self, r = msg] { self->ServeRelease(r); });
        }
      },
      m);
}

void Connection::BadInput(const std::string& what) {
  syslog(LOG_WARNING, "object layer: %s: %s", peer_.c_str(), what.c_str());
  if (++badInputs_ >= kMaxBadInputs) Close("too many bad messages");
}

void Connection::OnTick(Clock::time_point now) {
  if (closed()) return;
  ServerLimits lim = Runtime::Get().limits();
  if (role_ == Role::kServer && !helloSeen_ && now - started_ > lim.handshakeTimeout) {
    Close("no hello within the time limit");
    return;
  }
  if (inFrame_ && now - frameStarted_ > lim.frameTimeout) {
    Close("message not completed within the time limit");
    return;
  }
  bool stalled;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    stalled = !queue_.empty() && now - lastWriteProgress_ > lim.writeStallTimeout;
  }
  if (stalled) Close("the peer does not read what is sent to it");
}

// ---- Closing --------------------------------------------------------------------------------

void Connection::Close(const std::string& reason) {
  if (closing_.exchange(true)) return;
  if (reason != "finished" && reason != "closed by peer")
    syslog(LOG_INFO, "object layer: %s: closing: %s", peer_.c_str(), reason.c_str());
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!fdClosed_) (void)::shutdown(fd_, SHUT_RDWR);  // wakes the I/O thread
  }
  auto self = shared_from_this();
  IoLoop::Get().Post([self] { self->Finish(); });
}

void Connection::CloseWhenFlushed() {
  closeWhenFlushed_ = true;
  bool empty;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    empty = queue_.empty();
  }
  if (empty) Close("finished");
}

void Connection::Finish() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fdClosed_) return;
    fdClosed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    IoLoop::Get().RemoveAndClose(fd_);
  }
  std::unordered_map<uint64_t, Waiter*> pending;
  std::unordered_map<uint64_t, ExportEntry> exports;
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    pending.swap(pending_);
    exports.swap(exports_);
    exportIds_.clear();
    watchers.swap(watchers_);
  }
  for (auto& [id, w] : pending) {
    std::lock_guard<std::mutex> lock(*w->mutex);
    w->failure = RPC_E_DISCONNECTED;
    w->done = true;
    w->cv->notify_all();
  }
  if (role_ == Role::kServer) {
    size_t refs = 0;
    for (auto& [id, e] : exports) refs += e.refs;
    Runtime::Get().remoteReferences -= refs;
    Runtime::Get().RemoveServerConnection(this);
  }
  // The objects' last releases and the watchers run object code: on the call thread.
  auto self = shared_from_this();
  CallThread::Get().Post([self, exports = std::move(exports), watchers = std::move(watchers)]() mutable {
    exports.clear();
    for (auto& fn : watchers) fn();
  });
}

void Connection::AddDisconnectWatcher(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!finished_) {
      watchers_.push_back(std::move(fn));
      return;
    }
  }
  CallThread::Get().Post(std::move(fn));
}

// ---- References -----------------------------------------------------------------------------

bool Connection::Export(IUnknown* object, wire::ObjRef* ref) {
  if (ProxyObject* p = ProxyObject::From(object); p && p->connection() == this) {
    ref->id = p->remoteId();
    ref->receiversOwn = true;
    return true;
  }
  ComPtr<IUnknown> id = Identity(object);
  if (!id) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return false;
  auto it = exportIds_.find(id.get());
  uint64_t objectId;
  if (it != exportIds_.end()) {
    objectId = it->second;
    exports_[objectId].refs++;
  } else {
    objectId = nextExportId_++;
    exportIds_[id.get()] = objectId;
    exports_[objectId] = ExportEntry{id, 1};
  }
  if (role_ == Role::kServer) Runtime::Get().remoteReferences++;
  ref->id = objectId;
  ref->receiversOwn = false;
  return true;
}

ComPtr<IUnknown> Connection::Import(const wire::ObjRef& ref) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ref.receiversOwn) {
    auto it = exports_.find(ref.id);
    return it == exports_.end() ? nullptr : it->second.object;
  }
  auto it = imports_.find(ref.id);
  if (it != imports_.end() && it->second->TryAddRef()) {
    it->second->received++;
    return ComPtr<IUnknown>::Attach(static_cast<IDispatch*>(it->second));
  }
  auto* p = new ProxyObject(shared_from_this(), ref.id);
  imports_[ref.id] = p;
  return ComPtr<IUnknown>::Attach(static_cast<IDispatch*>(p));
}

void Connection::ProxyDied(ProxyObject* proxy, uint64_t id, uint32_t received) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second == proxy) imports_.erase(it);
    last = imports_.empty();
  }
  if (closed()) return;
  wire::Release r;
  r.objectId = id;
  r.count = received;
  (void)Post(r);  // a failure means the connection is closing, which releases everything
  if (last && role_ == Role::kClient) CloseWhenFlushed();
}

// ---- Serving (call thread) ------------------------------------------------------------------

ComPtr<IUnknown> Connection::FindExport(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = exports_.find(id);
  return it == exports_.end() ? nullptr : it->second.object;
}

void Connection::SendReply(wire::Reply reply) {
  std::string frame;
  if (!wire::Encode(reply, this, &frame)) {
    wire::Reply failed;
    failed.callId = reply.callId;
    failed.hr = RPC_E_INVALID_DATAPACKET;
    if (!wire::Encode(failed, this, &frame)) return;
  }
  (void)SendFrame(std::move(frame));  // a failure means the connection is closing
}

void Connection::ServeRequest(wire::Request req) {
  wire::Reply rep;
  rep.callId = req.callId;
  ComPtr<IUnknown> obj = FindExport(req.objectId);
  if (!obj) {
    rep.hr = CO_E_OBJNOTCONNECTED;
  } else if (const InterfaceEntry* e = FindInterfaceEntry(req.iid)) {
    void* itf = nullptr;
    rep.hr = obj->QueryInterface(req.iid, &itf);
    if (SUCCEEDED(rep.hr)) {
      rep.hr = e->table().InvokeRaw(itf, req.dispid, req.flags, req.args, &rep.result, &rep.argErr);
      static_cast<IUnknown*>(itf)->Release();
      if (FAILED(rep.hr) && GetErrorInfo(&rep.error)) rep.hasError = true;
    }
  } else {
    // An event interface, or IDispatch itself: called through the object's IDispatch.
    ComPtr<IUnknown> check;
    ComPtr<IDispatch> disp;
    if (FAILED(obj->QueryInterface(req.iid, check.put_void())) ||
        FAILED(obj->QueryInterface(IDispatch::kIID, disp.put_void()))) {
      rep.hr = E_NOINTERFACE;
    } else {
      ExcepInfo ex;
      rep.hr = disp->Invoke(req.dispid, req.flags, req.args, &rep.result, &ex, &rep.argErr);
      if (rep.hr == DISP_E_EXCEPTION) {
        rep.hasError = true;
        rep.error.description = ex.description;
        rep.error.source = ex.source;
        rep.scode = ex.scode;
      }
    }
  }
  if (!req.oneWay) SendReply(std::move(rep));
}

void Connection::ServeQueryInterface(const wire::QueryInterface& q) {
  wire::Reply rep;
  rep.callId = q.callId;
  ComPtr<IUnknown> obj = FindExport(q.objectId);
  if (!obj) {
    rep.hr = CO_E_OBJNOTCONNECTED;
  } else {
    void* itf = nullptr;
    rep.hr = obj->QueryInterface(q.iid, &itf);
    if (SUCCEEDED(rep.hr) && itf) static_cast<IUnknown*>(itf)->Release();
  }
  SendReply(std::move(rep));
}

void Connection::ServeGetIDs(const wire::GetIDs& g) {
  wire::Reply rep;
  rep.callId = g.callId;
  ComPtr<IUnknown> obj = FindExport(g.objectId);
  ComPtr<IDispatch> disp;
  if (!obj) {
    rep.hr = CO_E_OBJNOTCONNECTED;
  } else if (FAILED(obj->QueryInterface(IDispatch::kIID, disp.put_void()))) {
    rep.hr = E_NOINTERFACE;
  } else {
    DISPID id = DISPID_UNKNOWN;
    rep.hr = disp->GetIDsOfNames(g.name, &id);
    rep.result = Variant(int32_t{id});
  }
  SendReply(std::move(rep));
}

void Connection::ServeCreate(const wire::Create& c) {
  wire::Reply rep;
  rep.callId = c.callId;
  ComPtr<IClassFactory> factory;
  if (role_ != Role::kServer || !factory_ || c.clsid != clsid_) {
    rep.hr = CLASS_E_CLASSNOTAVAILABLE;
  } else if (FAILED(factory_->QueryInterface(IClassFactory::kIID, factory.put_void()))) {
    rep.hr = CO_E_SERVER_EXEC_FAILURE;
  } else {
    void* obj = nullptr;
    rep.hr = factory->CreateInstance(nullptr, c.iid, &obj);
    if (SUCCEEDED(rep.hr) && obj) {
      ComPtr<IUnknown> p = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(obj));
      rep.result = Variant::Object(VT_UNKNOWN, p);
    } else if (FAILED(rep.hr) && GetErrorInfo(&rep.error)) {
      rep.hasError = true;
    }
  }
  SendReply(std::move(rep));
}

void Connection::ServeRelease(const wire::Release& r) {
  ComPtr<IUnknown> dropped;  // the last release runs after the lock is let go
  bool bad = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = exports_.find(r.objectId);
    if (it == exports_.end()) {
      bad = true;
    } else {
      uint64_t n = r.count;
      if (n > it->second.refs) {
        bad = true;
        n = it->second.refs;
      }
      it->second.refs -= n;
      if (role_ == Role::kServer) Runtime::Get().remoteReferences -= n;
      if (it->second.refs == 0) {
        dropped = std::move(it->second.object);
        exportIds_.erase(dropped.get());
        exports_.erase(it);
      }
    }
  }
  if (bad) IoLoop::Get().Post([self = shared_from_this()] { self->BadInput("release of references it does not hold"); });
}

}  // namespace merrowtide::com::rpc
