// An in-process server library for the tests: the test object as class "Merrowtide.TestInproc".
#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;

namespace {

ModuleCount g_module;

ClassRegistration Registration() {
  ClassRegistration r;
  r.clsid = CLSID_TestInproc;
  r.description = "TestInproc Class";
  r.progId = std::string(kTestInprocProgId) + ".1";
  r.versionIndependentProgId = kTestInprocProgId;
  r.inprocServer = ModulePathOf(reinterpret_cast<const void*>(&Registration));
  r.threadingModel = "Apartment";
  return r;
}

class InprocObject : public test::TestObject {
 public:
  InprocObject() : TestObject("inproc", &g_module) {}
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                  void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_TestInproc) return CLASS_E_CLASSNOTAVAILABLE;
  auto factory = MakeObject<ClassFactory<InprocObject>>(&g_module);
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_module.Count() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return RegisterClassKeys(Registration());
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  (void)UnregisterClassKeys(Registration());
  return S_OK;
}

}  // extern "C"
