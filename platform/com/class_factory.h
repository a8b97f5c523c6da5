// Class objects: the factories that activation asks for new objects.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"

struct IClassFactory : IUnknown {
  MT_INTERFACE(IClassFactory, IUnknown, "{00000001-0000-0000-C000-000000000046}");
  // outer must be null (aggregation is not supported: CLASS_E_NOAGGREGATION).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

namespace merrowtide::com {

// Counts the live objects and server locks of one module (an in-process library answers
// DllCanUnloadNow from it). Each library defines its own.
class ModuleCount {
 public:
  void Lock() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unlock() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  long Count() const { return count_.load(std::memory_order_acquire); }

  // Held as a member by objects that keep their module loaded.
  class Guard {
   public:
    explicit Guard(ModuleCount* m) : m_(m) {
      if (m_) m_->Lock();
    }
    ~Guard() {
      if (m_) m_->Unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ModuleCount* m_;
  };

 private:
  std::atomic<long> count_{0};
};

// A factory that makes a new T (default-constructed) for every request.
template <class T>
class ClassFactory : public Object<ClassFactory<T>, IClassFactory> {
 public:
  explicit ClassFactory(ModuleCount* module = nullptr) : module_(module) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<T> obj = MakeObject<T>();
    return obj->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool lock) override {
    if (module_) lock ? module_->Lock() : module_->Unlock();
    return S_OK;
  }

 private:
  ModuleCount* module_;
};

// A factory that makes its one T when the factory itself is made, holds a reference to it and
// answers every request with that same object, so every client and the server share it.
template <class T>
class SingletonClassFactory : public Object<SingletonClassFactory<T>, IClassFactory> {
 public:
  template <class... Args>
  explicit SingletonClassFactory(Args&&... args)
      : instance_(MakeObject<T>(std::forward<Args>(args)...)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return instance_->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }
  const ComPtr<T>& instance() const { return instance_; }

 private:
  ComPtr<T> instance_;
};

}  // namespace merrowtide::com
