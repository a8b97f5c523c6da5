// Registry store: hierarchical keys with typed values, shaped after the Win32 registry calls so
// that callers written against that model read naturally.
//
// Storage: one text file per hive in the .reg export syntax ("REGEDIT4", 8-bit strings).
//   HKEY_LOCAL_MACHINE  $MERROWTIDE_ROOT/etc/registry/HKLM.reg   (mode 0600)
//   HKEY_CURRENT_USER   $MERROWTIDE_HKCU, else $XDG_CONFIG_HOME/merrowtide/HKCU.reg,
//                       else ~/.config/merrowtide/HKCU.reg
//   HKEY_CLASSES_ROOT   HKEY_LOCAL_MACHINE\Software\Classes
// Every call sees the file as it stands (a write by another process is visible at once): a reader
// stats the file and reuses the tree it parsed while the file is the same one (same inode, size
// and times, last changed long enough ago); otherwise it reads the file afresh under a shared
// flock on "<hive>.lock". A change takes the exclusive lock, rewrites the whole file into a
// temporary file, fsyncs it and renames it over the old one: a reader never sees half a file. A
// writer also removes the temporary files of writers that were killed before their rename.
//
// Trust: a writer creates the hive's folder 0700 whatever the umask (and missing folders above it
// without write access for others). A hive file or folder owned by another user (root excepted)
// or writable by group or others is neither read nor written: ERROR_ACCESS_DENIED, logged.
//
// Failures: every call returns a Windows error code (ERROR_SUCCESS = 0). A hive file that cannot be
// parsed is refused with ERROR_BADDB; it is never emptied or rewritten. The text of the last
// failure of the calling thread, naming the file and line, is in RegLastErrorText() and is also
// written to syslog.
//
// Names of keys and values compare ignoring ASCII case. Value names and data may hold any byte.
// Key names may not hold control characters, a key's name is at most 255 characters and a key
// lies at most 512 levels below its hive's root (HKEY_CLASSES_ROOT's keys count from
// HKEY_LOCAL_MACHINE): every call that takes a key path, the Hive interface included, answers
// ERROR_INVALID_PARAMETER past a limit, and a hive file holding such a key is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/windows_types.h"

using REGSAM = uint32_t;

struct RegKeyHandle;
using HKEY = RegKeyHandle*;
using PHKEY = HKEY*;

// Predefined keys. Never dereferenced; recognised by value.
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

// Error codes (values as on Windows).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_BAD_NETPATH = 53;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights: KEY_READ opens for reading; any write right opens for writing as well.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

[[nodiscard]] LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM sam,
                                PHKEY result);
[[nodiscard]] LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved,
                                  const char* keyClass, DWORD options, REGSAM sam,
                                  const void* security, PHKEY result, DWORD* disposition);
[[nodiscard]] LONG RegCloseKey(HKEY key);

// type, data and dataSize may each be null. With data null, *dataSize receives the size needed.
// When *dataSize is too small the call fails with ERROR_MORE_DATA and sets *dataSize to the size.
[[nodiscard]] LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved,
                                   DWORD* type, BYTE* data, DWORD* dataSize);
// Stores exactly dataSize bytes (for REG_SZ the caller includes the terminating zero).
[[nodiscard]] LONG RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD dataSize);
[[nodiscard]] LONG RegDeleteValue(HKEY key, const char* valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as on NT).
[[nodiscard]] LONG RegDeleteKey(HKEY key, const char* subKey);

// Enumeration by index: subkeys in case-insensitive name order, values in the order they were set.
// nameSize is in characters, in: buffer size including the zero, out: length without it.
[[nodiscard]] LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize,
                                DWORD* reserved, char* keyClass, DWORD* classSize,
                                void* lastWriteTime);
[[nodiscard]] LONG RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameSize,
                                DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
[[nodiscard]] LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classSize, DWORD* reserved,
                                   DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* maxClassLen,
                                   DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                                   DWORD* securityDescriptor, void* lastWriteTime);

