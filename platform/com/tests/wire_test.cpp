// The frame decoder and the message codec, fed whole, in pieces and with hostile input.
#include <gtest/gtest.h>

#include <map>

#include "platform/com/rpc/wire.h"
#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;
using namespace merrowtide::com::wire;

namespace {

// Hands out ids for exported objects and gives them back on import.
class TableCodec : public RefCodec {
 public:
  bool Export(IUnknown* o, ObjRef* ref) override {
    ref->id = next_++;
    objects_[ref->id] = Identity(o);
    return true;
  }
  ComPtr<IUnknown> Import(const ObjRef& ref) override {
    auto it = objects_.find(ref.id);
    return it == objects_.end() ? nullptr : it->second;
  }

 private:
  uint64_t next_ = 1;
  std::map<uint64_t, ComPtr<IUnknown>> objects_;
};

std::string BodyOf(const std::string& frame) { return frame.substr(kFrameHeaderBytes); }

TEST(WireTest, EveryMessageAndValueSurvivesTheRoundTrip) {
  TableCodec codec;
  auto obj = MakeObject<test::TestObject>();
  SafeArray arr;
  arr.elementType = VT_DISPATCH;
  arr.lowerBound = 1;
  arr.elements = {Variant(static_cast<IDispatch*>(obj.get())), Variant::Object(VT_DISPATCH, nullptr)};
  Request req;
  req.callId = 7;
  req.objectId = 9;
  req.iid = ITestObject::kIID;
  req.dispid = 0x60020004;
  req.flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  req.args = {Variant(), Variant::Null(), Variant::Integer(VT_I1, -5), Variant::Integer(VT_UI2, 65535),
              Variant(int32_t{-2147483647 - 1}), Variant::Integer(VT_I8, -(int64_t{1} << 62)),
              Variant::UInt64(~uint64_t{0}), Variant(0.1), Variant(DATE{-1.25}),
              Variant(std::string("a\0b\xff", 4)), Variant(true),
              Variant(static_cast<VARIANT_BOOL>(1)), Variant::Error(E_FAIL), Variant(arr)};
  std::string frame;
  ASSERT_TRUE(Encode(req, &codec, &frame));
  Message m;
  std::string why;
  ASSERT_TRUE(Decode(BodyOf(frame), &codec, &m, &why)) << why;
  auto* got = std::get_if<Request>(&m);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->callId, 7u);
  EXPECT_EQ(got->objectId, 9u);
  EXPECT_EQ(got->iid, ITestObject::kIID);
  EXPECT_EQ(got->dispid, 0x60020004);
  EXPECT_EQ(got->flags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  ASSERT_EQ(got->args.size(), req.args.size());
  for (size_t i = 0; i < req.args.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->args[i], req.args[i]);
  }

  Reply rep;
  rep.callId = 3;
  rep.hr = DISP_E_EXCEPTION;
  rep.hasError = true;
  rep.error = ErrorInfo{"Database not open.", "Ruddock.ListServerConfig.1", ITestObject::kIID};
  rep.scode = static_cast<SCODE>(0x80040200u);
  rep.argErr = 2;
  ASSERT_TRUE(Encode(rep, &codec, &frame));
  ASSERT_TRUE(Decode(BodyOf(frame), &codec, &m, &why)) << why;
  auto* r = std::get_if<Reply>(&m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r->error.description, "Database not open.");
  EXPECT_EQ(r->error.source, "Ruddock.ListServerConfig.1");
  EXPECT_EQ(r->error.iid, ITestObject::kIID);
  EXPECT_EQ(r->scode, static_cast<SCODE>(0x80040200u));
  EXPECT_EQ(r->argErr, 2u);

  const std::vector<Message> others = {Hello{}, QueryInterface{1, 2, IDispatch::kIID},
                                       Release{4, 3}, Create{5, CLSID_TestServer, IUnknown::kIID},
                                       GetIDs{6, 7, "MakeChild"}};
  for (const Message& o : others) {
    SCOPED_TRACE(o.index());
    ASSERT_TRUE(Encode(o, &codec, &frame));
    ASSERT_TRUE(Decode(BodyOf(frame), &codec, &m, &why)) << why;
    EXPECT_EQ(m.index(), o.index());
  }
}

