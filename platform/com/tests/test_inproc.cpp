// An in-process server library for the tests: the test object as class "Merrowtide.TestInproc",
// with no type library.
#include "platform/com/inproc_server.h"
#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;

namespace {

ModuleCount g_module;

class InprocObject : public test::TestObject {
 public:
  InprocObject() : TestObject("inproc", &g_module) {}
};

}  // namespace

const InprocServer& merrowtide::com::ThisInprocServer() {
  static const InprocServer server{
      .clsid = CLSID_TestInproc,
      .description = "TestInproc Class",
      .progId = "Merrowtide.TestInproc.1",
      .versionIndependentProgId = kTestInprocProgId,
      .module = &g_module,
      .classObject = &NewClassObject<InprocObject>,
      .typeLib = std::nullopt,
  };
  return server;
}
