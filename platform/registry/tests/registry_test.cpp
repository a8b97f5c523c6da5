#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/atomic_file.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

using merrowtide::testing::ReadFile;
using merrowtide::testing::TempRoot;
namespace reg = merrowtide::registry;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  merrowtide::testing::WriteFile(path, text);
}

reg::Key Create(const char* path) {
  reg::Key k;
  EXPECT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, path));
  return k;
}

std::string AllBytes() {
  std::string s;
  for (int i = 1; i < 256; ++i) s.push_back(char(i));  // a char* name stops at zero
  return s;
}

// "[HKEY_LOCAL_MACHINE\k\k...]" with the given number of levels below the root.
std::string DeepKeyLine(size_t levels) {
  std::string line = "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i < levels; ++i) line += "\\k";
  return line + "]\n";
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
  reg::Key k = Create("Software\\Test");
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), cases[i].label, cases[i].type, cases[i].data));
  // Names of any byte, the zero byte included, and the default value.
  const std::string oddName = std::string("a\0\n\r\"\\\x7f\xe9=[]", 11);
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), oddName, REG_SZ, std::string("v\0", 2)));
  ASSERT_EQ(ERROR_SUCCESS,
            reg::SetValue(k.get(), AllBytes(), REG_DWORD, std::string("\1\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "", REG_SZ, std::string("default\0", 8)));
  k.reset();

  // A second instance root holding a copy of the file forces a fresh parse.
  std::string text = ReadFile(reg::HivePath(HKEY_LOCAL_MACHINE));
  TempRoot other;
  WriteFile(reg::HivePath(HKEY_LOCAL_MACHINE), text);
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\Test", KEY_READ));
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), c.label, &type, &data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);
  }
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), oddName, nullptr, &data));
  EXPECT_EQ(std::string("v\0", 2), data);
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), AllBytes(), nullptr, &data));
  EXPECT_EQ(std::string("\1\0\0\0", 4), data);
  // The Win32-shaped call sees the default value and the right sizes.
  char buf[16];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k.get(), nullptr, nullptr, &type, (BYTE*)buf, &size));
  EXPECT_EQ(8u, size);
  EXPECT_STREQ("default", buf);
}

TEST_F(RegistryTest, NamesCompareIgnoringCaseAndKeepTheirSpelling) {
  reg::Key k = Create("Software\\Korvane\\Merrowtide");
  ASSERT_EQ(ERROR_SUCCESS,
            reg::SetValue(k.get(), "ControlWait", REG_DWORD, std::string("\1\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS,
            reg::SetValue(k.get(), "CONTROLWAIT", REG_DWORD, std::string("\2\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\korvane\\MERROWTIDE", KEY_READ));
  DWORD n = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &n, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, n);
  reg::ValueInfo v;
  ASSERT_EQ(ERROR_SUCCESS, reg::EnumValue(k.get(), 0, &v));
  EXPECT_EQ("ControlWait", v.name);
  EXPECT_EQ(std::string("\2\0\0\0", 4), v.data);
  std::string name;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "software\\KORVANE", KEY_READ));
  ASSERT_EQ(ERROR_SUCCESS, reg::EnumKey(k.get(), 0, &name, nullptr));
  EXPECT_EQ("Merrowtide", name);
}

