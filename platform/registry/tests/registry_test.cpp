#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths/temp_root.h"

using merrowtide::TempRoot;
namespace reg = merrowtide::registry;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

HKEY Create(const char* path) {
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &k, nullptr));
  return k;
}

std::string AllBytes() {
  std::string s;
  for (int i = 1; i < 256; ++i) s.push_back(char(i));  // a char* name stops at zero
  return s;
}

struct TypedCase {
  const char* label;
  DWORD type;
  std::string data;
};

}  // namespace

class RegistryTest : public ::testing::Test {
 protected:
  TempRoot root;
};

// Every type and shape of value survives a rewrite of the file and a fresh parse of it.
TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  const uint32_t answer = 0xdeadbeef;
  std::vector<TypedCase> cases = {
      {"text", REG_SZ, std::string("hello world", 12)},
      {"empty text", REG_SZ, std::string("\0", 1)},
      {"text without its zero", REG_SZ, "abc"},
      {"text with an inner zero", REG_SZ, std::string("a\0b\0", 4)},
      {"text of every byte", REG_SZ, AllBytes() + std::string("\0", 1)},
      {"quotes and backslashes", REG_SZ, std::string("C:\\MAIL \"x\" \\\\", 14) + '\0'},
      {"expandable", REG_EXPAND_SZ, std::string("$HOME/x\0", 8)},
      {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&answer), 4)},
      {"short dword", REG_DWORD, "ab"},
      {"binary", REG_BINARY, std::string("\x00\xff\x10\n\r", 5)},
      {"empty binary", REG_BINARY, ""},
      {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"odd type", 0x1234, "x"},
  };
  HKEY k = Create("Software\\Test");
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, cases[i].label, cases[i].type, cases[i].data));
  // Names of any byte, the zero byte included, and the default value.
  const std::string oddName = std::string("a\0\n\r\"\\\x7f\xe9=[]", 11);
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, oddName, REG_SZ, std::string("v\0", 2)));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, AllBytes(), REG_DWORD, std::string("\1\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, "", REG_SZ, std::string("default\0", 8)));
  RegCloseKey(k);

  // A second instance root holding a copy of the file forces a fresh parse.
  std::string text = ReadFile(reg::HivePath(HKEY_LOCAL_MACHINE));
  TempRoot other;
  WriteFile(reg::HivePath(HKEY_LOCAL_MACHINE), text);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &k));
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k, c.label, &type, &data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);
  }
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k, oddName, nullptr, &data));
  EXPECT_EQ(std::string("v\0", 2), data);
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k, AllBytes(), nullptr, &data));
  EXPECT_EQ(std::string("\1\0\0\0", 4), data);
  // The Win32-shaped call sees the default value and the right sizes.
  char buf[16];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, nullptr, nullptr, &type, (BYTE*)buf, &size));
  EXPECT_EQ(8u, size);
  EXPECT_STREQ("default", buf);
  RegCloseKey(k);
}

TEST_F(RegistryTest, NamesCompareIgnoringCaseAndKeepTheirSpelling) {
  HKEY k = Create("Software\\Korvane\\Merrowtide");
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, "ControlWait", REG_DWORD, std::string("\1\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, "CONTROLWAIT", REG_DWORD, std::string("\2\0\0\0", 4)));
  RegCloseKey(k);
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\korvane\\MERROWTIDE", 0, KEY_READ, &k));
  DWORD n = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &n, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, n);
  reg::ValueInfo v;
  ASSERT_EQ(ERROR_SUCCESS, reg::EnumValue(k, 0, &v));
  EXPECT_EQ("ControlWait", v.name);
  EXPECT_EQ(std::string("\2\0\0\0", 4), v.data);
  RegCloseKey(k);
  std::string name;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\KORVANE", 0, KEY_READ, &k));
  ASSERT_EQ(ERROR_SUCCESS, reg::EnumKey(k, 0, &name, nullptr));
  EXPECT_EQ("Merrowtide", name);
  RegCloseKey(k);
}

// Subkeys enumerate in name order ignoring case, values in the order they were first set; the
// Win32-shaped calls report sizes as the callers expect.
TEST_F(RegistryTest, EnumerationAndBufferSizes) {
  HKEY k = Create("Software\\Enum");
  for (const char* sub : {"beta", "Alpha", "gamma", "ALPHA2"}) {
    HKEY s = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(k, sub, 0, "cls", 0, KEY_ALL_ACCESS, nullptr, &s, nullptr));
    RegCloseKey(s);
  }
  for (const char* v : {"z", "a", "m"}) ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, v, REG_BINARY, v));
  std::vector<std::string> keys, values;
  char name[64];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    char cls[16];
    DWORD clsSize = sizeof cls;
    LONG rc = RegEnumKeyEx(k, i, name, &size, nullptr, cls, &clsSize, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(strlen(name), size);
    EXPECT_STREQ("cls", cls);
    keys.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}), keys);
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    LONG rc = RegEnumValue(k, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    values.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"z", "a", "m"}), values);

  // Buffer too small: ERROR_MORE_DATA and the needed size; a null buffer asks the size.
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, "long", REG_SZ, std::string("0123456789\0", 11)));
  BYTE small[4];
  DWORD size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueEx(k, "long", nullptr, nullptr, small, &size));
  EXPECT_EQ(11u, size);
  size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, "long", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(11u, size);
  DWORD nameSize = 2;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(k, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
  RegCloseKey(k);
}

