// Typed registry values under HKEY_LOCAL_MACHINE, and the two path helpers that add or remove
// the trailing separator of a directory name.
//
// Failures: the setters report every failure (creating the key or setting the value); the getters
// return false unless the value exists, fits the buffer and has the expected type. Keys are held
// by their owner type and closed when it goes. Nothing here logs; the registry store writes its
// own diagnostics.
#pragma once

#include <string>

#include "platform/registry/registry.h"

// Creates or opens keyPath (non-volatile, write access) and sets the value. Returns the registry
// error code of the first step that failed, ERROR_SUCCESS when all succeeded.
[[nodiscard]] LONG SetRegistryValue(const char* keyPath, const char* valueName, DWORD type,
                                    const void* data, DWORD size);

// Reads a value into buffer (size bytes). True only when the query succeeds and the stored type
// equals expectedType.
[[nodiscard]] bool GetRegistryValue(const char* keyPath, const char* valueName, DWORD expectedType,
                                    void* buffer, DWORD size);

// REG_SZ of text with its terminating NUL.
[[nodiscard]] bool SetRegistryString(const char* valueName, const char* text, const char* keyPath);
// Reads a REG_SZ value; the buffer always holds a terminated string on success. False when the
// text (without the NULs it was stored with) and its terminating NUL do not fit size bytes.
[[nodiscard]] bool GetRegistryString(const char* valueName, char* buffer, DWORD size,
                                     const char* keyPath);

[[nodiscard]] bool SetRegistryBinary(const char* valueName, const void* data, DWORD size,
                                     const char* keyPath);
[[nodiscard]] bool GetRegistryBinary(const char* valueName, void* buffer, DWORD size,
                                     const char* keyPath);

// Remove one trailing path separator ('/' here) from a non-empty path, or add one to a non-empty
// path that lacks it. An empty path stays empty.
std::string StripTrailingBackslash(std::string path);
std::string AppendBackslash(std::string path);