// Subkeys enumerate in name order ignoring case, values in the order they were first set; the
// Win32-shaped calls report sizes as the callers expect.
TEST_F(RegistryTest, EnumerationAndBufferSizes) {
  reg::Key k = Create("Software\\Enum");
  for (const char* sub : {"beta", "Alpha", "gamma", "ALPHA2"}) {
    reg::Key s;
    ASSERT_EQ(ERROR_SUCCESS, s.Create(k.get(), sub, KEY_ALL_ACCESS, nullptr, "cls"));
  }
  for (const char* v : {"z", "a", "m"})
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), v, REG_BINARY, v));
  std::vector<std::string> keys, values;
  char name[64];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    char cls[16];
    DWORD clsSize = sizeof cls;
    LONG rc = RegEnumKeyEx(k.get(), i, name, &size, nullptr, cls, &clsSize, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(strlen(name), size);
    EXPECT_STREQ("cls", cls);
    keys.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}), keys);
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    LONG rc = RegEnumValue(k.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    values.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"z", "a", "m"}), values);

  // Buffer too small: ERROR_MORE_DATA and the needed size; a null buffer asks the size.
  ASSERT_EQ(ERROR_SUCCESS,
            reg::SetValue(k.get(), "long", REG_SZ, std::string("0123456789\0", 11)));
  BYTE small[4];
  DWORD size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueEx(k.get(), "long", nullptr, nullptr, small, &size));
  EXPECT_EQ(11u, size);
  size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueEx(k.get(), "long", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(11u, size);
  DWORD nameSize = 2;
  EXPECT_EQ(ERROR_MORE_DATA,
            RegEnumKeyEx(k.get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, ErrorCodes) {
  reg::Key k = Create("Software\\Errors\\Child");
  k.reset();
  // A raw handle here: closing a handle on a deleted key is itself under test.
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
  EXPECT_EQ(ERROR_INVALID_PARAMETER, k.Create(HKEY_LOCAL_MACHINE, "Software\\bad\nname"));
  EXPECT_FALSE(k);
  // No remote connector: a named computer cannot be reached; the local one always can.
  EXPECT_EQ(ERROR_BAD_NETPATH, k.Connect("elsewhere", HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(k);
  ASSERT_EQ(ERROR_SUCCESS, k.Connect(nullptr, HKEY_LOCAL_MACHINE));
  EXPECT_TRUE(k);
}

TEST_F(RegistryTest, ClassesRootIsSoftwareClassesAndTheHiveIsPrivate) {
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_CLASSES_ROOT, "Merrowtide.ServerStatus"));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "", REG_SZ, std::string("x\0", 2)));
  ASSERT_EQ(ERROR_SUCCESS,
            k.Open(HKEY_LOCAL_MACHINE, "Software\\Classes\\Merrowtide.ServerStatus", KEY_READ));
  struct stat st;
  ASSERT_EQ(0, stat(reg::HivePath(HKEY_LOCAL_MACHINE).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(root.path() + "/etc/registry/HKLM.reg", reg::HivePath(HKEY_LOCAL_MACHINE));
}

// A damaged hive is refused with the file and line, and no call rewrites it.
TEST_F(RegistryTest, MalformedHiveIsRefusedAndLeftAlone) {
  struct Bad {
    std::string text;
    int line;
  };
  const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n";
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
      // Typed data cut short, as a file truncated by a full disk or a careless copy ends.
      {head + "\"B\"=dword:000\n", 3},
      {head + "\"B\"=dword:0000002\n", 3},
      {head + "\"B\"=dword:\n", 3},
      {head + "\"B\"=dword:000000001\n", 3},
      {head + "\"B\"=hex:01,0\n", 3},
      {head + "\"B\"=hex:01,\n", 3},
      {head + "\"B\"=hex(2):6\n", 3},
      {head + "\"B\"=hex(2\n", 3},
      {head + "\"B\"=hex:01,\\\n", 3},
      {head + "\"B\"=\"cut\n", 3},
      {head + "\"B\"=\"\\x4\"\n", 3},
      {head + "[HKEY_LOCAL_MACHINE\\S\\T\n", 3},
      // Keys beyond what any call may create: too deep, or a name over 255 characters.
      {"REGEDIT4\n\n" + DeepKeyLine(513), 3},
      {head + "\"a\"=\"1\"\n" + DeepKeyLine(50000), 4},
      {head + "[HKEY_LOCAL_MACHINE\\S\\" + std::string(256, 'n') + "]\n", 3},
      {head + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'n') + "\\S]\n", 3},
  };
  const std::string path = reg::HivePath(HKEY_LOCAL_MACHINE);
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    WriteFile(path, c.text);
    reg::Key k;
    EXPECT_EQ(ERROR_BADDB, k.Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ));
    std::string err = RegLastErrorText();
    EXPECT_NE(std::string::npos, err.find(path)) << err;
    EXPECT_NE(std::string::npos, err.find("line " + std::to_string(c.line) + ":")) << err;
    EXPECT_EQ(ERROR_BADDB, k.Create(HKEY_LOCAL_MACHINE, "Software\\New"));
    EXPECT_EQ(ERROR_BADDB, RegSetValueEx(HKEY_LOCAL_MACHINE, "v", 0, REG_BINARY, nullptr, 0));
    EXPECT_EQ(c.text, ReadFile(path));
  }
}

