#include "platform/com/rpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);
// A hand-over brings exactly one socket. Whatever else a peer sends is refused, so descriptors
// never pile up on a connection that has not said hello.
constexpr size_t kMaxPassedDescriptors = 1;

uint64_t* CallIdOf(wire::Message& m) {
  return std::visit(
      [](auto& msg) -> uint64_t* {
        if constexpr (requires { msg.callId; }) return &msg.callId;
        else return nullptr;
      },
      m);
}

}  // namespace

std::shared_ptr<Connection> Connection::Start(base::UniqueFd fd, Role role, std::string peer,
                                              ComPtr<IUnknown> factory, const CLSID& clsid) {
  return Begin(std::move(fd), nullptr, role, std::move(peer), std::move(factory), clsid);
}

std::shared_ptr<Connection> Connection::StartClient(std::unique_ptr<ByteStream> stream,
                                                    std::string peer) {
  if (!stream) return nullptr;
  return Begin(base::UniqueFd(), std::move(stream), Role::kClient, std::move(peer), nullptr,
               GUID_NULL);
}

std::shared_ptr<Connection> Connection::Begin(base::UniqueFd fd, std::unique_ptr<ByteStream> stream,
                                              Role role, std::string peer,
                                              ComPtr<IUnknown> factory, const CLSID& clsid) {
  const int raw = stream ? stream->fd() : fd.get();
  int flags = fcntl(raw, F_GETFL);
  if (flags < 0 || fcntl(raw, F_SETFL, flags | O_NONBLOCK) != 0) {
    syslog(LOG_ERR, "object layer: %s: cannot make the socket non-blocking: %s", peer.c_str(),
           std::strerror(errno));
    return nullptr;
  }
  std::shared_ptr<Connection> c(new Connection(std::move(fd), std::move(stream), role,
                                               std::move(peer), std::move(factory), clsid));
  if (role == Role::kServer) Runtime::Get().AddServerConnection(c);
  if (!IoLoop::Get().Add(raw, c)) {
    syslog(LOG_ERR, "object layer: %s: cannot watch the socket: %s", c->peer_.c_str(),
           std::strerror(errno));
    c->closing_ = true;
    c->fdClosed_ = true;
    c->fd_.reset();
    c->stream_.reset();
    if (role == Role::kServer) Runtime::Get().RemoveServerConnection(c.get());
    return nullptr;
  }
  // A failed hello closes the connection, which the first call then reports.
  if (role == Role::kClient) (void)c->Post(wire::Hello{});
  return c;
}

Connection::Connection(base::UniqueFd fd, std::unique_ptr<ByteStream> stream, Role role,
                       std::string peer, ComPtr<IUnknown> factory, const CLSID& clsid)
    : fd_(std::move(fd)),
      stream_(std::move(stream)),
      role_(role),
      peer_(std::move(peer)),
      factory_(std::move(factory)),
      clsid_(clsid) {
  started_ = Clock::now();
  lastWriteProgress_ = started_;
}

Connection::~Connection() = default;

// ---- Output ---------------------------------------------------------------------------------

ssize_t Connection::SendBytes(const char* data, size_t n) {
  if (stream_) return stream_->Write(data, n);
  return ::send(fd_.get(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Connection::SendFrame(std::string frame) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (fdClosed_ || closing_.load(std::memory_order_acquire)) return false;
  if (queue_.empty()) {
    ssize_t n = SendBytes(frame.data(), frame.size());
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
    WantWriteLocked(true);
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
    ssize_t n = SendBytes(f.data() + queueOffset_, f.size() - queueOffset_);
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
    WantWriteLocked(false);
    if (closeWhenFlushed_.load()) {
      lock.unlock();
      Close("finished");
    }
  }
}

void Connection::WantWriteLocked(bool on) {
  wantWrite_ = on;
  IoLoop::Get().SetInterest(Fd(), !readPaused_, wantWrite_);
}

void Connection::ReadUntilDone(Waiter* w) {
  std::unique_lock<std::mutex> reader(readMutex_, std::try_to_lock);
  if (!reader) return;  // the call thread is reading; it will deliver the reply
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fdClosed_) return;
    readPaused_ = true;
    IoLoop::Get().SetInterest(Fd(), false, wantWrite_);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(*w->mutex);
      if (w->done) break;
    }
    // Once closing, the call thread finishes the connection (it needs the reader role for that).
    if (closed()) break;
    // Input the stream already holds is read at once: the socket would not show it.
    pollfd p{Fd(), POLLIN, 0};
    bool ready = InputPending();
    if (!ready && stream_) {
      // A reply from another computer usually follows within tens of microseconds, and waking
      // from a sleep costs about as long again: look for it for a moment first (only on such a
      // connection, and only while a caller waits for its reply).
      const auto until = Clock::now() + kLookBeforeSleeping;
      while (!ready && Clock::now() < until) ready = poll(&p, 1, 0) > 0;
    }
    if (ready || poll(&p, 1, 100) > 0) ReadInput();
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  readPaused_ = false;
  if (!fdClosed_) IoLoop::Get().SetInterest(Fd(), true, wantWrite_);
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
  // One mutex and condition per thread serve all its calls: a thread other than the call thread
  // runs nothing while it waits, and the call thread (which delivers its own replies) only holds
  // the mutex for the moment of delivery.
  thread_local std::mutex ownMutex;
  thread_local std::condition_variable ownCv;
  w.mutex = &ownMutex;
  w.cv = &ownCv;
  w.onCallThread = onCallThread;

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
    ReadUntilDone(&w);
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
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // Never wait for a caller that is reading: its reply may need this thread first.
    std::unique_lock<std::mutex> reader(readMutex_, std::try_to_lock);
    if (reader) ReadInput();
  }
}