TEST_F(RegistryTest, ErrorCodes) {
  HKEY k = Create("Software\\Errors\\Child");
  RegCloseKey(k);
  HKEY ro = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ, &ro));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Errors", 0, KEY_READ, &ro));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg::SetValue(ro, "x", REG_SZ, "x"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(ro, "none", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Errors"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Nope"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(HKEY_LOCAL_MACHINE, "none"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Errors\\Child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Errors"));
  // A handle on a deleted key fails instead of recreating it.
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueEx(ro, "x", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(ro));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\bad\nname", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &k, nullptr));
  // No remote connector: a named computer cannot be reached; the local one always can.
  EXPECT_EQ(ERROR_BAD_NETPATH, RegConnectRegistry("elsewhere", HKEY_LOCAL_MACHINE, &k));
  ASSERT_EQ(ERROR_SUCCESS, RegConnectRegistry(nullptr, HKEY_LOCAL_MACHINE, &k));
  RegCloseKey(k);
}

TEST_F(RegistryTest, ClassesRootIsSoftwareClassesAndTheHiveIsPrivate) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_CLASSES_ROOT, "Merrowtide.ServerStatus", 0, nullptr,
                                          0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k, "", REG_SZ, std::string("x\0", 2)));
  RegCloseKey(k);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                        "Software\\Classes\\Merrowtide.ServerStatus", 0, KEY_READ, &k));
  RegCloseKey(k);
  struct stat st;
  ASSERT_EQ(0, stat(reg::HivePath(HKEY_LOCAL_MACHINE).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(root.path() + "/etc/registry/HKLM.reg", reg::HivePath(HKEY_LOCAL_MACHINE));
}

// A damaged hive is refused with the file and line, and no call rewrites it.
TEST_F(RegistryTest, MalformedHiveIsRefusedAndLeftAlone) {
  struct Bad {
    const char* text;
    int line;
  };
  const Bad cases[] = {
      {"garbage\n", 1},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"a\"=dword:xyz\n", 4},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n\"unterminated=\"x\"\n", 3},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", 2},
      {"REGEDIT4\n\"orphan\"=\"value\"\n", 2},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\n", 2},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:0g\n", 3},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"1\"\n\"A\"=\"2\"\n", 4},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"bad \\q escape\"\n", 3},
  };
  const std::string path = reg::HivePath(HKEY_LOCAL_MACHINE);
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, c.text);
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k));
    std::string err = RegLastErrorText();
    EXPECT_NE(std::string::npos, err.find(path)) << err;
    EXPECT_NE(std::string::npos, err.find("line " + std::to_string(c.line) + ":")) << err;
    EXPECT_EQ(ERROR_BADDB, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &k, nullptr));
    EXPECT_EQ(ERROR_BADDB, RegSetValueEx(HKEY_LOCAL_MACHINE, "v", 0, REG_BINARY, nullptr, 0));
    EXPECT_EQ(c.text, ReadFile(path));
  }
}

// Text written by hand in the usual export shape (CRLF ends, wrapped hex) is read.
TEST_F(RegistryTest, AcceptsHandWrittenExports) {
  WriteFile(reg::HivePath(HKEY_LOCAL_MACHINE),
            "REGEDIT4\r\n\r\n; written by hand\r\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\SMTP]\r\n"
            "\"LocalStorage\"=\"/srv/mail\"\r\n\"Blob\"=hex:01,02,\\\r\n  03,04\r\n");
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP", 0, KEY_READ, &k));
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k, "LocalStorage", nullptr, &data));
  EXPECT_EQ(std::string("/srv/mail\0", 10), data);
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k, "Blob", nullptr, &data));
  EXPECT_EQ(std::string("\1\2\3\4", 4), data);
  RegCloseKey(k);
}

// Two processes writing the same hive at once lose nothing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kEach = 1000;
  HKEY k = Create("Software\\Race");
  RegCloseKey(k);
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      HKEY h = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_WRITE, &h) != ERROR_SUCCESS)
        _exit(2);
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        DWORD v = DWORD(i);
        if (RegSetValueEx(h, name.c_str(), 0, REG_DWORD, (const BYTE*)&v, 4) != ERROR_SUCCESS)
          _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
  }
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_READ, &k));
  DWORD count = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &count, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(DWORD(2 * kEach), count);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      DWORD v = 0, size = 4;
      ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, name.c_str(), nullptr, nullptr, (BYTE*)&v, &size));
      ASSERT_EQ(DWORD(i), v);
    }
  }
  RegCloseKey(k);
}
