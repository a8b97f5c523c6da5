// In-process servers: a real shared library registered, activated by ProgID, unloaded and
// unregistered.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/com/tests/test_object.h"
#include "platform/registry/reg_key.h"

using namespace merrowtide::com;
using merrowtide::testing::BinaryPath;
using merrowtide::testing::TempRoot;

namespace {

const std::string kLibrary = "platform/com/tests/libmt_com_testinproc.so";

std::string ReadDefault(const std::string& key, const std::string& name = "") {
  std::string data;
  DWORD type = REG_NONE;
  if (merrowtide::registry::ReadString(HKEY_CLASSES_ROOT, key, name, &data, &type) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return "<none>";
  return data;
}

bool Loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

// The library's own answer to whether it may be unloaded.
HRESULT CanUnloadNow(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return E_FAIL;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllCanUnloadNow"));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(h);
  return hr;
}

TEST(InprocTest, RegisteredActivatedByProgIdUnloadedAndUnregistered) {
  TempRoot root;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(BinaryPath(kLibrary).c_str(), resolved), nullptr);
  const std::string lib = resolved;
  const std::string clsid = GuidToString(CLSID_TestInproc);

  ASSERT_EQ(RegisterServerLibrary(lib), S_OK);
  EXPECT_EQ(ReadDefault("Merrowtide.TestInproc.1\\CLSID"), clsid);
  EXPECT_EQ(ReadDefault("Merrowtide.TestInproc\\CurVer"), "Merrowtide.TestInproc.1");
  EXPECT_EQ(ReadDefault("CLSID\\" + clsid), "TestInproc Class");
  EXPECT_EQ(ReadDefault("CLSID\\" + clsid + "\\InprocServer32"), lib);
  EXPECT_EQ(ReadDefault("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ReadDefault("CLSID\\" + clsid + "\\VersionIndependentProgID"), "Merrowtide.TestInproc");

  for (const char* progId : {"Merrowtide.TestInproc", "Merrowtide.TestInproc.1"}) {
    SCOPED_TRACE(progId);
    CLSID found;
    ASSERT_EQ(CLSIDFromProgID(progId, &found), S_OK);
    EXPECT_EQ(found, CLSID_TestInproc);
  }
  std::string progId;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestInproc, &progId), S_OK);
  EXPECT_EQ(progId, "Merrowtide.TestInproc.1");

  CLSID cls;
  ASSERT_EQ(CLSIDFromProgID("Merrowtide.TestInproc", &cls), S_OK);
  {
    ComPtr<ITestObject> obj;
    ASSERT_EQ(CreateInstance(cls, CLSCTX_ALL, &obj), S_OK);
    EXPECT_TRUE(Loaded(lib));
    std::string name;
    ASSERT_EQ(obj->get_Name(&name), S_OK);
    EXPECT_EQ(name, "inproc");
    ComPtr<IDispatch> disp;
    ASSERT_EQ(obj.As(&disp), S_OK);
    DISPID id;
    ASSERT_EQ(disp->GetIDsOfNames("MakeChild", &id), S_OK);
    Variant arg("child"), result;
    ASSERT_EQ(disp->Invoke(id, DISPATCH_METHOD, std::span(&arg, 1), &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt(), VT_DISPATCH);
    // Live objects (the child included) keep the library in use.
    EXPECT_EQ(CanUnloadNow(lib), S_FALSE);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded(lib));
    ASSERT_EQ(obj->get_Name(&name), S_OK);
  }
  EXPECT_EQ(CanUnloadNow(lib), S_OK);
  // (glibc keeps a library with unique symbols mapped after the last dlclose, so whether it
  // leaves memory is not observable here; the layer lets go of it and can load it again.)
  CoFreeUnusedLibraries();
  {
    ComPtr<ITestObject> again;
    ASSERT_EQ(CreateInstance(cls, CLSCTX_INPROC_SERVER, &again), S_OK);
  }

  ASSERT_EQ(UnregisterServerLibrary(lib), S_OK);
  EXPECT_EQ(CLSIDFromProgID("Merrowtide.TestInproc", &cls), CO_E_CLASSSTRING);
  EXPECT_EQ(ReadDefault("CLSID\\" + clsid), "<none>");
  ComPtr<ITestObject> obj;
  EXPECT_EQ(CreateInstance(CLSID_TestInproc, CLSCTX_ALL, &obj), REGDB_E_CLASSNOTREG);
}

TEST(InprocTest, LibrariesAreLoadedOnlyFromAbsolutePaths) {
  TempRoot root;
  const std::vector<std::pair<std::string, HRESULT>> cases = {
      {"libmt_com_testinproc.so", CO_E_DLLNOTFOUND},  // would search the library path
      {"./libmt_com_testinproc.so", CO_E_DLLNOTFOUND},  // would depend on the working directory
      {root.path() + "/missing.so", CO_E_DLLNOTFOUND},
  };
  for (const auto& [path, hr] : cases) {
    SCOPED_TRACE(path);
    ClassRegistration reg;
    reg.clsid = CLSID_TestInproc;
    reg.description = "TestInproc Class";
    reg.inprocServer = path;
    ASSERT_EQ(RegisterClassKeys(reg), S_OK);
    ComPtr<ITestObject> obj;
    EXPECT_EQ(CreateInstance(CLSID_TestInproc, CLSCTX_INPROC_SERVER, &obj), hr);
  }
  EXPECT_EQ(CLSIDFromProgID("Bad\\Key", nullptr), E_POINTER);
  CLSID c;
  EXPECT_EQ(CLSIDFromProgID("CLSID\\..", &c), CO_E_CLASSSTRING);
}

// Class names are read from REG_SZ values only, as the registry writes them: a value of another
// type (an expandable string included) names no class.
TEST(InprocTest, OnlyStringValuesNameAClass) {
  TempRoot root;
  const std::string clsid = GuidToString(CLSID_TestInproc);
  struct Case {
    const char* what;
    DWORD type;
    std::string data;
    HRESULT hr;
  };
  const std::vector<Case> cases = {
      {"REG_SZ with its terminating zero", REG_SZ, clsid + std::string(1, '\0'), S_OK},
      {"REG_SZ without one", REG_SZ, clsid, S_OK},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, clsid + std::string(1, '\0'), CO_E_CLASSSTRING},
      {"REG_BINARY", REG_BINARY, clsid, CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      merrowtide::registry::Key key;
      ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, "Merrowtide.Typed\\CLSID"), ERROR_SUCCESS);
      ASSERT_EQ(merrowtide::registry::SetValue(key.get(), "", c.type, c.data), ERROR_SUCCESS);
    }
    CLSID found = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID("Merrowtide.Typed", &found), c.hr);
    EXPECT_EQ(found, c.hr == S_OK ? CLSID_TestInproc : GUID_NULL);
  }
}

}  // namespace
