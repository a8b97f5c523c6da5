// Late-bound calls: IDispatch, and dispatch tables that let one object be called through its C++
// interface, by DISPID or by member name.
//
// A dual interface describes its members once, as a table of DISPIDs, names and member functions:
//
//   struct IFoo : IDispatch {
//     MT_INTERFACE(IFoo, IDispatch, "{...}");
//     virtual HRESULT get_Name(std::string* value) = 0;
//     virtual HRESULT put_Name(const std::string& value) = 0;
//     virtual HRESULT Item(int32_t index, IFoo** item) = 0;
//     static const merrowtide::com::DispatchTable& Dispatch();
//   };
//   inline const merrowtide::com::DispatchTable& IFoo::Dispatch() {
//     using namespace merrowtide::com;
//     static const DispatchTable table{{
//         PropGet<&IFoo::get_Name>(1, "Name"),
//         PropPut<&IFoo::put_Name>(1, "Name"),
//         Method<&IFoo::Item>(2, "Item"),
//     }};
//     return table;
//   }
//
// and an object implementing IFoo answers IDispatch with MT_IMPLEMENT_DISPATCH(IFoo).
//
// Member signatures: inputs first, by value or const reference (integers, double, bool,
// VARIANT_BOOL, DATE, std::string, Variant, GUID) or as interface pointers (IBar*); then, for a
// property get or a method with a result, one out-parameter: a pointer to a value type
// (std::string*, int32_t*, Variant*, ...) or IBar** for an object.
//
// Arguments are passed in natural order (first argument first); a property put's value is the
// last argument. Argument count and types are checked before the member runs: DISP_E_BADPARAMCOUNT,
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW, with *argErr the index of the bad argument.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/errorinfo.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;

namespace merrowtide::com {
class DispatchTable;
}

struct IDispatch : IUnknown {
  MT_INTERFACE(IDispatch, IUnknown, "{00020400-0000-0000-C000-000000000046}");
  // The DISPID of a member, its name compared ignoring ASCII case; DISP_E_UNKNOWNNAME otherwise.
  virtual HRESULT GetIDsOfNames(std::string_view name, DISPID* id) = 0;
  // Calls a member. When the member itself fails and excep is given, the result is
  // DISP_E_EXCEPTION with the member's HRESULT in excep->scode and its error information.
  // result, excep and argErr may be null.
  virtual HRESULT Invoke(DISPID id, WORD flags, std::span<const merrowtide::com::Variant> args,
                         merrowtide::com::Variant* result, merrowtide::com::ExcepInfo* excep,
                         uint32_t* argErr) = 0;
};

