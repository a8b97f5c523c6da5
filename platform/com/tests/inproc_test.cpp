// In-process servers: a real shared library registered, activated by ProgID, unloaded and
// unregistered.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "platform/com/tests/child_process.h"
#include "platform/com/tests/test_object.h"
#include "platform/registry/registry.h"

using namespace merrowtide::com;
using merrowtide::test::BinaryPath;
using merrowtide::test::TempRoot;

namespace {

const std::string kLibrary = "platform/com/tests/libmt_com_testinproc.so";

std::string ReadDefault(const std::string& key, const std::string& name = "") {
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  DWORD type = 0;
  std::string data;
  LONG rc = merrowtide::registry::QueryValue(k, name, &type, &data);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "<none>";
  if (!data.empty() && data.back() == '\0') data.pop_back();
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

}  // namespace
