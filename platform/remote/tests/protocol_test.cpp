// The gateway's messages, without the network.
#include <gtest/gtest.h>

#include "platform/com/dispatch.h"
#include "platform/com/rpc/wire.h"
#include "platform/registry/registry.h"
#include "platform/remote/protocol.h"

using namespace merrowtide::remote;

namespace {

TEST(GatewayProtocolTest, MessagesRoundTripAndMalformedOnesAreRefused) {
  gw::Message m;
  m.type = gw::kRegReply;
  m.callId = 12;
  m.rc = ERROR_FILE_NOT_FOUND;
  m.fields = {gw::Field::Bytes(std::string("a\0b", 3)), gw::Field::Number(4), gw::Field::Bool(true)};
  std::string frame;
  ASSERT_TRUE(gw::Encode(m, &frame));
  gw::Message back;
  std::string why;
  ASSERT_TRUE(gw::Decode(std::string_view(frame).substr(4), &back, &why)) << why;
  EXPECT_EQ(back.callId, 12u);
  EXPECT_EQ(back.rc, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(back.fields.size(), 3u);
  EXPECT_EQ(back.fields[0].bytes, std::string("a\0b", 3));
  EXPECT_EQ(back.fields[1].number, 4u);
  EXPECT_TRUE(back.fields[2].flag);

  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"unknown type", bytes({0x91, 0x63})},
      {"a login message of the first version", bytes({0x93, 0x10, 0x01, 0xc4, 0x01, 0x00})},
      {"activate with a bad clsid", bytes({0x92, 0x14, 0xc4, 0x03, 1, 2, 3})},
      {"result out of range", bytes({0x92, 0x15, 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"request with a map field", bytes({0x94, 0x17, 0x01, 0x01, 0x91, 0x80})},
  };
  for (const auto& [what, body] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(gw::Decode(body, &back, &why));
  }
}

// Both protocols decode with the one shared reader, each with its own bound on array sizes: a
// gateway message carries at most 64 registry fields, an object call far more arguments.
TEST(GatewayProtocolTest, EachProtocolKeepsItsOwnDecodeLimits) {
  auto regReply = [](size_t fields) {
    gw::Message m;
    m.type = gw::kRegReply;
    m.callId = 1;
    m.fields.assign(fields, gw::Field::Number(7));
    std::string frame;
    EXPECT_TRUE(gw::Encode(m, &frame));
    return frame.substr(merrowtide::com::wire::kFrameHeaderBytes);
  };
  gw::Message m;
  std::string why;
  EXPECT_TRUE(gw::Decode(regReply(64), &m, &why)) << why;
  EXPECT_EQ(m.fields.size(), 64u);
  EXPECT_FALSE(gw::Decode(regReply(65), &m, &why));
  EXPECT_NE(why.find("undecodable"), std::string::npos) << why;

  namespace wire = merrowtide::com::wire;
  for (size_t args : {size_t{65}, size_t{5000}}) {
    SCOPED_TRACE(args);
    wire::Request r{1, 2, IDispatch::kIID, 3, DISPATCH_METHOD, false, {}};
    r.args.assign(args, merrowtide::com::Variant(int32_t{9}));
    std::string frame;
    ASSERT_TRUE(wire::Encode(r, nullptr, &frame));
    wire::Message back;
    ASSERT_TRUE(wire::Decode(std::string_view(frame).substr(wire::kFrameHeaderBytes), nullptr,
                             &back, &why))
        << why;
    EXPECT_EQ(std::get<wire::Request>(back).args.size(), args);
  }
}

}  // namespace
