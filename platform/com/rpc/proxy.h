// The client-side stand-in for one object of the other end of a connection. It is the object's
// identity in this process; its interfaces are facets made on first QueryInterface (after the
// other end has confirmed the object answers that interface).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/com/marshal.h"
#include "platform/com/rpc/remote_proxy.h"

namespace merrowtide::com::rpc {

class Connection;

class ProxyObject final : public IDispatch, public IRemoteProxy, public ProxyOwner {
 public:
  // Starts with one reference (the one being received).
  ProxyObject(std::shared_ptr<Connection> conn, uint64_t id);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // AddRef unless the proxy is already dying (reference count 0).
  [[nodiscard]] bool TryAddRef();

  // IDispatch: the object's own IDispatch.
  HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override;
  HRESULT Invoke(DISPID id, WORD flags, std::span<const Variant> args, Variant* result,
                 ExcepInfo* excep, uint32_t* argErr) override;

  // ProxyOwner
  HRESULT Call(const IID& iid, DISPID id, WORD flags, std::span<const Variant> args,
               Variant* result) override;
  HRESULT DispatchGetIDsOfNames(std::string_view name, DISPID* id) override;
  HRESULT DispatchInvoke(DISPID id, WORD flags, std::span<const Variant> args, Variant* result,
                         ExcepInfo* excep, uint32_t* argErr) override;

  // IRemoteProxy
  HRESULT PostInvoke(const IID& iid, DISPID id, WORD flags,
                     std::span<const Variant> args) override;
  void OnDisconnect(std::function<void()> fn) override;
  bool Connected() override;

  // The proxy for p when p is a proxy of this layer, else null.
  static ProxyObject* From(IUnknown* p);
  Connection* connection() const { return conn_.get(); }
  uint64_t remoteId() const { return id_; }
  // References received for this proxy; guarded by the connection's mutex.
  uint32_t received = 1;
  // The other end has said the object answers iid (a creation asked for it).
  void KnownToSupport(const IID& iid);

 private:
  ~ProxyObject();
  [[nodiscard]] HRESULT RemoteSupports(const IID& iid);
  IUnknown* identity() { return static_cast<IDispatch*>(this); }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Connection> conn_;
  const uint64_t id_;
  std::mutex mutex_;
  std::map<IID, HRESULT> answers_;
  std::map<IID, std::pair<IUnknown*, void (*)(IUnknown*)>> facets_;
  std::unordered_map<std::string, DISPID> names_;
};

}  // namespace merrowtide::com::rpc
