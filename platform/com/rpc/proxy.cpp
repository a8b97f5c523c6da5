#include "platform/com/rpc/proxy.h"

#include "platform/base/ascii.h"
#include "platform/com/rpc/connection.h"

namespace merrowtide::com::rpc {

ProxyObject::ProxyObject(std::shared_ptr<Connection> conn, uint64_t id)
    : conn_(std::move(conn)), id_(id) {}

ProxyObject::~ProxyObject() {
  for (auto& [iid, facet] : facets_) facet.second(facet.first);
}

ProxyObject* ProxyObject::From(IUnknown* p) {
  if (!p) return nullptr;
  IRemoteProxy* rp = nullptr;
  if (FAILED(p->QueryInterface(IRemoteProxy::kIID, reinterpret_cast<void**>(&rp))) || !rp)
    return nullptr;
  // Only proxies answer IRemoteProxy, and each proxy lives at least as long as the caller's p.
  auto* proxy = static_cast<ProxyObject*>(rp);
  rp->Release();
  return proxy;
}

ULONG ProxyObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool ProxyObject::TryAddRef() {
  ULONG n = refs_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

ULONG ProxyObject::Release() {
  ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    conn_->ProxyDied(this, id_, received);
    delete this;
  }
  return n;
}

void ProxyObject::KnownToSupport(const IID& iid) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[iid] = S_OK;
}

HRESULT ProxyObject::RemoteSupports(const IID& iid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(iid);
    if (it != answers_.end()) return it->second;
  }
  wire::QueryInterface q;
  q.objectId = id_;
  q.iid = iid;
  wire::Reply rep;
  HRESULT hr = conn_->Call(q, &rep);
  if (FAILED(hr)) return hr;
  hr = SUCCEEDED(rep.hr) ? S_OK : rep.hr;
  if (hr == S_OK || hr == E_NOINTERFACE) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[iid] = hr;
  }
  return hr;
}

HRESULT ProxyObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IUnknown::kIID) {
    *out = identity();
  } else if (iid == IRemoteProxy::kIID) {
    *out = static_cast<IRemoteProxy*>(this);
  } else {
    HRESULT hr = RemoteSupports(iid);
    if (FAILED(hr)) return hr;
    const InterfaceEntry* e = iid == IDispatch::kIID ? nullptr : FindInterfaceEntry(iid);
    if (!e) {
      // IDispatch, or an event interface reached through it.
      *out = static_cast<IDispatch*>(this);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = facets_.find(iid);
      if (it == facets_.end())
        it = facets_.emplace(iid, std::make_pair(e->makeProxy(this), e->destroyProxy)).first;
      *out = it->second.first;
    }
  }
  AddRef();
  return S_OK;
}

HRESULT ProxyObject::Call(const IID& iid, DISPID id, WORD flags, std::span<const Variant> args,
                          Variant* result) {
  wire::Request req;
  req.objectId = id_;
  req.iid = iid;
  req.dispid = id;
  req.flags = flags;
  req.args.assign(args.begin(), args.end());
  wire::Reply rep;
  HRESULT hr = conn_->Call(std::move(req), &rep);
  if (FAILED(hr)) return hr;
  if (rep.hasError) SetErrorInfo(rep.error);
  if (result) *result = std::move(rep.result);
  return rep.hr;
}

HRESULT ProxyObject::DispatchGetIDsOfNames(std::string_view name, DISPID* id) {
  if (!id) return E_POINTER;
  std::string key = base::AsciiLower(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(key);
    if (it != names_.end()) {
      *id = it->second;
      return S_OK;
    }
  }
  wire::GetIDs g;
  g.objectId = id_;
  g.name = std::string(name);
  wire::Reply rep;
  HRESULT hr = conn_->Call(std::move(g), &rep);
  if (FAILED(hr)) return hr;
  if (FAILED(rep.hr)) {
    *id = DISPID_UNKNOWN;
    return rep.hr;
  }
  *id = static_cast<DISPID>(rep.result.AsInt64());
  std::lock_guard<std::mutex> lock(mutex_);
  names_[key] = *id;
  return rep.hr;
}

HRESULT ProxyObject::DispatchInvoke(DISPID id, WORD flags, std::span<const Variant> args,
                                    Variant* result, ExcepInfo* excep, uint32_t* argErr) {
  wire::Request req;
  req.objectId = id_;
  req.iid = IDispatch::kIID;
  req.dispid = id;
  req.flags = flags;
  req.args.assign(args.begin(), args.end());
  wire::Reply rep;
  HRESULT hr = conn_->Call(std::move(req), &rep);
  if (FAILED(hr)) return hr;
  if (rep.hr == DISP_E_EXCEPTION && excep) {
    excep->scode = rep.scode;
    excep->description = rep.error.description;
    excep->source = rep.error.source;
  }
  if (argErr) *argErr = rep.argErr;
  if (result) *result = std::move(rep.result);
  return rep.hr;
}

HRESULT ProxyObject::GetIDsOfNames(std::string_view name, DISPID* id) {
  return DispatchGetIDsOfNames(name, id);
}

HRESULT ProxyObject::Invoke(DISPID id, WORD flags, std::span<const Variant> args, Variant* result,
                            ExcepInfo* excep, uint32_t* argErr) {
  return DispatchInvoke(id, flags, args, result, excep, argErr);
}

HRESULT ProxyObject::PostInvoke(const IID& iid, DISPID id, WORD flags,
                                std::span<const Variant> args) {
  wire::Request req;
  req.objectId = id_;
  req.iid = iid;
  req.dispid = id;
  req.flags = flags;
  req.oneWay = true;
  req.args.assign(args.begin(), args.end());
  return conn_->Post(std::move(req));
}

void ProxyObject::OnDisconnect(std::function<void()> fn) {
  conn_->AddDisconnectWatcher(std::move(fn));
}

bool ProxyObject::Connected() { return !conn_->closed(); }

}  // namespace merrowtide::com::rpc
