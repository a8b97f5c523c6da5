// A small dual interface with an event interface, shaped like the statistics objects: properties,
// an indexed property, a method returning a new object, an array of objects, a failing member,
// and events. Served by test_server (out of process) and test_inproc (in process).
#pragma once

#include "platform/com/com.h"

struct ITestObject : IDispatch {
  MT_INTERFACE(ITestObject, IDispatch, "{479065A9-5F2A-48FB-8C13-683D9B4ACA9B}");
  virtual HRESULT get_Name(std::string* value) = 0;
  virtual HRESULT put_Name(const std::string& value) = 0;
  virtual HRESULT get_Count(int32_t* value) = 0;
  virtual HRESULT get_Item(int32_t index, ITestObject** item) = 0;
  virtual HRESULT MakeChild(const std::string& name, ITestObject** child) = 0;
  virtual HRESULT Increment() = 0;
  virtual HRESULT Fail(const std::string& description) = 0;
  virtual HRESULT Echo(const merrowtide::com::Variant& value, merrowtide::com::Variant* result) = 0;
  virtual HRESULT GetChildren(merrowtide::com::Variant* list) = 0;
  virtual HRESULT get_Flag(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Flag(VARIANT_BOOL value) = 0;
  virtual HRESULT get_When(DATE* value) = 0;
  // Server-side bookkeeping, for the tests that watch what a dead client leaves behind.
  virtual HRESULT get_SinkCount(int32_t* value) = 0;
  virtual HRESULT get_RemoteReferences(int32_t* value) = 0;
  static const merrowtide::com::DispatchTable& Dispatch();
};

// Events: OnChanged(count) after Increment, OnServerShutdown when the server stops.
inline constexpr IID DIID_DTestEvents = MakeGuid("{6AD7AF76-ACAA-4203-9D84-60CC9F74118C}");
constexpr DISPID kOnChanged = 1;
constexpr DISPID kOnServerShutdown = 2;

inline constexpr CLSID CLSID_TestServer = MakeGuid("{5B56BBBD-A6D3-484A-B0C7-753F615A540E}");
inline constexpr CLSID CLSID_TestInproc = MakeGuid("{A42C8D8D-E15E-4DEE-BEBE-8A7675DE0097}");
inline constexpr char kTestInprocProgId[] = "Merrowtide.TestInproc";

inline const merrowtide::com::DispatchTable& ITestObject::Dispatch() {
  using namespace merrowtide::com;
  static const DispatchTable table{{
      PropGet<&ITestObject::get_Name>(1, "Name"),
      PropPut<&ITestObject::put_Name>(1, "Name"),
      PropGet<&ITestObject::get_Count>(2, "Count"),
      PropGet<&ITestObject::get_Item>(0, "Item"),
      Method<&ITestObject::MakeChild>(3, "MakeChild"),
      Method<&ITestObject::Increment>(4, "Increment"),
      Method<&ITestObject::Fail>(5, "Fail"),
      Method<&ITestObject::Echo>(6, "Echo"),
      Method<&ITestObject::GetChildren>(7, "GetChildren"),
      PropGet<&ITestObject::get_Flag>(8, "Flag"),
      PropPut<&ITestObject::put_Flag>(8, "Flag"),
      PropGet<&ITestObject::get_When>(9, "When"),
      PropGet<&ITestObject::get_SinkCount>(0x60020004, "SinkCount"),
      PropGet<&ITestObject::get_RemoteReferences>(11, "RemoteReferences"),
  }};
  return table;
}

class TestObjectProxy : public merrowtide::com::DispatchProxy<ITestObject> {
 public:
  using DispatchProxy::DispatchProxy;
  HRESULT get_Name(std::string* v) override { return Get(1, v); }
  HRESULT put_Name(const std::string& v) override { return Put(1, v); }
  HRESULT get_Count(int32_t* v) override { return Get(2, v); }
  HRESULT get_Item(int32_t i, ITestObject** item) override { return Get(0, item, i); }
  HRESULT MakeChild(const std::string& n, ITestObject** c) override { return CallR(3, c, n); }
  HRESULT Increment() override { return Call(4); }
  HRESULT Fail(const std::string& d) override { return Call(5, d); }
  HRESULT Echo(const merrowtide::com::Variant& v, merrowtide::com::Variant* r) override {
    return CallR(6, r, v);
  }
  HRESULT GetChildren(merrowtide::com::Variant* l) override { return CallR(7, l); }
  HRESULT get_Flag(VARIANT_BOOL* v) override { return Get(8, v); }
  HRESULT put_Flag(VARIANT_BOOL v) override { return Put(8, v); }
  HRESULT get_When(DATE* v) override { return Get(9, v); }
  HRESULT get_SinkCount(int32_t* v) override { return Get(0x60020004, v); }
  HRESULT get_RemoteReferences(int32_t* v) override { return Get(11, v); }
};
MT_MARSHAL_INTERFACE(ITestObject, TestObjectProxy);
