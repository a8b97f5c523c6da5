// The object behind ITestObject, used by the test server and the in-process test library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/com/tests/test_interfaces.h"

namespace merrowtide::com::test {

class TestObject
    : public Object<TestObject, ITestObject, IConnectionPointContainer, ISupportErrorInfo> {
 public:
  explicit TestObject(std::string name = "root", ModuleCount* module = nullptr)
      : name_(std::move(name)), events_(static_cast<ITestObject*>(this), DIID_DTestEvents),
        module_(module) {}

  MT_IMPLEMENT_DISPATCH(ITestObject)

  HRESULT get_Name(std::string* v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::mutex> l(mutex_);
    *v = name_;
    return S_OK;
  }
  HRESULT put_Name(const std::string& v) override {
    std::lock_guard<std::mutex> l(mutex_);
    name_ = v;
    return S_OK;
  }
  HRESULT get_Count(int32_t* v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::mutex> l(mutex_);
    *v = count_;
    return S_OK;
  }
  // Index counted from 1; 0 or less gives the first; beyond the last S_FALSE, untouched.
  HRESULT get_Item(int32_t index, ITestObject** item) override {
    if (!item) return E_POINTER;
    std::lock_guard<std::mutex> l(mutex_);
    if (children_.empty()) return S_FALSE;
    size_t i = index <= 0 ? 0 : static_cast<size_t>(index - 1);
    if (i >= children_.size()) return S_FALSE;
    return children_[i].CopyTo(item);
  }
  HRESULT MakeChild(const std::string& name, ITestObject** child) override {
    if (!child) return E_POINTER;
    ComPtr<TestObject> c = MakeObject<TestObject>(name, module_);
    {
      std::lock_guard<std::mutex> l(mutex_);
      children_.push_back(ComPtr<ITestObject>(c.get()));
    }
    *child = c.Detach();
    return S_OK;
  }
  HRESULT Increment() override {
    int32_t n;
    {
      std::lock_guard<std::mutex> l(mutex_);
      n = ++count_;
    }
    Variant arg(n);
    events_.Fire(kOnChanged, std::span(&arg, 1));
    return S_OK;
  }
  HRESULT Fail(const std::string& description) override {
    return ReportError(MAKE_HRESULT(1, FACILITY_ITF, 0x200), description, "Merrowtide.TestObject",
                       ITestObject::kIID);
  }
  HRESULT Echo(const Variant& value, Variant* result) override {
    if (!result) return E_POINTER;
    *result = value;
    return S_OK;
  }
  HRESULT GetChildren(Variant* list) override {
    if (!list) return E_POINTER;
    SafeArray a;
    a.elementType = VT_DISPATCH;
    a.lowerBound = 1;
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& c : children_) a.elements.push_back(Variant(static_cast<IDispatch*>(c.get())));
    *list = Variant(std::move(a));
    return S_OK;
  }
  HRESULT get_Flag(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = flag_;
    return S_OK;
  }
  HRESULT put_Flag(VARIANT_BOOL v) override {
    flag_ = v;
    return S_OK;
  }
  HRESULT get_When(DATE* v) override {
    if (!v) return E_POINTER;
    SystemTime st;
    st.wYear = 2001;
    st.wMonth = 2;
    st.wDay = 3;
    st.wHour = 4;
    st.wMinute = 5;
    st.wSecond = 6;
    return DateFromSystemTime(st, v) ? S_OK : E_FAIL;
  }
  HRESULT get_SinkCount(int32_t* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<int32_t>(events_.SinkCount());
    return S_OK;
  }
  HRESULT get_RemoteReferences(int32_t* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<int32_t>(CoRemoteReferenceCount());
    return S_OK;
  }

  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
    return events_.Match(iid, point);
  }

  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override {
    return iid == ITestObject::kIID ? S_OK : S_FALSE;
  }

  void FireShutdown() { events_.Fire(kOnServerShutdown); }

 private:
  std::mutex mutex_;
  std::string name_;
  int32_t count_ = 0;
  VARIANT_BOOL flag_ = VARIANT_FALSE;
  std::vector<ComPtr<ITestObject>> children_;
  ConnectionPoint events_;
  ModuleCount* module_;
  ModuleCount::Guard guard_{module_};
};

// A sink that records events; answers the event interface through IDispatch.
class RecordingSink : public Object<RecordingSink, IDispatch> {
 public:
  HRESULT QueryOtherInterface(REFIID iid, void** out) {
    if (iid == DIID_DTestEvents) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD, std::span<const Variant> args, Variant*, ExcepInfo*,
                 uint32_t*) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (id == kOnChanged && args.size() == 1) lastCount_ = static_cast<int32_t>(args[0].AsInt64());
    if (id == kOnChanged) ++changed_;
    if (id == kOnServerShutdown) ++shutdowns_;
    cv_.notify_all();
    return S_OK;
  }
  // Waits (bounded) until pred holds over (changed, shutdowns, lastCount).
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, limit, [&] { return pred(changed_, shutdowns_, lastCount_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int changed_ = 0;
  int shutdowns_ = 0;
  int32_t lastCount_ = 0;
};

}  // namespace merrowtide::com::test
