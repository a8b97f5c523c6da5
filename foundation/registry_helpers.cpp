#include "foundation/registry_helpers.h"

#include <cstring>

namespace {
constexpr char kSeparator = '/';
}

LONG SetRegistryValue(const char* keyPath, const char* valueName, DWORD type, const void* data,
                      DWORD size) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_WRITE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  // A failed write must not be hidden behind a successful close.
  LONG setRc = RegSetValueEx(key, valueName, 0, type, static_cast<const BYTE*>(data), size);
  LONG closeRc = RegCloseKey(key);
  return setRc != ERROR_SUCCESS ? setRc : closeRc;
}

bool GetRegistryValue(const char* keyPath, const char* valueName, DWORD expectedType, void* buffer,
                      DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  DWORD length = size;
  LONG rc = RegQueryValueEx(key, valueName, nullptr, &type, static_cast<BYTE*>(buffer), &length);
  (void)RegCloseKey(key);  // a read-only handle has nothing to commit
  return rc == ERROR_SUCCESS && type == expectedType;
}

bool SetRegistryString(const char* valueName, const char* text, const char* keyPath) {
  return SetRegistryValue(keyPath, valueName, REG_SZ, text,
                          static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

bool GetRegistryString(const char* valueName, char* buffer, DWORD size, const char* keyPath) {
  if (buffer == nullptr || size == 0) return false;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  DWORD length = size;
  LONG rc = RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                            &length);
  (void)RegCloseKey(key);  // a read-only handle has nothing to commit
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  // A stored string need not carry its NUL; refuse one that leaves no room for it.
  if (length < size)
    buffer[length] = '\0';
  else if (buffer[size - 1] != '\0')
    return false;
  return true;
}

bool SetRegistryBinary(const char* valueName, const void* data, DWORD size, const char* keyPath) {
  return SetRegistryValue(keyPath, valueName, REG_BINARY, data, size) == ERROR_SUCCESS;
}

bool GetRegistryBinary(const char* valueName, void* buffer, DWORD size, const char* keyPath) {
  return GetRegistryValue(keyPath, valueName, REG_BINARY, buffer, size);
}

std::string StripTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() == kSeparator) path.pop_back();
  return path;
}

std::string AppendBackslash(std::string path) {
  if (!path.empty() && path.back() != kSeparator) path += kSeparator;
  return path;
}
