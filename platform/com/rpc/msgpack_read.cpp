#include "platform/com/rpc/msgpack_read.h"

#include <algorithm>
#include <limits>

namespace merrowtide::com::wire {

namespace {

// Strings and binaries are referenced in place: the body outlives the decoded message.
bool ReferenceInPlace(msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

bool UnpackMessage(std::string_view body, const DecodeLimits& limits, Unpacked* out,
                   std::string* why) {
  msgpack::object_handle oh;
  try {
    std::size_t off = 0;
    // Every element takes at least one byte, so no honest array has more than the body's size.
    const size_t maxArray = std::min(limits.maxArrayElements, body.size());
    msgpack::unpack_limit limit(maxArray, 0, body.size(), body.size(), 0, limits.maxDepth);
    oh = msgpack::unpack(body.data(), body.size(), off, ReferenceInPlace, nullptr, limit);
    if (off != body.size()) {
      *why = "trailing bytes after the message";
      return false;
    }
  } catch (const std::exception& e) {
    *why = std::string("undecodable: ") + e.what();
    return false;
  }
  const msgpack::object& o = oh.get();
  if (o.type != msgpack::type::ARRAY || o.via.array.size == 0) {
    *why = "message is not an array";
    return false;
  }
  uint64_t type;
  if (!GetU64(o.via.array.ptr[0], &type)) {
    *why = "bad message type";
    return false;
  }
  out->type = type;
  out->fields = o.via.array.ptr;
  out->count = o.via.array.size;
  // The decoded objects live in the handle's zone, which moves with it.
  out->handle = std::move(oh);
  return true;
}

bool GetU64(const msgpack::object& o, uint64_t* v) {
  if (o.type != msgpack::type::POSITIVE_INTEGER) return false;
  *v = o.via.u64;
  return true;
}

bool GetI64(const msgpack::object& o, int64_t* v) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    *v = o.via.i64;
    return true;
  }
  if (o.type == msgpack::type::POSITIVE_INTEGER &&
      o.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *v = static_cast<int64_t>(o.via.u64);
    return true;
  }
  return false;
}

bool GetRange(const msgpack::object& o, int64_t lo, int64_t hi, int64_t* v) {
  int64_t x;
  if (!GetI64(o, &x) || x < lo || x > hi) return false;
  *v = x;
  return true;
}

bool GetBytes(const msgpack::object& o, std::string_view* v) {
  if (o.type == msgpack::type::BIN) {
    *v = std::string_view(o.via.bin.ptr, o.via.bin.size);
    return true;
  }
  if (o.type == msgpack::type::STR) {
    *v = std::string_view(o.via.str.ptr, o.via.str.size);
    return true;
  }
  return false;
}

bool GetBool(const msgpack::object& o, bool* v) {
  if (o.type != msgpack::type::BOOLEAN) return false;
  *v = o.via.boolean;
  return true;
}

bool GetDouble(const msgpack::object& o, double* v) {
  switch (o.type) {
    case msgpack::type::FLOAT64:
    case msgpack::type::FLOAT32:
      *v = o.via.f64;
      return true;
    case msgpack::type::POSITIVE_INTEGER:
      *v = static_cast<double>(o.via.u64);
      return true;
    case msgpack::type::NEGATIVE_INTEGER:
      *v = static_cast<double>(o.via.i64);
      return true;
    default:
      return false;
  }
}

bool GetGuid(const msgpack::object& o, GUID* g) {
  std::string_view b;
  if (!GetBytes(o, &b)) return false;
  auto r = GuidFromBytes(b);
  if (!r) return false;
  *g = *r;
  return true;
}

}  // namespace merrowtide::com::wire
