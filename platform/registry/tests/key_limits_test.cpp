// Limits on keys: a key's name is at most 255 characters and a key lies at most 512 levels below
// its hive's root, through every call that takes a key path (the Win32-shaped calls, handles
// opened below the root, and the hive interface that the remote gateway serves its peers from).
// Past a limit a call fails with ERROR_INVALID_PARAMETER and the hive file is not touched.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/registry.h"

namespace {

using merrowtide::testing::ReadFile;
using merrowtide::testing::TempRoot;
namespace reg = merrowtide::registry;

// "k\k\...\k" of the given number of levels.
std::string Levels(size_t n) {
  std::string path = "k";
  for (size_t i = 1; i < n; ++i) path += "\\k";
  return path;
}

struct PathCase {
  const char* what;
  std::string path;
  const char* reason = "";  // in RegLastErrorText() when the path is refused
};

// Every call that takes a key path, run on one path below the hive's root.
struct Call {
  const char* what;
  std::function<LONG(const std::string&)> run;
};

std::vector<Call> PathCalls(HKEY predefined) {
  auto hive = [predefined] { return reg::LocalHive(predefined); };
  return {
      {"RegCreateKeyEx",
       [predefined](const std::string& p) {
         reg::Key k;
         return k.Create(predefined, p);
       }},
      {"RegOpenKeyEx",
       [predefined](const std::string& p) {
         reg::Key k;
         return k.Open(predefined, p, KEY_READ);
       }},
      {"RegDeleteKey", [predefined](const std::string& p) { return RegDeleteKey(predefined, p.c_str()); }},
      {"Hive::CreateKey",
       [hive](const std::string& p) {
         bool created = false;
         return hive()->CreateKey(p, "cls", &created);
       }},
      {"Hive::OpenKey", [hive](const std::string& p) { return hive()->OpenKey(p, true); }},
      {"Hive::DeleteKey", [hive](const std::string& p) { return hive()->DeleteKey(p); }},
      {"Hive::QueryValue",
       [hive](const std::string& p) { return hive()->QueryValue(p, "v", nullptr, nullptr); }},
      {"Hive::SetValue",
       [hive](const std::string& p) { return hive()->SetValue(p, "v", REG_BINARY, "x"); }},
      {"Hive::DeleteValue", [hive](const std::string& p) { return hive()->DeleteValue(p, "v"); }},
      {"Hive::EnumKey",
       [hive](const std::string& p) { return hive()->EnumKey(p, 0, nullptr, nullptr); }},
      {"Hive::EnumValue",
       [hive](const std::string& p) {
         reg::ValueInfo v;
         return hive()->EnumValue(p, 0, &v);
       }},
      {"Hive::QueryInfo",
       [hive](const std::string& p) {
         reg::Hive::KeyInfo info;
         return hive()->QueryInfo(p, &info);
       }},
  };
}

class KeyLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Key k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, "Software\\Kept"));
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "v", REG_SZ, std::string("x\0", 2)));
  }
  TempRoot root_;
};

// Paths past a limit are refused by every call, for the local machine hive and for the classes
// root (whose keys lie two levels down, below Software\Classes), and nothing is written.
TEST_F(KeyLimitsTest, PathsPastTheLimitsAreRefusedByEveryCall) {
  const char* kTooDeep = "more than 512 levels";
  const char* kTooLong = "longer than 255 characters";
  const std::string name256(256, 'n');
  const struct {
    HKEY hive;
    std::vector<PathCase> paths;
  } hives[] = {
      {HKEY_LOCAL_MACHINE,
       {{"513 levels", Levels(513), kTooDeep},
        {"50,000 levels", Levels(50000), kTooDeep},
        {"a name of 256 characters", "Software\\" + name256, kTooLong},
        {"a long name deep inside", Levels(10) + "\\" + name256 + "\\k", kTooLong},
        {"a long name at the last level", Levels(511) + "\\" + name256, kTooLong}}},
      {HKEY_CLASSES_ROOT,
       {{"511 levels below Software\\Classes", Levels(511), kTooDeep},
        {"a name of 256 characters", name256, kTooLong}}},
  };
  const std::string file = reg::HivePath(HKEY_LOCAL_MACHINE);
  const std::string before = ReadFile(file);
  for (const auto& h : hives) {
    for (const Call& call : PathCalls(h.hive)) {
      for (const PathCase& c : h.paths) {
        SCOPED_TRACE(std::string(call.what) + ", " + c.what);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, call.run(c.path));
        std::string text = RegLastErrorText();
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text.substr(0, 300);
        EXPECT_LT(text.size(), 1000u) << "a hostile path is not copied whole into the message";
      }
    }
  }
  EXPECT_EQ(before, ReadFile(file));
}

// Right at the limits every call works; through a handle opened deep down, the levels of the
// handle's own path count too.
TEST_F(KeyLimitsTest, KeysAtTheLimitsWorkAndHandlesCountTheirOwnDepth) {
  const struct {
    HKEY hive;
    PathCase path;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, {"512 levels", Levels(512)}},
      {HKEY_LOCAL_MACHINE, {"a name of 255 characters", "Software\\" + std::string(255, 'n')}},
      {HKEY_CLASSES_ROOT, {"510 levels below Software\\Classes", Levels(510)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.what);
    reg::Key k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(c.hive, c.path.path));
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "v", REG_DWORD, std::string("\7\0\0\0", 4)));
    ASSERT_EQ(ERROR_SUCCESS, k.Open(c.hive, c.path.path, KEY_READ));
    std::string data;
    ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "v", nullptr, &data));
    EXPECT_EQ(std::string("\7\0\0\0", 4), data);
    k.reset();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(c.hive, c.path.path.c_str()));
  }

  reg::Key deep;
  ASSERT_EQ(ERROR_SUCCESS, deep.Create(HKEY_LOCAL_MACHINE, Levels(500)));
  reg::Key k;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, k.Create(deep.get(), Levels(13)));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, k.Open(deep.get(), Levels(13), KEY_READ));
  ASSERT_EQ(ERROR_SUCCESS, k.Create(deep.get(), Levels(12)));
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, Levels(512), KEY_READ));
}

}  // namespace