// A msgpack body written by hand, byte by byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WireTest, MalformedBodiesAreRefused) {
  TableCodec codec;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not an array", Bytes({0x01})},
      {"empty array", Bytes({0x90})},
      {"unknown type", Bytes({0x91, 0x63})},
      {"hello without version", Bytes({0x91, 0x01})},
      {"truncated array", Bytes({0x93, 0x01})},
      {"trailing bytes", Bytes({0x92, 0x01, 0x01, 0x00})},
      {"array claiming 4 billion elements", Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"map", Bytes({0x81, 0x01, 0x01})},
      {"release of zero references", Bytes({0x93, 0x05, 0x01, 0x00})},
      {"request with a short iid",
       Bytes({0x98, 0x02, 0x01, 0x01, 0xc4, 0x02, 0x00, 0x00, 0x01, 0x01, 0xc2, 0x90})},
      // reply whose result is an I2 holding 70000
      {"integer out of range for its type",
       Bytes({0x96, 0x03, 0x01, 0x00, 0x92, 0x02, 0xce, 0x00, 0x01, 0x11, 0x70, 0xc0, 0x00})},
      // reply whose result names object 5, which was never exported
      {"unknown object", Bytes({0x96, 0x03, 0x01, 0x00, 0x93, 0x0d, 0x05, 0xc2, 0xc0, 0x00})},
      // reply whose result is an array of I4 holding a string
      {"array element of the wrong type",
       Bytes({0x96, 0x03, 0x01, 0x00, 0x93, 0xcd, 0x20, 0x03, 0x01, 0x91, 0x92, 0x08, 0xc4, 0x00,
              0xc0, 0x00})},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    Message m;
    std::string why;
    EXPECT_FALSE(Decode(body, &codec, &m, &why));
    EXPECT_FALSE(why.empty());
  }
  // Deep nesting is refused by the depth limit rather than by running out of stack.
  // (A well-formed reply whose result is an array of an array of ... 200 deep.)
  auto nested = [](int levels) {
    std::string deep = Bytes({0x96, 0x03, 0x01, 0x00});
    for (int i = 0; i < levels; ++i) deep += Bytes({0x93, 0xcd, 0x20, 0x0c, 0x01, 0x91});
    return deep + Bytes({0x91, 0x00, 0xc0, 0x00});
  };
  Message m;
  std::string why;
  EXPECT_TRUE(Decode(nested(3), &codec, &m, &why)) << why;
  EXPECT_FALSE(Decode(nested(200), &codec, &m, &why));
}

TEST(FrameTest, FramesComeOutWholeHoweverTheBytesArrive) {
  TableCodec codec;
  std::string stream, frame;
  for (int i = 0; i < 5; ++i) {
    GetIDs g{static_cast<uint64_t>(i), 1, std::string(static_cast<size_t>(i) * 1000, 'x')};
    ASSERT_TRUE(Encode(g, &codec, &frame));
    stream += frame;
  }
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder d;
    int seen = 0;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      d.Feed(stream.data() + off, std::min(chunk, stream.size() - off));
      std::string_view body;
      while (d.Next(&body) == FrameDecoder::Status::kFrame) {
        Message m;
        std::string why;
        ASSERT_TRUE(Decode(body, &codec, &m, &why)) << why;
        EXPECT_EQ(std::get<GetIDs>(m).callId, static_cast<uint64_t>(seen));
        ++seen;
      }
    }
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(d.InFrame());
  }
}

TEST(FrameTest, LengthsOverTheLimitOrZeroAreErrors) {
  for (auto header : {Bytes({0x40, 0, 0, 0}), Bytes({0x01, 0x00, 0x00, 0x01}), Bytes({0, 0, 0, 0})}) {
    FrameDecoder d;
    d.Feed(header.data(), header.size());
    std::string_view body;
    EXPECT_EQ(d.Next(&body), FrameDecoder::Status::kError);
    EXPECT_NE(std::string(d.error()), "");
  }
  FrameDecoder d;
  std::string partial = Bytes({0, 0, 0, 10, 1, 2});
  d.Feed(partial.data(), partial.size());
  std::string_view body;
  EXPECT_EQ(d.Next(&body), FrameDecoder::Status::kNeedMore);
  EXPECT_TRUE(d.InFrame());
}

}  // namespace
