// The in-memory tree of one hive and its text form (.reg export syntax, "REGEDIT4" flavour with
// 8-bit strings). Internal to the registry store.
//
// Text form:
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Korvane]
//   ;class="text"                  key class (a comment to other .reg readers)
//   "name"="text"                  REG_SZ holding one terminating zero and no other
//   @="text"                       the key's default (unnamed) value
//   "name"=dword:0000002a          REG_DWORD of 4 bytes
//   "name"=hex:01,02               REG_BINARY
//   "name"=hex(N):..               any other type or shape, N in hex (hex(2) = REG_EXPAND_SZ)
// Inside quotes, \\ \" and \xHH escape bytes; control bytes and DEL are always written as \xHH,
// bytes from 0x80 up are written as they are. Long hex lines may be continued with a trailing \.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace merrowtide::registry {

struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct RegKey {
  std::string name;
  std::string keyClass;
  std::vector<RegValue> values;                // in the order they were first set
  std::vector<std::unique_ptr<RegKey>> subkeys;  // kept in case-insensitive name order

  RegKey* FindSubkey(const std::string& n) const;
  RegKey* AddSubkey(const std::string& n);  // inserted in order; caller checks it is new
  bool RemoveSubkey(const std::string& n);
  RegValue* FindValue(const std::string& n);
  const RegValue* FindValue(const std::string& n) const;
  bool RemoveValue(const std::string& n);
};

// Windows' limits on keys. Held by every call that takes a key path and by the parser, so no
// caller and no hive file can build a tree deeper than this: the text of a deep chain of keys
// grows with the square of its depth, and the tree is walked recursively when it is freed.
// Names are 8-bit strings, so characters are bytes.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxKeyDepth = 512;  // levels below the hive's root key

// Splits "A\B\C" into its parts. False, with the reason in *why, when a part is empty, holds a
// control byte or is longer than kMaxKeyNameLength, or when there are more than maxParts parts.
bool SplitPath(const std::string& path, size_t maxParts, std::vector<std::string>* parts,
               std::string* why);

// Parses a hive's text. rootName is the name in the key headers ("HKEY_LOCAL_MACHINE").
// On failure returns false and sets *error to "line N: reason". Typed data must be whole (a dword
// has its 8 digits, a hex list whole pairs), so a cut line is refused rather than misread.
bool ParseHive(const std::string& text, const std::string& rootName, RegKey* root,
               std::string* error);
std::string SerializeHive(const RegKey& root, const std::string& rootName);

}  // namespace merrowtide::registry