// Text written by hand in the usual export shape (CRLF ends, wrapped hex) is read, and so are keys
// right at the limits.
TEST_F(RegistryTest, AcceptsHandWrittenExports) {
  WriteFile(reg::HivePath(HKEY_LOCAL_MACHINE),
            "REGEDIT4\r\n\r\n; written by hand\r\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\SMTP]\r\n"
            "\"LocalStorage\"=\"/srv/mail\"\r\n\"Blob\"=hex:01,02,\\\r\n  03,04\r\n");
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP", KEY_READ));
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "LocalStorage", nullptr, &data));
  EXPECT_EQ(std::string("/srv/mail\0", 10), data);
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "Blob", nullptr, &data));
  EXPECT_EQ(std::string("\1\2\3\4", 4), data);

  const std::string longName(255, 'n');
  WriteFile(reg::HivePath(HKEY_LOCAL_MACHINE),
            "REGEDIT4\n" + DeepKeyLine(512) + "\"deep\"=dword:00000001\n[HKEY_LOCAL_MACHINE\\" +
                longName + "]\n");
  std::string deep = "k";
  for (int i = 1; i < 512; ++i) deep += "\\k";
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, deep, KEY_READ));
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "deep", nullptr, &data));
  EXPECT_EQ(std::string("\1\0\0\0", 4), data);
  EXPECT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, longName, KEY_READ));
}

// Two processes writing the same hive at once lose nothing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kEach = 1000;
  reg::Key k = Create("Software\\Race");
  k.reset();
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      reg::Key h;
      if (h.Open(HKEY_LOCAL_MACHINE, "Software\\Race", KEY_WRITE) != ERROR_SUCCESS) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        DWORD v = DWORD(i);
        if (RegSetValueEx(h.get(), name.c_str(), 0, REG_DWORD, (const BYTE*)&v, 4) != ERROR_SUCCESS)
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
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\Race", KEY_READ));
  DWORD count = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKey(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &count, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(DWORD(2 * kEach), count);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      DWORD v = 0, size = 4;
      ASSERT_EQ(ERROR_SUCCESS,
                RegQueryValueEx(k.get(), name.c_str(), nullptr, nullptr, (BYTE*)&v, &size));
      ASSERT_EQ(DWORD(i), v);
    }
  }
}

namespace {

struct Fault {
  merrowtide::base::AtomicFile::Step step;
  int err;
};
Fault g_fault;

int InjectFault(merrowtide::base::AtomicFile::Step step, const std::string&) {
  return step == g_fault.step ? g_fault.err : 0;
}

// Installs the fault for one case and always removes it again.
class ScopedFault {
 public:
  explicit ScopedFault(Fault fault) {
    g_fault = fault;
    merrowtide::base::AtomicFile::SetFaultHookForTesting(InjectFault);
  }
  ~ScopedFault() { merrowtide::base::AtomicFile::SetFaultHookForTesting(nullptr); }
};

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A write that fails on the way to the disk is reported with the registry's codes and leaves the
// hive and its folder exactly as they were; one that fails only at the folder sync has already
// replaced the file and stands.
TEST_F(RegistryTest, FailedWritesLeaveTheHiveAsItWas) {
  using Step = merrowtide::base::AtomicFile::Step;
  const struct {
    const char* what;
    Fault fault;
    LONG code;
    const char* text;  // start of RegLastErrorText(), before the hive's path
  } cases[] = {
      {"no temporary file", {Step::Create, EACCES}, ERROR_ACCESS_DENIED,
       "cannot create a temporary file beside "},
      {"disk full", {Step::Write, ENOSPC}, ERROR_CANTWRITE, "cannot write "},
      {"sync fails", {Step::Sync, EIO}, ERROR_CANTWRITE, "cannot write "},
      {"read-only at the rename", {Step::Rename, EROFS}, ERROR_ACCESS_DENIED, "cannot write "},
  };
  reg::Key k = Create("Software\\Faults");
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "kept", REG_SZ, std::string("old\0", 4)));
  const std::string path = reg::HivePath(HKEY_LOCAL_MACHINE);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string before = ReadFile(path);
  const std::vector<std::string> entries = FolderEntries(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ScopedFault fault(c.fault);
      EXPECT_EQ(c.code, reg::SetValue(k.get(), "new", REG_SZ, std::string("x\0", 2)));
    }
    std::string text = RegLastErrorText();
    EXPECT_EQ(0u, text.find(std::string(c.text) + path + ": " + std::strerror(c.fault.err)))
        << text;
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_EQ(entries, FolderEntries(folder)) << "a temporary file was left behind";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg::QueryValue(k.get(), "new", nullptr, nullptr));
  }

  {
    ScopedFault fault({Step::SyncFolder, EIO});
    EXPECT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), "new", REG_SZ, std::string("x\0", 2)));
  }
  std::string data;
  ASSERT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "new", nullptr, &data));
  EXPECT_EQ(std::string("x\0", 2), data);
  EXPECT_EQ(entries, FolderEntries(folder));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}