void Connection::ReadInput() {
  char buf[kReadChunk];
  for (int rounds = 0;; ++rounds) {
    std::string refused;
    ssize_t n = Receive(buf, sizeof buf, &refused);
    if (!refused.empty()) {
      Close(refused);
      return;
    }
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
    // A stream may hold input that the socket no longer shows (level-triggered readiness would
    // never report it): that is read now, whatever the round.
    if (InputPending()) continue;
    if (static_cast<size_t>(n) < sizeof buf || rounds >= 3) break;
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

ssize_t Connection::Receive(char* buf, size_t n, std::string* refused) {
  if (stream_) return stream_->Read(buf, n);
  if (role_ != Role::kServer || helloSeen_) return ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
  iovec iov{buf, n};
  // Room for the allowed descriptors only: more arrive truncated (MSG_CTRUNC, the kernel closes
  // those that did not fit) and are refused with the rest.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (r < 0) return r;
  // Every descriptor that arrived is owned here first, so refusing it closes it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passedFds_.emplace_back(fd);
    }
  }
  if (msg.msg_flags & MSG_CTRUNC)
    *refused = "passed descriptors cut short (more than a hand-over carries, or none free here)";
  else if (passedFds_.size() > kMaxPassedDescriptors)
    *refused = "descriptors passed beyond the hand-over's one socket";
  if (!refused->empty()) passedFds_.clear();
  return r;
}

void Connection::Adopt(const wire::Adopt& a) {
  // Only the first message of a local peer may hand over one socket (the gateway does this
  // after it has authenticated a remote client and it asked for this class).
  base::UniqueFd fd;
  if (passedFds_.size() == 1) fd = std::move(passedFds_.front());
  passedFds_.clear();
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    fd.reset();  // before the peer can see the close
    Close("bad hand-over of a connection");
    return;
  }
  helloSeen_ = true;  // nothing else is taken from the gateway's own connection
  auto c = Start(std::move(fd), Role::kServer, "remote " + a.peer, factory_, clsid_);
  wire::Reply rep;
  rep.hr = c ? S_OK : CO_E_SERVER_EXEC_FAILURE;
  (void)Post(rep);  // the gateway waits for this answer; if it cannot be sent, we close anyway
  CloseWhenFlushed();
}

void Connection::HandleFrame(std::string_view body) {
  wire::Message m;
  std::string why;
  if (!wire::Decode(body, this, &m, &why)) {
    Close("undecodable message: " + why);
    return;
  }
  if (auto* a = std::get_if<wire::Adopt>(&m); a && role_ == Role::kServer && !helloSeen_) {
    Adopt(*a);
    return;
  }
  if (!passedFds_.empty()) {
    passedFds_.clear();
    Close("descriptor passed with a message other than a hand-over");
    return;
  }
  if (auto* h = std::get_if<wire::Hello>(&m)) {
    if (h->version != wire::kProtocolVersion) {
      Close("unsupported protocol version " + std::to_string(h->version));
      return;
    }
    if (!helloSeen_) {
      helloSeen_ = true;
      // A failed answer closes the connection; nothing more to do here.
      if (role_ == Role::kServer) (void)Post(wire::Hello{});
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
    const bool wakeLoop = w->onCallThread && !IoLoop::Get().IsCurrent();
    {
      std::lock_guard<std::mutex> lock(*w->mutex);
      w->reply = std::move(*r);
      w->done = true;
      w->cv->notify_all();
    }
    // The call thread waits in its loop; a reply that another reader took must wake it.
    if (wakeLoop) IoLoop::Get().Post([] {});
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
        } else if constexpr (std::is_same_v<T, wire::Adopt>) {
          BadInput("hand-over of a connection out of place");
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
  bool frameLate = false;
  if (std::unique_lock<std::mutex> reader(readMutex_, std::try_to_lock); reader)
    frameLate = inFrame_ && now - frameStarted_ > lim.frameTimeout;
  if (frameLate) {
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
    if (!fdClosed_) (void)::shutdown(Fd(), SHUT_RDWR);  // wakes the I/O thread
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
    // A caller reading the socket lets go as soon as it sees the connection closing.
    std::lock_guard<std::mutex> reader(readMutex_);
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fdClosed_) return;
    fdClosed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    IoLoop::Get().Remove(Fd());
    fd_.reset();
    stream_.reset();
    passedFds_.clear();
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
