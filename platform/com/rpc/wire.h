// The messages of the object protocol and their msgpack form. Each frame body is one msgpack
// array whose first element is the message type:
//   Hello          [1, version]
//   Request        [2, callId, objectId, iid(bin16), dispid, flags, oneWay, [args...]]
//   Reply          [3, callId, hr, result, error|nil, argErr]   error: [description, source, iid, scode]
//   QueryInterface [4, callId, objectId, iid]
//   Release        [5, objectId, count]
//   Create         [6, callId, clsid, iid]
//   GetIDs         [7, callId, objectId, name]
//   Adopt          [8, peer]   the gateway hands over a remote client's connection (its socket
//                              travels with the message); answered by a Reply with callId 0
// A Variant is [vt, value]; an object reference is [vt, id, receiversOwn] ([vt] for null); an
// array is [vt|VT_ARRAY, lowerBound, [elements...]]. Strings are msgpack bin (any bytes).
//
// Decoding never trusts the peer: sizes are limited before anything is allocated, every field's
// type and range is checked, and anything else is refused with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/com/errorinfo.h"
#include "platform/com/rpc/frame.h"
#include "platform/com/variant.h"

namespace merrowtide::com::wire {

constexpr uint32_t kProtocolVersion = 1;

enum Type : uint32_t {
  kHello = 1,
  kRequest = 2,
  kReply = 3,
  kQueryInterface = 4,
  kRelease = 5,
  kCreate = 6,
  kGetIDs = 7,
  kAdopt = 8,
};

struct ObjRef {
  uint64_t id = 0;
  bool receiversOwn = false;  // an object the receiver itself exported earlier
};

// Turns object references into wire references and back, for one connection.
class RefCodec {
 public:
  virtual bool Export(IUnknown* object, ObjRef* ref) = 0;
  // Null when the reference names nothing the receiver knows (the message is then refused).
  virtual ComPtr<IUnknown> Import(const ObjRef& ref) = 0;

 protected:
  ~RefCodec() = default;
};

struct Hello {
  uint32_t version = kProtocolVersion;
};
struct Request {
  uint64_t callId = 0;
  uint64_t objectId = 0;
  IID iid = IID_NULL;
  DISPID dispid = 0;
  WORD flags = 0;
  bool oneWay = false;
  std::vector<Variant> args;
};
struct Reply {
  uint64_t callId = 0;
  HRESULT hr = S_OK;
  Variant result;
  bool hasError = false;
  ErrorInfo error;
  SCODE scode = S_OK;  // the member's own code when hr is DISP_E_EXCEPTION
  uint32_t argErr = 0;
};
struct QueryInterface {
  uint64_t callId = 0;
  uint64_t objectId = 0;
  IID iid = IID_NULL;
};
struct Release {
  uint64_t objectId = 0;
  uint32_t count = 0;
};
struct Create {
  uint64_t callId = 0;
  CLSID clsid = GUID_NULL;
  IID iid = IID_NULL;
};
struct GetIDs {
  uint64_t callId = 0;
  uint64_t objectId = 0;
  std::string name;
};
struct Adopt {
  std::string peer;
};
using Message = std::variant<Hello, Request, Reply, QueryInterface, Release, Create, GetIDs, Adopt>;

// A whole frame, header included. False when an object cannot be exported or the frame would
// be over the limit.
[[nodiscard]] bool Encode(const Message& m, RefCodec* refs, std::string* frame);
// One frame body. False, with a short reason, for anything malformed.
[[nodiscard]] bool Decode(std::string_view body, RefCodec* refs, Message* out, std::string* why);

}  // namespace merrowtide::com::wire
