// The gateway's MAC, messages and handshake, without the network.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/remote/hmac.h"
#include "platform/registry/registry.h"
#include "platform/remote/protocol.h"

using namespace merrowtide::remote;

namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r.push_back(d[c >> 4]);
    r.push_back(d[c & 15]);
  }
  return r;
}

TEST(HmacTest, MatchesTheRfc4231Vectors) {
  struct Case {
    const char* what;
    std::string key, data, mac;
  };
  const std::vector<Case> cases = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6: key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.mac);
  }
  EXPECT_TRUE(SameMac("abc", "abc"));
  EXPECT_FALSE(SameMac("abc", "abd"));
  EXPECT_FALSE(SameMac("abc", "ab"));
}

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
      {"challenge with a short nonce", bytes({0x93, 0x10, 0x01, 0xc4, 0x01, 0x00})},
      {"auth with nothing", bytes({0x91, 0x11})},
      {"activate with a bad clsid", bytes({0x92, 0x14, 0xc4, 0x03, 1, 2, 3})},
      {"result out of range", bytes({0x92, 0x15, 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"request with a map field", bytes({0x94, 0x17, 0x01, 0x01, 0x91, 0x80})},
  };
  for (const auto& [what, body] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(gw::Decode(body, &back, &why));
  }
}

// Runs both halves of the handshake over a socket pair.
void Handshake(const std::string& serverSecret, const std::string& clientSecret, bool* serverOk,
               bool* clientOk, std::string* serverWhy, std::string* clientWhy) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::thread server([&] {
    gw::Channel ch(sv[0]);
    *serverOk = gw::ServerHandshake(ch, serverSecret, deadline, serverWhy);
    shutdown(sv[0], SHUT_RDWR);
  });
  gw::Channel ch(sv[1]);
  *clientOk = gw::ClientHandshake(ch, clientSecret, deadline, clientWhy);
  server.join();
  close(sv[0]);
  close(sv[1]);
}

TEST(GatewayProtocolTest, OnlyTheSameSecretPassesAndItNeverTravels) {
  bool s, c;
  std::string sw, cw;
  Handshake("shared secret", "shared secret", &s, &c, &sw, &cw);
  EXPECT_TRUE(s) << sw;
  EXPECT_TRUE(c) << cw;

  Handshake("shared secret", "guessed secret", &s, &c, &sw, &cw);
  EXPECT_FALSE(s);
  EXPECT_FALSE(c);
  EXPECT_EQ(sw, "wrong secret");
  for (const std::string& reason : {sw, cw}) {  // neither reason quotes a secret
    EXPECT_EQ(reason.find("shared"), std::string::npos);
    EXPECT_EQ(reason.find("guessed"), std::string::npos);
  }

  // What crosses the wire: capture the client's side of a real exchange.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string wire;
  std::thread server([&] {
    gw::Channel ch(sv[0]);
    std::string why;
    gw::Message challenge;
    challenge.type = gw::kChallenge;
    challenge.version = gw::kVersion;
    challenge.nonce = std::string(gw::kNonceBytes, 'n');
    ASSERT_TRUE(ch.Send(challenge, deadline, &why));
    char buf[4096];
    ssize_t n = recv(sv[0], buf, sizeof buf, 0);
    if (n > 0) wire.assign(buf, static_cast<size_t>(n));
    shutdown(sv[0], SHUT_RDWR);
  });
  gw::Channel ch(sv[1]);
  std::string why;
  EXPECT_FALSE(gw::ClientHandshake(ch, "plain-text-secret", deadline, &why));
  server.join();
  close(sv[0]);
  close(sv[1]);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.find("plain-text-secret"), std::string::npos);
}

}  // namespace
