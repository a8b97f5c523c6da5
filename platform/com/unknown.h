// Reference-counted objects with interface lookup by IID.
//
// An interface is an abstract struct that names its IID and its base interface:
//   struct IFoo : IDispatch {
//     MT_INTERFACE(IFoo, IDispatch, "{...}");
//     virtual HRESULT get_Name(std::string* value) = 0;
//   };
// An object derives from Object<Self, IFoo, IBar...>, which supplies the reference count and a
// QueryInterface that answers every listed interface and each of their bases (IUnknown gives the
// first listed interface, so identity comparisons work). ComPtr<T> holds one reference.
//
// Objects are created with MakeObject<T>(args...) and destroyed by their last Release.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

#define MT_INTERFACE(Self, BaseInterface, iidText)          \
  using Base = BaseInterface;                               \
  static constexpr IID kIID = MakeGuid(iidText)

struct IUnknown {
  using Base = void;
  static constexpr IID kIID = MakeGuid("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // destroyed by Release, never by delete through an interface
};

template <class I>
constexpr const IID& IidOf() {
  return I::kIID;
}

namespace merrowtide::com {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own.
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For out-parameters: releases what is held and returns the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // QueryInterface for another interface of the same object.
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IidOf<U>(), out->put_void());
  }
  // Hands a new reference to a raw out-parameter (as methods with T** results do).
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// QueryInterface into a ComPtr.
template <class U>
HRESULT QueryInto(IUnknown* from, ComPtr<U>* out) {
  if (!from) return E_POINTER;
  return from->QueryInterface(IidOf<U>(), out->put_void());
}

// The identity of an object: its IUnknown, compared by pointer.
ComPtr<IUnknown> Identity(IUnknown* p);

namespace detail {
template <class I, class Self>
void* FindInterface(Self* self, REFIID iid) {
  if (iid == I::kIID) return static_cast<I*>(self);
  if constexpr (!std::is_void_v<typename I::Base>)
    return FindInterface<typename I::Base>(static_cast<I*>(self), iid);
  return nullptr;
}
}  // namespace detail

// Reference count and QueryInterface for an object implementing Interfaces.
template <class Derived, class... Interfaces>
class Object : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    void* found = nullptr;
    ((found = found ? found : detail::FindInterface<Interfaces>(static_cast<Derived*>(this), iid)),
     ...);
    if (!found) return static_cast<Derived*>(this)->QueryOtherInterface(iid, out);
    *out = found;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

  // Interfaces the object answers without deriving from them (a member connection point
  // container, for instance). Sets *out with a reference, or returns E_NOINTERFACE.
  HRESULT QueryOtherInterface(REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  Object() = default;
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 private:
  std::atomic<ULONG> refs_{0};
};

template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace merrowtide::com
