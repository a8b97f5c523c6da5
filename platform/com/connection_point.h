// Connection points: event sources that clients advise sinks on. A sink is an IDispatch (or any
// object answering the connection point's event interface); firing an event calls Invoke on every
// advised sink in the order they were advised.
//
// Sinks in another process are called without waiting for them, so a slow or hung client never
// holds up the server; when a sink's process has gone (its connection closed), the sink is
// dropped at once. Event results are ignored, so one failing sink does not stop the others.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/com/dispatch.h"

struct IConnectionPoint : IUnknown {
  MT_INTERFACE(IConnectionPoint, IUnknown, "{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // CONNECT_E_CANNOTCONNECT when the sink does not answer the event interface.
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  // CONNECT_E_NOCONNECTION for an unknown cookie.
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

struct IConnectionPointContainer : IUnknown {
  MT_INTERFACE(IConnectionPointContainer, IUnknown, "{B196B284-BAB4-101A-B69C-00AA00341D07}");
  // CONNECT_E_NOCONNECTION when the object has no connection point for that interface.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

namespace merrowtide::com {

// A connection point kept as a member of its source object. Its reference count is the
// owner's, so a client holding the connection point keeps the source alive.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IUnknown* owner, const IID& eventInterface);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  // For the owner's FindConnectionPoint: S_OK with a reference when iid is this point's event
  // interface, CONNECT_E_NOCONNECTION otherwise.
  HRESULT Match(const IID& iid, IConnectionPoint** out);

  // Calls the event on every sink; see the file comment.
  void Fire(DISPID id, std::span<const Variant> args = {});

  size_t SinkCount() const;
  // Releases every sink (the owner's shutdown or destruction).
  void UnadviseAll();

  struct State;

 private:
  IUnknown* owner_;
  IID iid_;
  std::shared_ptr<State> state_;
};

}  // namespace merrowtide::com
