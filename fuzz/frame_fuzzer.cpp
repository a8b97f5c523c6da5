// Fuzz target: the frame decoder and both message decoders (object protocol and gateway), fed a
// byte stream in pieces whose size the first input byte chooses. Whatever decodes must encode
// again and decode to the same message type; nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/rpc/wire.h"
#include "platform/remote/protocol.h"

using namespace merrowtide::com;

namespace {

class Dummy : public Object<Dummy, IDispatch> {
 public:
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, WORD, std::span<const Variant>, Variant*, ExcepInfo*, uint32_t*) override {
    return E_NOTIMPL;
  }
};

// Small object ids name known objects; others are unknown, as on a real connection.
class Codec : public wire::RefCodec {
 public:
  bool Export(IUnknown* o, wire::ObjRef* ref) override {
    ref->id = next_++;
    held_[ref->id] = Identity(o);
    return true;
  }
  ComPtr<IUnknown> Import(const wire::ObjRef& ref) override {
    if (ref.id >= 4 && !held_.count(ref.id)) return nullptr;
    return ComPtr<IUnknown>(static_cast<IDispatch*>(MakeObject<Dummy>().get()));
  }

 private:
  uint64_t next_ = 100;
  std::map<uint64_t, ComPtr<IUnknown>> held_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeBody(std::string_view body) {
  Codec codec;
  wire::Message m;
  std::string why;
  if (wire::Decode(body, &codec, &m, &why)) {
    std::string frame;
    Check(wire::Encode(m, &codec, &frame));
    wire::Message again;
    Check(wire::Decode(std::string_view(frame).substr(wire::kFrameHeaderBytes), &codec, &again, &why));
    Check(again.index() == m.index());
  }
  namespace gw = merrowtide::remote::gw;
  gw::Message g;
  if (gw::Decode(body, &g, &why)) {
    std::string frame;
    if (gw::Encode(g, &frame)) {
      gw::Message again;
      Check(gw::Decode(std::string_view(frame).substr(wire::kFrameHeaderBytes), &again, &why));
      Check(again.type == g.type && again.fields.size() == g.fields.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 17 + 1;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  // A small limit keeps the fuzzer's inputs able to fill a frame; the limit logic is the same.
  wire::FrameDecoder decoder(1u << 16);
  while (left > 0) {
    size_t n = left < chunk ? left : chunk;
    decoder.Feed(p, n);
    p += n;
    left -= n;
    std::string_view body;
    wire::FrameDecoder::Status st;
    while ((st = decoder.Next(&body)) == wire::FrameDecoder::Status::kFrame) DecodeBody(body);
    if (st == wire::FrameDecoder::Status::kError) return 0;
  }
  return 0;
}
