// What a proxy for an object in another process answers besides the object's own interfaces.
// Never marshalled: it only ever describes a proxy in this process.
#pragma once

#include <functional>
#include <span>

#include "platform/com/dispatch.h"

struct IRemoteProxy : IUnknown {
  MT_INTERFACE(IRemoteProxy, IUnknown, "{44E7009D-F4C5-4FA7-B1CF-530A3B689017}");
  // Sends a call without waiting for it (events). RPC_E_DISCONNECTED when the connection is gone,
  // or when the peer leaves its input unread beyond the limits (the connection is then closed).
  virtual HRESULT PostInvoke(const IID& iid, DISPID id, WORD flags,
                             std::span<const merrowtide::com::Variant> args) = 0;
  // Runs fn on the call thread once the connection has closed (at once when it already has).
  virtual void OnDisconnect(std::function<void()> fn) = 0;
  virtual bool Connected() = 0;
};
