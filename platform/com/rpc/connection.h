// One object-protocol connection (a Unix socket, or a gateway stream), either side of it.
//
// Both ends can call each other: the client calls the objects it created, the server calls the
// sinks the client advised. Each end keeps the objects it handed out (exports, counted per
// reference sent) and the proxies it holds for the other end's objects (imports). When the
// connection closes, for whatever reason, every export is released, every waiting call fails
// with RPC_E_DISCONNECTED and every disconnect watcher runs.
//
// A client connection closes itself once its last proxy is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/com/byte_stream.h"
#include "platform/com/rpc/io_loop.h"
#include "platform/com/rpc/wire.h"

namespace merrowtide::com::rpc {

class ProxyObject;

class Connection : public IoHandler,
                   public wire::RefCodec,
                   public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { kClient, kServer };

  // A server connection publishes factory (an IClassFactory) for clsid. Null (fd closed, the
  // cause logged) when the socket cannot be served.
  static std::shared_ptr<Connection> Start(base::UniqueFd fd, Role role, std::string peer,
                                           ComPtr<IUnknown> factory = nullptr,
                                           const CLSID& clsid = GUID_NULL);
  // A client connection over a stream that is not a plain socket (to another computer).
  static std::shared_ptr<Connection> StartClient(std::unique_ptr<ByteStream> stream,
                                                 std::string peer);
  ~Connection() override;

  // Client: asks the server for a new object.
  [[nodiscard]] HRESULT CreateObject(const CLSID& clsid, const IID& iid, void** out);

  // Sends m (its callId is assigned here) and waits for the reply. The HRESULT is the
  // transport's: RPC_E_DISCONNECTED, or RPC_E_INVALID_DATAPACKET when m cannot be encoded.
  [[nodiscard]] HRESULT Call(wire::Message m, wire::Reply* reply);
  // Sends without waiting (one-way requests, releases).
  [[nodiscard]] HRESULT Post(const wire::Message& m);

  [[nodiscard]] bool closed() const { return closing_.load(std::memory_order_acquire); }
  void Close(const std::string& reason);
  // Closes once everything queued has been written (bounded by the write-stall limit).
  void CloseWhenFlushed();
  void AddDisconnectWatcher(std::function<void()> fn);

  Role role() const { return role_; }
  const std::string& peer() const { return peer_; }

  // RefCodec
  bool Export(IUnknown* object, wire::ObjRef* ref) override;
  ComPtr<IUnknown> Import(const wire::ObjRef& ref) override;

  // A proxy of this connection has lost its last reference.
  void ProxyDied(ProxyObject* proxy, uint64_t id, uint32_t received);

 private:
  Connection(base::UniqueFd fd, std::unique_ptr<ByteStream> stream, Role role, std::string peer,
             ComPtr<IUnknown> factory, const CLSID& clsid);
  static std::shared_ptr<Connection> Begin(base::UniqueFd fd, std::unique_ptr<ByteStream> stream,
                                           Role role, std::string peer, ComPtr<IUnknown> factory,
                                           const CLSID& clsid);
  // The socket watched for readiness (the stream's when there is one).
  int Fd() const { return stream_ ? stream_->fd() : fd_.get(); }
  // send/recv without waiting, through the stream when there is one.
  ssize_t SendBytes(const char* data, size_t n);
  // Input that the stream took from the socket and has not handed out yet.
  bool InputPending() const { return stream_ && stream_->HasPending(); }

  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool onCallThread = false;
    bool done = false;
    HRESULT failure = S_OK;
    wire::Reply reply;
  };

  // IoHandler
  void OnEvents(uint32_t events) override;
  void OnTick(std::chrono::steady_clock::time_point now) override;

  [[nodiscard]] bool SendFrame(std::string frame);
  void ReadInput();
  // recv, or recvmsg while a server connection may still be handed a socket by the gateway.
  // Descriptors beyond the one a hand-over carries are closed and *refused says why (the
  // connection must then close).
  ssize_t Receive(char* buf, size_t n, std::string* refused);
  void Adopt(const wire::Adopt& a);
  // Output interest (writeMutex_ held).
  void WantWriteLocked(bool on);
  // A thread waiting for a reply reads the socket itself instead of waiting for the call
  // thread to read it and wake it: one thread hop less per call.
  void ReadUntilDone(Waiter* w);
  void FlushOutput();
  void HandleFrame(std::string_view body);
  void Finish();

  // On the call thread.
  void ServeRequest(wire::Request req);
  void ServeQueryInterface(const wire::QueryInterface& q);
  void ServeGetIDs(const wire::GetIDs& g);
  void ServeCreate(const wire::Create& c);
  void ServeRelease(const wire::Release& r);
  void SendReply(wire::Reply reply);
  ComPtr<IUnknown> FindExport(uint64_t id);
  void BadInput(const std::string& what);

  // Closed only by Finish, with both readMutex_ and writeMutex_ held; every use holds one of
  // them.
  base::UniqueFd fd_;
  std::unique_ptr<ByteStream> stream_;  // instead of fd_, when set
  const Role role_;
  const std::string peer_;
  const ComPtr<IUnknown> factory_;
  const CLSID clsid_;

  std::atomic<bool> closing_{false};
  std::atomic<bool> closeWhenFlushed_{false};

  // Output: frames go straight to the socket while nothing is queued.
  std::mutex writeMutex_;
  bool fdClosed_ = false;
  bool wantWrite_ = false;
  bool readPaused_ = false;  // a waiting caller is the reader
  std::deque<std::string> queue_;
  size_t queueOffset_ = 0;
  size_t queuedBytes_ = 0;
  std::chrono::steady_clock::time_point lastWriteProgress_;

  // Input: read by the call thread, or by one caller waiting for its reply (who holds
  // readMutex_ while it does).
  std::mutex readMutex_;
  wire::FrameDecoder decoder_;
  std::atomic<bool> helloSeen_{false};
  // Descriptors that came with the message being read (only the gateway sends one, a socket,
  // with its hand-over; never more than kMaxPassedDescriptors).
  std::vector<base::UniqueFd> passedFds_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point frameStarted_;
  bool inFrame_ = false;
  std::atomic<int> badInputs_{0};

  std::mutex mutex_;  // everything below
  uint64_t nextCallId_ = 1;
  std::unordered_map<uint64_t, Waiter*> pending_;
  struct ExportEntry {
    ComPtr<IUnknown> object;
    uint64_t refs = 0;
  };
  uint64_t nextExportId_ = 1;
  std::unordered_map<uint64_t, ExportEntry> exports_;
  std::unordered_map<IUnknown*, uint64_t> exportIds_;
  std::unordered_map<uint64_t, ProxyObject*> imports_;
  std::vector<std::function<void()>> watchers_;
  bool finished_ = false;
};

}  // namespace merrowtide::com::rpc
