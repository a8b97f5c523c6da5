/*
 * Stores and fetches typed values below HKEY_LOCAL_MACHINE and adjusts the trailing separator of
 * directory names. Both typed setters go through SetRegistryValue and the binary getter through
 * GetRegistryValue, while the string getter reads into a std::string first so that it can check
 * the fit itself. No state is kept between calls: each one opens its own key.
 */
#include "foundation/runtime/registry_helpers.h"

#include <cstring>
#include <string>

#include "platform/registry/reg_key.h"

namespace {
constexpr char kSeparator = '/';
}

LONG SetRegistryValue(const char* keyPath, const char* valueName, DWORD type, const void* data,
                      DWORD size) {
  merrowtide::registry::Key key;
  DWORD disposition = 0;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_WRITE, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  // The value is published (or refused) by the write itself; closing the key commits nothing.
  return RegSetValueEx(key.get(), valueName, 0, type, static_cast<const BYTE*>(data), size);
}

bool GetRegistryValue(const char* keyPath, const char* valueName, DWORD expectedType, void* buffer,
                      DWORD size) {
  merrowtide::registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  // Goes in as the capacity of buffer. The type is compared only after the query, so buffer may
  // have been written even when the result is false.
  DWORD length = size;
  LONG rc = RegQueryValueEx(key.get(), valueName, nullptr, &type, static_cast<BYTE*>(buffer),
                            &length);
  return rc == ERROR_SUCCESS && type == expectedType;
}

bool SetRegistryString(const char* valueName, const char* text, const char* keyPath) {
  // The size counts the terminating NUL, so "abc" is stored as 4 bytes. A null text is not
  // allowed, since strlen reads it.
  return SetRegistryValue(keyPath, valueName, REG_SZ, text,
                          static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

bool GetRegistryString(const char* valueName, char* buffer, DWORD size, const char* keyPath) {
  if (buffer == nullptr || size == 0) return false;
  std::string text;
  DWORD type = REG_NONE;
  if (merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, keyPath, valueName, &text, &type) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // The text and its terminating NUL must fit; a stored string need not carry the NUL itself.
  if (text.size() >= size) return false;
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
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
  // Adding the separator to an empty path would turn it into the root directory.
  if (!path.empty() && path.back() != kSeparator) path += kSeparator;
  return path;
}
