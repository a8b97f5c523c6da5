// The gateway protocol. A peer connects over TCP and both sides first run a TLS 1.3 handshake
// keyed by the shared secret (tls.h); everything after it travels inside TLS. Then frames as in
// the object protocol (a 4-byte length, then one msgpack array whose first element is the type):
//
//   peer -> gateway   Activate     [20, clsid]              -> Result [21, hr]; on S_OK the
//                                                              connection carries the object
//                                                              protocol from then on
//                     RegistryOpen [22]                     -> Result [21, hr]; then registry calls:
//   peer -> gateway   RegRequest   [23, callId, op, [args]] -> RegReply [24, callId, rc, [results]]
//
// This file is the messages alone (no sockets, no keys), so the fuzz target can take it whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/rpc/frame.h"

namespace merrowtide::remote::gw {

// 16 to 19 were the messages of the login that TLS replaced; they are never reused.
enum Type : uint32_t {
  kActivate = 20,
  kResult = 21,
  kRegistryOpen = 22,
  kRegRequest = 23,
  kRegReply = 24,
};

// The first request of a connection (Activate or RegistryOpen) is small; only a registry session
// takes frames up to the object protocol's limit.
constexpr size_t kMaxRequestFrame = 4096;

// Registry operations, one per method of a hive.
enum RegOp : uint32_t {
  kOpenKey = 1,
  kCreateKey = 2,
  kDeleteKey = 3,
  kQueryValue = 4,
  kSetValue = 5,
  kDeleteValue = 6,
  kEnumKey = 7,
  kEnumValue = 8,
  kQueryInfo = 9,
};

struct Field {
  enum Kind { kBytes, kNumber, kBool } kind = kNumber;
  std::string bytes;
  uint64_t number = 0;
  bool flag = false;
  static Field Bytes(std::string s) { return Field{kBytes, std::move(s), 0, false}; }
  static Field Number(uint64_t n) { return Field{kNumber, {}, n, false}; }
  static Field Bool(bool b) { return Field{kBool, {}, 0, b}; }
};

struct Message {
  uint32_t type = 0;
  GUID clsid = GUID_NULL;  // Activate
  HRESULT hr = S_OK;       // Result
  uint64_t callId = 0;     // RegRequest, RegReply
  uint32_t op = 0;         // RegRequest
  int32_t rc = 0;          // RegReply
  std::vector<Field> fields;  // RegRequest arguments, RegReply results
};

[[nodiscard]] bool Encode(const Message& m, std::string* frame);
[[nodiscard]] bool Decode(std::string_view body, Message* out, std::string* why);

}  // namespace merrowtide::remote::gw