// Connects to a predefined key of another computer (machineName null or "" means this one).
// Remote computers are reached through the connector installed with RegSetRemoteConnector;
// without one, every remote connection fails with ERROR_BAD_NETPATH.
[[nodiscard]] LONG RegConnectRegistry(const char* machineName, HKEY key, PHKEY result);

// The text of the calling thread's last failure ("" after a success that cleared it).
const char* RegLastErrorText();

namespace merrowtide::registry {

// Byte-string forms of the calls above, for code that handles names with any byte (the char*
// forms stop at the first zero byte).
struct ValueInfo {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};
[[nodiscard]] LONG QueryValue(HKEY key, const std::string& name, DWORD* type, std::string* data);
[[nodiscard]] LONG SetValue(HKEY key, const std::string& name, DWORD type,
                            const std::string& data);
[[nodiscard]] LONG DeleteValue(HKEY key, const std::string& name);
[[nodiscard]] LONG EnumValue(HKEY key, DWORD index, ValueInfo* out);
[[nodiscard]] LONG EnumKey(HKEY key, DWORD index, std::string* name, std::string* keyClass);

// A hive: the tree behind one predefined key. The local file hive is built in; the remote gateway
// supplies another implementation. Paths are backslash-separated, relative to the hive's root.
class Hive {
 public:
  virtual ~Hive() = default;
  [[nodiscard]] virtual LONG OpenKey(const std::string& path, bool forWrite) = 0;
  [[nodiscard]] virtual LONG CreateKey(const std::string& path, const std::string& keyClass,
                                       bool* created) = 0;
  [[nodiscard]] virtual LONG DeleteKey(const std::string& path) = 0;
  [[nodiscard]] virtual LONG QueryValue(const std::string& path, const std::string& name,
                                        DWORD* type, std::string* data) = 0;
  [[nodiscard]] virtual LONG SetValue(const std::string& path, const std::string& name,
                                      DWORD type, const std::string& data) = 0;
  [[nodiscard]] virtual LONG DeleteValue(const std::string& path, const std::string& name) = 0;
  [[nodiscard]] virtual LONG EnumKey(const std::string& path, DWORD index, std::string* name,
                                     std::string* keyClass) = 0;
  [[nodiscard]] virtual LONG EnumValue(const std::string& path, DWORD index, ValueInfo* out) = 0;
  struct KeyInfo {
    std::string keyClass;
    DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
  };
  [[nodiscard]] virtual LONG QueryInfo(const std::string& path, KeyInfo* out) = 0;
};

// Opens a handle on a key of any hive (used by remote connectors to hand out their keys).
HKEY MakeKeyHandle(std::shared_ptr<Hive> hive, const std::string& path, bool writable);

// The remote connector: given a machine name and a predefined key, returns the hive of that
// computer or an error code. Installed once by the remote gateway's client library.
using RemoteConnector = LONG (*)(const std::string& machine, HKEY predefined,
                                 std::shared_ptr<Hive>* out);
void RegSetRemoteConnector(RemoteConnector connector);

// The local hive file behind a predefined key, resolved from the environment at each call.
std::string HivePath(HKEY predefined);

// The state of the local hive file behind a predefined key as it stands now, for callers that keep
// values read from it: while the stamp stays the same the file has not changed. False when that
// cannot be told: a file changed in the last moments (200 ms, or two seconds on a file system
// with whole-second times; see registry.cpp), or a stat failure.
[[nodiscard]] bool HiveStamp(HKEY predefined, std::string* stamp);

// How often this process has opened a hive file to read it (readers reuse the parsed hive while
// the file stays the one they read).
uint64_t HiveFileOpens();

// Direct access to a local hive file (used by the remote gateway to serve its callers).
std::shared_ptr<Hive> LocalHive(HKEY predefined);

}  // namespace merrowtide::registry
