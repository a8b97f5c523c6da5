// Reading msgpack that a peer sent: the one decode prologue and the typed field readers that the
// object protocol (wire.cpp) and the gateway protocol share. Each protocol passes its own limits.
//
// Nothing is trusted: msgpack allocates an array's slots before it reads them, so element counts
// and nesting are bounded before anything is allocated; every reader checks the field's type
// (and the caller its range) and answers false for anything else. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "platform/com/guid.h"

namespace merrowtide::com::wire {

struct DecodeLimits {
  // Elements in any one array (never more than the body has bytes, whatever this says).
  size_t maxArrayElements = 0;
  // Nesting of arrays, the message itself included.
  size_t maxDepth = 0;
};

// One decoded message: a msgpack array whose first element, an unsigned integer, is its type.
struct Unpacked {
  msgpack::object_handle handle;
  uint64_t type = 0;
  const msgpack::object* fields = nullptr;  // fields[0] is the type
  uint32_t count = 0;                       // at least 1
};

// Decodes body, which must hold exactly one such message. Strings and binaries refer into body,
// which must outlive *out. False with a short reason for anything else.
[[nodiscard]] bool UnpackMessage(std::string_view body, const DecodeLimits& limits, Unpacked* out,
                                 std::string* why);

// Typed readers: false (and *v untouched) when o is not of that type or range.
[[nodiscard]] bool GetU64(const msgpack::object& o, uint64_t* v);
[[nodiscard]] bool GetI64(const msgpack::object& o, int64_t* v);
[[nodiscard]] bool GetRange(const msgpack::object& o, int64_t lo, int64_t hi, int64_t* v);
// A bin or a str; the view points into the decoded body.
[[nodiscard]] bool GetBytes(const msgpack::object& o, std::string_view* v);
[[nodiscard]] bool GetBool(const msgpack::object& o, bool* v);
// msgpack packs a double that holds a whole number as an integer, so both forms are doubles.
[[nodiscard]] bool GetDouble(const msgpack::object& o, double* v);
// 16 bytes in the order GuidToBytes writes them.
[[nodiscard]] bool GetGuid(const msgpack::object& o, GUID* g);

}  // namespace merrowtide::com::wire
