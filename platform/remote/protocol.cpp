#include "platform/remote/protocol.h"

#include <msgpack.hpp>

#include "platform/com/rpc/msgpack_read.h"

namespace merrowtide::remote::gw {

namespace {

using com::wire::GetGuid;
using com::wire::GetI64;
using com::wire::GetU64;
using Packer = msgpack::packer<msgpack::sbuffer>;
// Messages are flat: at most 64 registry arguments or results in the one nested array.
constexpr com::wire::DecodeLimits kDecodeLimits{64, 3};

void PackBytes(Packer& pk, std::string_view s) {
  pk.pack_bin(static_cast<uint32_t>(s.size()));
  pk.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
}

// A bin or str field copied out of the decoded body.
bool GetBytes(const msgpack::object& o, std::string* v) {
  std::string_view view;
  if (!com::wire::GetBytes(o, &view)) return false;
  v->assign(view);
  return true;
}

}  // namespace

bool Encode(const Message& m, std::string* frame) {
  msgpack::sbuffer buf;
  const char header[com::wire::kFrameHeaderBytes] = {};
  buf.write(header, sizeof header);
  Packer pk(buf);
  switch (m.type) {
    case kActivate:
      pk.pack_array(2);
      pk.pack(m.type);
      PackBytes(pk, com::GuidToBytes(m.clsid));
      break;
    case kResult:
      pk.pack_array(2);
      pk.pack(m.type);
      pk.pack(m.hr);
      break;
    case kRegistryOpen:
      pk.pack_array(1);
      pk.pack(m.type);
      break;
    case kRegRequest:
    case kRegReply:
      pk.pack_array(4);
      pk.pack(m.type);
      pk.pack(m.callId);
      if (m.type == kRegRequest) pk.pack(m.op);
      else pk.pack(m.rc);
      pk.pack_array(static_cast<uint32_t>(m.fields.size()));
      for (const Field& f : m.fields) {
        if (f.kind == Field::kBytes) PackBytes(pk, f.bytes);
        else if (f.kind == Field::kBool) pk.pack(f.flag);
        else pk.pack(f.number);
      }
      break;
    default:
      return false;
  }
  size_t body = buf.size() - com::wire::kFrameHeaderBytes;
  if (body > com::wire::kMaxFrameBytes) return false;
  com::wire::PutFrameHeader(buf.data(), body);
  frame->assign(buf.data(), buf.size());
  return true;
}

bool Decode(std::string_view body, Message* out, std::string* why) {
  com::wire::Unpacked unpacked;
  if (!com::wire::UnpackMessage(body, kDecodeLimits, &unpacked, why)) return false;
  const msgpack::object* f = unpacked.fields;
  const uint32_t n = unpacked.count;
  const uint64_t type = unpacked.type;
  uint64_t u = 0;
  int64_t i = 0;
  Message m;
  m.type = static_cast<uint32_t>(type);
  bool ok = false;
  switch (type) {
    case kActivate:
      ok = n == 2 && GetGuid(f[1], &m.clsid);
      break;
    case kResult:
      ok = n == 2 && GetI64(f[1], &i) && i >= INT32_MIN && i <= INT32_MAX;
      m.hr = static_cast<HRESULT>(i);
      break;
    case kRegistryOpen:
      ok = n == 1;
      break;
    case kRegRequest:
    case kRegReply:
      if (n != 4 || !GetU64(f[1], &m.callId) || f[3].type != msgpack::type::ARRAY) break;
      if (type == kRegRequest) {
        ok = GetU64(f[2], &u) && u <= UINT32_MAX;
        m.op = static_cast<uint32_t>(u);
      } else {
        ok = GetI64(f[2], &i) && i >= INT32_MIN && i <= INT32_MAX;
        m.rc = static_cast<int32_t>(i);
      }
      for (uint32_t k = 0; ok && k < f[3].via.array.size; ++k) {
        const msgpack::object& e = f[3].via.array.ptr[k];
        Field fld;
        if (GetBytes(e, &fld.bytes)) fld.kind = Field::kBytes;
        else if (GetU64(e, &fld.number)) fld.kind = Field::kNumber;
        else if (e.type == msgpack::type::BOOLEAN) fld = Field::Bool(e.via.boolean);
        else ok = false;
        m.fields.push_back(std::move(fld));
      }
      break;
    default:
      *why = "unknown message type";
      return false;
  }
  if (!ok) {
    *why = "malformed message";
    return false;
  }
  *out = std::move(m);
  return true;
}

}  // namespace merrowtide::remote::gw
