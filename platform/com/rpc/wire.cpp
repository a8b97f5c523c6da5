#include "platform/com/rpc/wire.h"

#include <cstring>

#include "platform/com/rpc/msgpack_read.h"

namespace merrowtide::com::wire {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Arguments and array elements per array, and nesting (arrays of arrays of variants): bounded
// here, not only by the frame size.
constexpr DecodeLimits kDecodeLimits{65536, 24};

void PackBytes(Packer& pk, std::string_view s) {
  pk.pack_bin(static_cast<uint32_t>(s.size()));
  pk.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
}

void PackGuid(Packer& pk, const GUID& g) { PackBytes(pk, GuidToBytes(g)); }

bool PackVariant(Packer& pk, const Variant& v, RefCodec* refs) {
  VARTYPE vt = v.vt();
  if (v.IsArray()) {
    const SafeArray& a = v.AsArray();
    pk.pack_array(3);
    pk.pack(uint32_t{vt});
    pk.pack(a.lowerBound);
    pk.pack_array(static_cast<uint32_t>(a.elements.size()));
    for (const Variant& e : a.elements)
      if (!PackVariant(pk, e, refs)) return false;
    return true;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      pk.pack_array(1);
      pk.pack(uint32_t{vt});
      return true;
    case VT_UI8:
      pk.pack_array(2);
      pk.pack(uint32_t{vt});
      pk.pack(v.AsUInt64());
      return true;
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_BOOL: case VT_ERROR:
      pk.pack_array(2);
      pk.pack(uint32_t{vt});
      pk.pack(v.AsInt64());
      return true;
    case VT_R8:
    case VT_DATE:
      pk.pack_array(2);
      pk.pack(uint32_t{vt});
      pk.pack_double(v.AsDouble());
      return true;
    case VT_BSTR:
      pk.pack_array(2);
      pk.pack(uint32_t{vt});
      PackBytes(pk, v.AsString());
      return true;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (!v.AsObject()) {
        pk.pack_array(1);
        pk.pack(uint32_t{vt});
        return true;
      }
      ObjRef ref;
      if (!refs || !refs->Export(v.AsObject(), &ref)) return false;
      pk.pack_array(3);
      pk.pack(uint32_t{vt});
      pk.pack(ref.id);
      pk.pack(ref.receiversOwn);
      return true;
    }
    default:
      return false;
  }
}

// ---- reading ----------------------------------------------------------------------------------

bool IsScalarVt(uint64_t vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_R8: case VT_DATE:
    case VT_BSTR: case VT_BOOL: case VT_ERROR: case VT_UNKNOWN: case VT_DISPATCH:
      return true;
    default:
      return false;
  }
}

bool IntegerRange(VARTYPE vt, int64_t* lo, int64_t* hi) {
  switch (vt) {
    case VT_I1: *lo = INT8_MIN; *hi = INT8_MAX; return true;
    case VT_I2: case VT_BOOL: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case VT_I4: case VT_ERROR: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case VT_I8: *lo = INT64_MIN; *hi = INT64_MAX; return true;
    case VT_UI1: *lo = 0; *hi = UINT8_MAX; return true;
    case VT_UI2: *lo = 0; *hi = UINT16_MAX; return true;
    case VT_UI4: *lo = 0; *hi = UINT32_MAX; return true;
    default: return false;
  }
}