// Tells callers which of an object's interfaces report failures with error information.
struct ISupportErrorInfo : IUnknown {
  MT_INTERFACE(ISupportErrorInfo, IUnknown, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  // S_OK when failures of interface iid carry error information, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

namespace merrowtide::com {

// ---- Conversions between C++ values and Variants -------------------------------------------

template <class T>
constexpr bool kIsInterface = std::is_base_of_v<IUnknown, T>;

template <class T, class = void>
struct VariantTraits;

template <class T>
struct VariantTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr VARTYPE vt() {
    if constexpr (std::is_same_v<T, char>) return VT_I1;
    else if constexpr (std::is_signed_v<T>)
      return sizeof(T) == 1 ? VT_I1 : sizeof(T) == 2 ? VT_I2 : sizeof(T) == 4 ? VT_I4 : VT_I8;
    else
      return sizeof(T) == 1 ? VT_UI1 : sizeof(T) == 2 ? VT_UI2 : sizeof(T) == 4 ? VT_UI4 : VT_UI8;
  }
  static Variant To(T v) {
    if constexpr (std::is_same_v<T, uint64_t>) return Variant::UInt64(v);
    else return Variant::Integer(vt(), static_cast<int64_t>(v));
  }
  static HRESULT From(const Variant& v, T* out) {
    Variant c;
    HRESULT hr = v.ChangeType(vt(), &c);
    if (FAILED(hr)) return hr;
    if constexpr (std::is_same_v<T, uint64_t>) *out = c.AsUInt64();
    else *out = static_cast<T>(c.AsInt64());
    return S_OK;
  }
};

template <>
struct VariantTraits<double> {
  static Variant To(double v) { return Variant(v); }
  static HRESULT From(const Variant& v, double* out);
};
template <>
struct VariantTraits<bool> {
  static Variant To(bool v) { return Variant(v); }
  static HRESULT From(const Variant& v, bool* out);
};
template <>
struct VariantTraits<VARIANT_BOOL> {
  static Variant To(VARIANT_BOOL v) { return Variant(v); }
  static HRESULT From(const Variant& v, VARIANT_BOOL* out);
};
template <>
struct VariantTraits<DATE> {
  static Variant To(DATE v) { return Variant(v); }
  static HRESULT From(const Variant& v, DATE* out);
};
template <>
struct VariantTraits<std::string> {
  static Variant To(const std::string& v) { return Variant(v); }
  static HRESULT From(const Variant& v, std::string* out);
};
template <>
struct VariantTraits<Variant> {
  static Variant To(const Variant& v) { return v; }
  static HRESULT From(const Variant& v, Variant* out) {
    *out = v;
    return S_OK;
  }
};
// GUIDs travel as their registry text.
template <>
struct VariantTraits<GUID> {
  static Variant To(const GUID& v);
  static HRESULT From(const Variant& v, GUID* out);
};
template <class I>
struct VariantTraits<ComPtr<I>> {
  static Variant To(const ComPtr<I>& p) {
    return Variant::Object(std::is_base_of_v<IDispatch, I> ? VT_DISPATCH : VT_UNKNOWN,
                           ComPtr<IUnknown>(p.get()));
  }
  // An empty variant gives a null object; another object type gives DISP_E_TYPEMISMATCH.
  static HRESULT From(const Variant& v, ComPtr<I>* out) {
    out->reset();
    if (v.vt() == VT_EMPTY || v.vt() == VT_NULL) return S_OK;
    if (!v.IsObject()) return DISP_E_TYPEMISMATCH;
    if (!v.AsObject()) return S_OK;
    if constexpr (std::is_same_v<I, IUnknown>) {
      *out = Identity(v.AsObject());
      return S_OK;
    } else {
      return FAILED(v.AsObject()->QueryInterface(IidOf<I>(), out->put_void()))
                 ? DISP_E_TYPEMISMATCH
                 : S_OK;
    }
  }
};

template <class T>
Variant ToVariant(const T& v) {
  return VariantTraits<T>::To(v);
}
template <class I>
Variant ToVariant(I* p) requires kIsInterface<I> {
  return VariantTraits<ComPtr<I>>::To(ComPtr<I>(p));
}

// ---- Member parameter classification -------------------------------------------------------

namespace detail {

// In-parameter: what is held while the call runs, and how it is passed.
template <class P>
struct InParam {
  using Held = std::remove_cvref_t<P>;
  static Held& Pass(Held& h) { return h; }
};
template <class I>
  requires kIsInterface<I>
struct InParam<I*> {
  using Held = ComPtr<I>;
  static I* Pass(Held& h) { return h.get(); }
};

// Out-parameter (the result): T* for a value, I** for an object.
template <class P>
struct IsRetval : std::false_type {};
template <class T>
  requires(!std::is_const_v<T> && !kIsInterface<T>)
struct IsRetval<T*> : std::true_type {};

template <class P>
struct Retval;
template <class T>
struct Retval<T*> {
  T value{};
  T* Slot() { return &value; }
  Variant ToVariantValue() { return VariantTraits<T>::To(value); }
};
template <class I>
  requires kIsInterface<I>
struct Retval<I**> {
  I* raw = nullptr;
  ~Retval() {
    if (raw) raw->Release();
  }
  I** Slot() { return &raw; }
  Variant ToVariantValue() { return VariantTraits<ComPtr<I>>::To(ComPtr<I>(raw)); }
};

template <class... P>
struct Last {
  using type = void;
};
template <class P0, class... P>
struct Last<P0, P...> {
  using type = std::tuple_element_t<sizeof...(P), std::tuple<P0, P...>>;
};

using Thunk = HRESULT (*)(void* self, std::span<const Variant> args, Variant* result,
                          uint32_t* argErr, bool* ran);

template <auto M, class = decltype(M)>
struct MemberThunk;

template <auto M, class I, class... P>
struct MemberThunk<M, HRESULT (I::*)(P...)> {
  static constexpr size_t kCount = sizeof...(P);
  using LastParam = typename Last<P...>::type;
  static constexpr bool kRetval = [] {
    if constexpr (kCount == 0) return false;
    else return IsRetval<LastParam>::value;
  }();
  static constexpr size_t kIn = kCount - (kRetval ? 1 : 0);

  static HRESULT Call(void* self, std::span<const Variant> args, Variant* result,
                      uint32_t* argErr, bool* ran) {
    if (args.size() != kIn) return DISP_E_BADPARAMCOUNT;
    return CallWith(static_cast<I*>(self), args, result, argErr, ran,
                    std::make_index_sequence<kIn>{});
  }

  template <size_t... Is>
  static HRESULT CallWith(I* self, std::span<const Variant> args, Variant* result,
                          uint32_t* argErr, bool* ran, std::index_sequence<Is...>) {
    (void)args;
    (void)argErr;
    using Params = std::tuple<P...>;
    std::tuple<typename InParam<std::tuple_element_t<Is, Params>>::Held...> held;
    HRESULT hr = S_OK;
    // Converted left to right, stopping at the first that fails.
    const bool ok = (Convert(args[Is], &std::get<Is>(held), Is, argErr, &hr) && ...);
    if (!ok) return hr;
    *ran = true;
    if constexpr (kRetval) {
      Retval<LastParam> ret;
      hr = (self->*M)(InParam<std::tuple_element_t<Is, Params>>::Pass(std::get<Is>(held))...,
                      ret.Slot());
      if (SUCCEEDED(hr) && result) *result = ret.ToVariantValue();
      return hr;
    } else {
      return (self->*M)(InParam<std::tuple_element_t<Is, Params>>::Pass(std::get<Is>(held))...);
    }
  }

  template <class H>
  static bool Convert(const Variant& v, H* out, size_t index, uint32_t* argErr, HRESULT* hr) {
    *hr = VariantTraits<H>::From(v, out);
    if (FAILED(*hr)) {
      if (argErr) *argErr = static_cast<uint32_t>(index);
      return false;
    }
    return true;
  }
};

}  // namespace detail

// ---- Dispatch tables -----------------------------------------------------------------------

struct DispMember {
  DISPID id;
  const char* name;
  WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
  detail::Thunk thunk;
};

template <auto M>
constexpr DispMember PropGet(DISPID id, const char* name) {
  static_assert(detail::MemberThunk<M>::kRetval, "a property get needs an out-parameter");
  return {id, name, DISPATCH_PROPERTYGET, &detail::MemberThunk<M>::Call};
}
template <auto M>
constexpr DispMember PropPut(DISPID id, const char* name) {
  static_assert(!detail::MemberThunk<M>::kRetval && detail::MemberThunk<M>::kIn >= 1,
                "a property put takes its value as the last input");
  return {id, name, DISPATCH_PROPERTYPUT, &detail::MemberThunk<M>::Call};
}
template <auto M>
constexpr DispMember Method(DISPID id, const char* name) {
  return {id, name, DISPATCH_METHOD, &detail::MemberThunk<M>::Call};
}

class DispatchTable {
 public:
  DispatchTable(std::initializer_list<DispMember> members);

  HRESULT GetIDOfName(std::string_view name, DISPID* id) const;
  // The member's name as the table spells it, or "" for an unknown DISPID.
  std::string_view NameOf(DISPID id) const;

  // Runs the member on self (a pointer to the table's interface). Returns the member's own
  // HRESULT and leaves its error information on the calling thread.
  HRESULT InvokeRaw(void* self, DISPID id, WORD flags, std::span<const Variant> args,
                    Variant* result, uint32_t* argErr, bool* memberRan = nullptr) const;
  // IDispatch::Invoke semantics (see there).
  HRESULT Invoke(void* self, DISPID id, WORD flags, std::span<const Variant> args,
                 Variant* result, ExcepInfo* excep, uint32_t* argErr) const;

  const std::vector<DispMember>& members() const { return members_; }

 private:
  const DispMember* Find(DISPID id, WORD flags) const;
  std::vector<DispMember> members_;
  std::unordered_map<std::string, DISPID> byName_;  // lower-case names
};

// Fills excep from a member's failure and the thread's error information; returns
// DISP_E_EXCEPTION.
HRESULT ExceptionFromFailure(HRESULT memberResult, ExcepInfo* excep);

}  // namespace merrowtide::com

// IDispatch for an object implementing the dual interface Iface.
#define MT_IMPLEMENT_DISPATCH(Iface)                                                       \
  HRESULT GetIDsOfNames(std::string_view name, DISPID* id) override {                      \
    return Iface::Dispatch().GetIDOfName(name, id);                                        \
  }                                                                                        \
  HRESULT Invoke(DISPID id, WORD flags, std::span<const ::merrowtide::com::Variant> args, \
                 ::merrowtide::com::Variant* result, ::merrowtide::com::ExcepInfo* excep,  \
                 uint32_t* argErr) override {                                              \
    return Iface::Dispatch().Invoke(static_cast<Iface*>(this), id, flags, args, result,    \
                                    excep, argErr);                                        \
  }
