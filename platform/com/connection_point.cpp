#include "platform/com/connection_point.h"

#include <mutex>
#include <vector>

#include "platform/com/marshal.h"
#include "platform/com/rpc/remote_proxy.h"

const merrowtide::com::DispatchTable& IConnectionPoint::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&IConnectionPoint::GetConnectionInterface>(1, "GetConnectionInterface"),
      Method<&IConnectionPoint::Advise>(2, "Advise"),
      Method<&IConnectionPoint::Unadvise>(3, "Unadvise"),
  }};
  return table;
}

const merrowtide::com::DispatchTable& ISupportErrorInfo::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&ISupportErrorInfo::InterfaceSupportsErrorInfo>(1, "InterfaceSupportsErrorInfo"),
  }};
  return table;
}

const merrowtide::com::DispatchTable& IConnectionPointContainer::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      Method<&IConnectionPointContainer::FindConnectionPoint>(1, "FindConnectionPoint"),
  }};
  return table;
}

namespace {

class ConnectionPointProxy : public merrowtide::com::Proxy<IConnectionPoint> {
 public:
  using Proxy::Proxy;
  HRESULT GetConnectionInterface(IID* iid) override { return CallR(1, iid); }
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override { return CallR(2, cookie, sink); }
  HRESULT Unadvise(uint32_t cookie) override { return Call(3, cookie); }
};

class SupportErrorInfoProxy : public merrowtide::com::Proxy<ISupportErrorInfo> {
 public:
  using Proxy::Proxy;
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override { return Call(1, iid); }
};

class ConnectionPointContainerProxy : public merrowtide::com::Proxy<IConnectionPointContainer> {
 public:
  using Proxy::Proxy;
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
    return CallR(1, point, iid);
  }
};

}  // namespace

namespace merrowtide::com {

// Called when the marshalling registry is first used, so these are there in every process. A
// false result means the interface is registered already, which is all that is needed.
void RegisterBuiltinInterfaces() {
  (void)RegisterInterface<IConnectionPoint, ConnectionPointProxy>();
  (void)RegisterInterface<IConnectionPointContainer, ConnectionPointContainerProxy>();
  (void)RegisterInterface<ISupportErrorInfo, SupportErrorInfoProxy>();
}

struct ConnectionPoint::State {
  struct Sink {
    uint32_t cookie;
    ComPtr<IDispatch> dispatch;
    ComPtr<IRemoteProxy> remote;
  };
  std::mutex mutex;
  uint32_t nextCookie = 1;
  std::vector<Sink> sinks;

  void Remove(uint32_t cookie) {
    ComPtr<IDispatch> released;  // released outside the lock: its destructor may call out
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (it->cookie == cookie) {
        released = std::move(it->dispatch);
        sinks.erase(it);
        return;
      }
    }
  }
};

namespace {
bool IsGone(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_SERVER_DIED;
}
}  // namespace

ConnectionPoint::ConnectionPoint(IUnknown* owner, const IID& eventInterface)
    : owner_(owner), iid_(eventInterface), state_(std::make_shared<State>()) {}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IUnknown::kIID || iid == IConnectionPoint::kIID) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() { return owner_->AddRef(); }
ULONG ConnectionPoint::Release() { return owner_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  ComPtr<IUnknown> asEvent;
  ComPtr<IDispatch> dispatch;
  if (FAILED(sink->QueryInterface(iid_, asEvent.put_void())) ||
      FAILED(sink->QueryInterface(IDispatch::kIID, dispatch.put_void())))
    return CONNECT_E_CANNOTCONNECT;
  ComPtr<IRemoteProxy> remote;
  (void)sink->QueryInterface(IRemoteProxy::kIID, remote.put_void());  // absent for local sinks
  uint32_t c;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    c = state_->nextCookie++;
    state_->sinks.push_back(State::Sink{c, dispatch, remote});
  }
  if (remote) {
    std::weak_ptr<State> weak = state_;
    remote->OnDisconnect([weak, c] {
      if (auto s = weak.lock()) s->Remove(c);
    });
  }
  *cookie = c;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
  ComPtr<IDispatch> released;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->sinks.begin(); it != state_->sinks.end(); ++it) {
    if (it->cookie == cookie) {
      released = std::move(it->dispatch);
      state_->sinks.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::Match(const IID& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != iid_) return CONNECT_E_NOCONNECTION;
  *out = this;
  AddRef();
  return S_OK;
}

void ConnectionPoint::Fire(DISPID id, std::span<const Variant> args) {
  std::vector<State::Sink> snapshot;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    snapshot = state_->sinks;
  }
  for (const State::Sink& s : snapshot) {
    HRESULT hr = s.remote ? s.remote->PostInvoke(IDispatch::kIID, id, DISPATCH_METHOD, args)
                          : s.dispatch->Invoke(id, DISPATCH_METHOD, args, nullptr, nullptr, nullptr);
    if (IsGone(hr)) state_->Remove(s.cookie);
  }
}

size_t ConnectionPoint::SinkCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sinks.size();
}

void ConnectionPoint::UnadviseAll() {
  std::vector<State::Sink> released;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    released.swap(state_->sinks);
  }
}

}  // namespace merrowtide::com