bool ReadVariant(const msgpack::object& o, RefCodec* refs, Variant* out, std::string* why) {
  if (o.type != msgpack::type::ARRAY || o.via.array.size == 0) {
    *why = "variant is not an array";
    return false;
  }
  const msgpack::object* f = o.via.array.ptr;
  uint32_t n = o.via.array.size;
  uint64_t vt;
  if (!GetU64(f[0], &vt) || vt > 0xFFFF) {
    *why = "bad variant type";
    return false;
  }
  if (vt & VT_ARRAY) {
    uint64_t elementType = vt & ~uint64_t{VT_ARRAY};
    int64_t lower;
    if ((elementType != VT_VARIANT && !IsScalarVt(elementType)) || elementType == VT_EMPTY ||
        elementType == VT_NULL || n != 3 || !GetRange(f[1], INT32_MIN, INT32_MAX, &lower) ||
        f[2].type != msgpack::type::ARRAY) {
      *why = "bad array";
      return false;
    }
    SafeArray a;
    a.elementType = static_cast<VARTYPE>(elementType);
    a.lowerBound = static_cast<int32_t>(lower);
    a.elements.resize(f[2].via.array.size);
    for (uint32_t i = 0; i < f[2].via.array.size; ++i) {
      if (!ReadVariant(f[2].via.array.ptr[i], refs, &a.elements[i], why)) return false;
      if (elementType != VT_VARIANT && a.elements[i].vt() != elementType) {
        *why = "array element of the wrong type";
        return false;
      }
    }
    *out = Variant(std::move(a));
    return true;
  }
  const VARTYPE t = static_cast<VARTYPE>(vt);
  int64_t lo = 0, hi = 0, iv = 0;
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
      if (n != 1) break;
      *out = t == VT_NULL ? Variant::Null() : Variant();
      return true;
    case VT_UI8: {
      uint64_t u;
      if (n != 2 || !GetU64(f[1], &u)) break;
      *out = Variant::UInt64(u);
      return true;
    }
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_BOOL: case VT_ERROR:
      IntegerRange(t, &lo, &hi);
      if (n != 2 || !GetRange(f[1], lo, hi, &iv)) break;
      if (t == VT_BOOL) *out = Variant(static_cast<VARIANT_BOOL>(iv));
      else if (t == VT_ERROR) *out = Variant::Error(static_cast<HRESULT>(iv));
      else *out = Variant::Integer(t, iv);
      return true;
    case VT_R8:
    case VT_DATE: {
      double d;
      if (n != 2 || !GetDouble(f[1], &d)) break;
      *out = t == VT_DATE ? Variant(DATE{d}) : Variant(d);
      return true;
    }
    case VT_BSTR: {
      std::string_view s;
      if (n != 2 || !GetBytes(f[1], &s)) break;
      *out = Variant(std::string(s));
      return true;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (n == 1) {
        *out = Variant::Object(t, nullptr);
        return true;
      }
      ObjRef ref;
      if (n != 3 || !GetU64(f[1], &ref.id) || !GetBool(f[2], &ref.receiversOwn)) break;
      ComPtr<IUnknown> p = refs ? refs->Import(ref) : nullptr;
      if (!p) {
        *why = "reference to an unknown object";
        return false;
      }
      *out = Variant::Object(t, std::move(p));
      return true;
    }
    default:
      break;
  }
  *why = "malformed variant";
  return false;
}

bool ReadArgs(const msgpack::object& o, RefCodec* refs, std::vector<Variant>* out,
              std::string* why) {
  if (o.type != msgpack::type::ARRAY) {
    *why = "arguments are not an array";
    return false;
  }
  out->resize(o.via.array.size);
  for (uint32_t i = 0; i < o.via.array.size; ++i)
    if (!ReadVariant(o.via.array.ptr[i], refs, &(*out)[i], why)) return false;
  return true;
}

}  // namespace

bool Encode(const Message& m, RefCodec* refs, std::string* frame) {
  msgpack::sbuffer buf;
  const char header[kFrameHeaderBytes] = {};
  buf.write(header, sizeof header);
  Packer pk(buf);
  bool ok = std::visit(
      [&](const auto& msg) -> bool {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Hello>) {
          pk.pack_array(2);
          pk.pack(uint32_t{kHello});
          pk.pack(msg.version);
        } else if constexpr (std::is_same_v<T, Request>) {
          pk.pack_array(8);
          pk.pack(uint32_t{kRequest});
          pk.pack(msg.callId);
          pk.pack(msg.objectId);
          PackGuid(pk, msg.iid);
          pk.pack(msg.dispid);
          pk.pack(uint32_t{msg.flags});
          pk.pack(msg.oneWay);
          pk.pack_array(static_cast<uint32_t>(msg.args.size()));
          for (const Variant& a : msg.args)
            if (!PackVariant(pk, a, refs)) return false;
        } else if constexpr (std::is_same_v<T, Reply>) {
          pk.pack_array(6);
          pk.pack(uint32_t{kReply});
          pk.pack(msg.callId);
          pk.pack(msg.hr);
          if (!PackVariant(pk, msg.result, refs)) return false;
          if (msg.hasError) {
            pk.pack_array(4);
            PackBytes(pk, msg.error.description);
            PackBytes(pk, msg.error.source);
            PackGuid(pk, msg.error.iid);
            pk.pack(msg.scode);
          } else {
            pk.pack_nil();
          }
          pk.pack(msg.argErr);
        } else if constexpr (std::is_same_v<T, QueryInterface>) {
          pk.pack_array(4);
          pk.pack(uint32_t{kQueryInterface});
          pk.pack(msg.callId);
          pk.pack(msg.objectId);
          PackGuid(pk, msg.iid);
        } else if constexpr (std::is_same_v<T, Release>) {
          pk.pack_array(3);
          pk.pack(uint32_t{kRelease});
          pk.pack(msg.objectId);
          pk.pack(msg.count);
        } else if constexpr (std::is_same_v<T, Create>) {
          pk.pack_array(4);
          pk.pack(uint32_t{kCreate});
          pk.pack(msg.callId);
          PackGuid(pk, msg.clsid);
          PackGuid(pk, msg.iid);
        } else if constexpr (std::is_same_v<T, GetIDs>) {
          pk.pack_array(4);
          pk.pack(uint32_t{kGetIDs});
          pk.pack(msg.callId);
          pk.pack(msg.objectId);
          PackBytes(pk, msg.name);
        } else if constexpr (std::is_same_v<T, Adopt>) {
          pk.pack_array(2);
          pk.pack(uint32_t{kAdopt});
          PackBytes(pk, msg.peer);
        }
        return true;
      },
      m);
  if (!ok) return false;
  size_t body = buf.size() - kFrameHeaderBytes;
  if (body > kMaxFrameBytes) return false;
  PutFrameHeader(buf.data(), body);
  frame->assign(buf.data(), buf.size());
  return true;
}

