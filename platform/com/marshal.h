// Marshalling: how an interface is called in another process.
//
// The server side reuses the interface's dispatch table. The client side needs a proxy class that
// implements the interface by calling its members by DISPID; each member is one line:
//
//   class FooProxy : public merrowtide::com::DispatchProxy<IFoo> {
//    public:
//     using DispatchProxy::DispatchProxy;
//     HRESULT get_Name(std::string* v) override { return Get(1, v); }
//     HRESULT put_Name(const std::string& v) override { return Put(1, v); }
//     HRESULT Item(int32_t i, IFoo** out) override { return CallR(2, out, i); }
//   };
//   MT_MARSHAL_INTERFACE(IFoo, FooProxy);   // at global scope, unqualified interface name
//
// An interface that is not registered is taken as an event interface (a dispinterface) and is
// reached through IDispatch. The failure of a remote member comes back with its own HRESULT and
// error information (set again on the calling thread); a lost connection gives
// RPC_E_DISCONNECTED.
#pragma once

#include <span>
#include <string_view>

#include "platform/com/dispatch.h"

namespace merrowtide::com {

// The client-side stand-in for one object of another process; its facets (the proxy classes)
// share its identity and reference count.
class ProxyOwner {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Calls a member of interface iid and waits for the reply.
  virtual HRESULT Call(const IID& iid, DISPID id, WORD flags, std::span<const Variant> args,
                       Variant* result) = 0;
  // The object's own IDispatch, called late-bound.
  virtual HRESULT DispatchGetIDsOfNames(std::string_view name, DISPID* id) = 0;
  virtual HRESULT DispatchInvoke(DISPID id, WORD flags, std::span<const Variant> args,
                                 Variant* result, ExcepInfo* excep, uint32_t* argErr) = 0;

 protected:
  ~ProxyOwner() = default;
};

template <class I>
class Proxy : public I {
 public:
  explicit Proxy(ProxyOwner* owner) : owner_(owner) {}
  virtual ~Proxy() = default;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return owner_->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

 protected:
  template <class... A>
  [[nodiscard]] HRESULT Call(DISPID id, const A&... in) {
    Variant args[] = {Variant(), ToVariant(in)...};
    return owner_->Call(I::kIID, id, DISPATCH_METHOD, std::span(args).subspan(1), nullptr);
  }
  template <class R, class... A>
  [[nodiscard]] HRESULT CallR(DISPID id, R* out, const A&... in) {
    return WithResult(DISPATCH_METHOD, id, out, in...);
  }
  template <class R, class... A>
  [[nodiscard]] HRESULT Get(DISPID id, R* out, const A&... in) {
    return WithResult(DISPATCH_PROPERTYGET, id, out, in...);
  }
  // Indexed puts pass the index first and the value last.
  template <class... A>
  [[nodiscard]] HRESULT Put(DISPID id, const A&... inThenValue) {
    Variant args[] = {Variant(), ToVariant(inThenValue)...};
    return owner_->Call(I::kIID, id, DISPATCH_PROPERTYPUT, std::span(args).subspan(1), nullptr);
  }

  ProxyOwner* owner_;

 private:
  template <class R, class... A>
  [[nodiscard]] HRESULT WithResult(WORD flags, DISPID id, R* out, const A&... in) {
    if (!out) return E_POINTER;
    Variant args[] = {Variant(), ToVariant(in)...};
    Variant result;
    HRESULT hr = owner_->Call(I::kIID, id, flags, std::span(args).subspan(1), &result);
    if (FAILED(hr)) return hr;
    if constexpr (std::is_pointer_v<R>) {
      using Target = std::remove_pointer_t<R>;
      ComPtr<Target> p;
      if (FAILED(VariantTraits<ComPtr<Target>>::From(result, &p))) return DISP_E_TYPEMISMATCH;
      *out = p.Detach();
    } else {
      HRESULT conv = VariantTraits<R>::From(result, out);
      if (FAILED(conv)) return conv;
    }
    return hr;
  }
};

// A proxy for a dual interface: its IDispatch part calls the object's IDispatch.
template <class I>
class DispatchProxy : public Proxy<I> {
 public:
  using Proxy<I>::Proxy;
  HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override {
    return this->owner_->DispatchGetIDsOfNames(name, id);
  }
  HRESULT Invoke(DISPID id, WORD flags, std::span<const Variant> args, Variant* result,
                 ExcepInfo* excep, uint32_t* argErr) override {
    return this->owner_->DispatchInvoke(id, flags, args, result, excep, argErr);
  }
};

struct InterfaceEntry {
  IID iid;
  const DispatchTable& (*table)();
  IUnknown* (*makeProxy)(ProxyOwner* owner);
  void (*destroyProxy)(IUnknown* facet);
};
// Registers an interface for marshalling (once per interface; later ones for the same IID are
// ignored, and the result is false).
[[nodiscard]] bool RegisterInterface(const InterfaceEntry& entry);
const InterfaceEntry* FindInterfaceEntry(const IID& iid);

template <class I, class P>
[[nodiscard]] bool RegisterInterface() {
  return RegisterInterface(InterfaceEntry{
      I::kIID, &I::Dispatch,
      [](ProxyOwner* owner) -> IUnknown* { return static_cast<I*>(new P(owner)); },
      [](IUnknown* facet) { delete static_cast<P*>(static_cast<I*>(facet)); }});
}

}  // namespace merrowtide::com

#define MT_MARSHAL_INTERFACE(Iface, ProxyClass) \
  inline const bool mt_marshal_registered_##Iface = ::merrowtide::com::RegisterInterface<Iface, ProxyClass>()