bool Decode(std::string_view body, RefCodec* refs, Message* out, std::string* why) {
  Unpacked u;
  if (!UnpackMessage(body, kDecodeLimits, &u, why)) return false;
  const msgpack::object* f = u.fields;
  const uint32_t n = u.count;
  const uint64_t type = u.type;
  int64_t iv;
  uint64_t uv;
  switch (type) {
    case kHello: {
      Hello h;
      if (n != 2 || !GetRange(f[1], 0, UINT32_MAX, &iv)) break;
      h.version = static_cast<uint32_t>(iv);
      *out = h;
      return true;
    }
    case kRequest: {
      Request r;
      if (n != 8 || !GetU64(f[1], &r.callId) || !GetU64(f[2], &r.objectId) ||
          !GetGuid(f[3], &r.iid) || !GetRange(f[4], INT32_MIN, INT32_MAX, &iv))
        break;
      r.dispid = static_cast<DISPID>(iv);
      if (!GetU64(f[5], &uv) || uv > 0xFFFF || !GetBool(f[6], &r.oneWay)) break;
      r.flags = static_cast<WORD>(uv);
      if (!ReadArgs(f[7], refs, &r.args, why)) return false;
      *out = std::move(r);
      return true;
    }
    case kReply: {
      Reply r;
      if (n != 6 || !GetU64(f[1], &r.callId) || !GetRange(f[2], INT32_MIN, INT32_MAX, &iv)) break;
      r.hr = static_cast<HRESULT>(iv);
      if (!ReadVariant(f[3], refs, &r.result, why)) return false;
      if (f[4].type == msgpack::type::ARRAY) {
        const msgpack::object* e = f[4].via.array.ptr;
        std::string_view d, s;
        if (f[4].via.array.size != 4 || !GetBytes(e[0], &d) || !GetBytes(e[1], &s) ||
            !GetGuid(e[2], &r.error.iid) || !GetRange(e[3], INT32_MIN, INT32_MAX, &iv))
          break;
        r.hasError = true;
        r.error.description = std::string(d);
        r.error.source = std::string(s);
        r.scode = static_cast<SCODE>(iv);
      } else if (f[4].type != msgpack::type::NIL) {
        break;
      }
      if (!GetRange(f[5], 0, UINT32_MAX, &iv)) break;
      r.argErr = static_cast<uint32_t>(iv);
      *out = std::move(r);
      return true;
    }
    case kQueryInterface: {
      QueryInterface q;
      if (n != 4 || !GetU64(f[1], &q.callId) || !GetU64(f[2], &q.objectId) ||
          !GetGuid(f[3], &q.iid))
        break;
      *out = q;
      return true;
    }
    case kRelease: {
      Release r;
      if (n != 3 || !GetU64(f[1], &r.objectId) || !GetRange(f[2], 1, UINT32_MAX, &iv)) break;
      r.count = static_cast<uint32_t>(iv);
      *out = r;
      return true;
    }
    case kCreate: {
      Create c;
      if (n != 4 || !GetU64(f[1], &c.callId) || !GetGuid(f[2], &c.clsid) ||
          !GetGuid(f[3], &c.iid))
        break;
      *out = c;
      return true;
    }
    case kGetIDs: {
      GetIDs g;
      std::string_view name;
      if (n != 4 || !GetU64(f[1], &g.callId) || !GetU64(f[2], &g.objectId) ||
          !GetBytes(f[3], &name))
        break;
      g.name = std::string(name);
      *out = std::move(g);
      return true;
    }
    case kAdopt: {
      Adopt a;
      std::string_view peer;
      if (n != 2 || !GetBytes(f[1], &peer)) break;
      a.peer = std::string(peer);
      *out = std::move(a);
      return true;
    }
    default:
      *why = "unknown message type";
      return false;
  }
  *why = "malformed message";
  return false;
}

}  // namespace merrowtide::com::wire
