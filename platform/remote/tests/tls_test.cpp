// The gateway's TLS, message channel and relay over socket pairs, without the gateway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/support.h"
#include "platform/base/unique_fd.h"
#include "platform/remote/channel.h"
#include "platform/remote/relay.h"
#include "platform/remote/tls.h"

using namespace merrowtide::remote;
using merrowtide::base::UniqueFd;
using merrowtide::testing::Eventually;

namespace {

const std::string kSecret(32, 's');

void SocketPair(UniqueFd* a, UniqueFd* b) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a->reset(sv[0]);
  b->reset(sv[1]);
}

Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

struct Side {
  bool ok = false;
  TlsFailure failure = TlsFailure::kNone;
  std::string why;
  std::unique_ptr<TlsStream> stream;
  int keyAccepted = 0;  // a server's: how often it said so, and whether before its end
  bool acceptedBeforeTheEnd = false;
};

// Both halves of a handshake over a socket pair, each with its own secret.
void Handshake(const std::string& serverSecret, const std::string& clientSecret, Side* server,
               Side* client) {
  UniqueFd s, c;
  SocketPair(&s, &c);
  std::string why;
  auto serverContext = TlsContext::Create(TlsContext::Role::kServer, serverSecret, &why);
  auto clientContext = TlsContext::Create(TlsContext::Role::kClient, clientSecret, &why);
  ASSERT_TRUE(serverContext && clientContext) << why;
  server->stream = std::make_unique<TlsStream>(serverContext, std::move(s));
  client->stream = std::make_unique<TlsStream>(clientContext, std::move(c));
  std::thread t([&] {
    bool ended = false;
    server->ok = server->stream->Handshake(Soon(), &server->failure, &server->why, [&] {
      ++server->keyAccepted;
      server->acceptedBeforeTheEnd = !ended;
    });
    ended = true;
    // A refusing server sends its refusal and hangs up, as the gateway does.
    if (!server->ok) {
      (void)server->stream->SendHeld(Soon());
      (void)shutdown(server->stream->fd(), SHUT_RDWR);
    }
  });
  client->ok = client->stream->Handshake(Soon(), &client->failure, &client->why);
  t.join();
}

TEST(TlsTest, OnlyTheSameSecretLogsIn) {
  const std::string other = std::string(31, 's') + "t";
  const std::string longSecret(4096, '\xa5');
  struct Case {
    const char* what;
    std::string serverSecret, clientSecret;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the same secret", kSecret, kSecret, true},
      {"a secret longer than a TLS key", longSecret, longSecret, true},
      {"one byte differs", kSecret, other, false},
      {"a long secret and its first 32 bytes", longSecret, longSecret.substr(0, 32), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Side server, client;
    Handshake(c.serverSecret, c.clientSecret, &server, &client);
    EXPECT_EQ(server.ok, c.ok) << server.why;
    EXPECT_EQ(client.ok, c.ok) << client.why;
    // The server learns that the peer holds the secret before the handshake ends, and only then.
    EXPECT_EQ(server.keyAccepted, c.ok ? 1 : 0);
    EXPECT_EQ(server.acceptedBeforeTheEnd, c.ok);
    if (c.ok) {
      // And a message crosses both ways.
      std::string why;
      ASSERT_TRUE(client.stream->Write("ping", Soon(), &why)) << why;
      char buf[16];
      size_t got = 0;
      ASSERT_TRUE(server.stream->Read(buf, sizeof buf, &got, Soon(), &why)) << why;
      EXPECT_EQ(std::string(buf, got), "ping");
      continue;
    }
    EXPECT_EQ(server.failure, TlsFailure::kWrongSecret);
    EXPECT_EQ(server.why, "wrong secret");
    EXPECT_EQ(client.failure, TlsFailure::kWrongSecret);
    EXPECT_EQ(client.why, "the gateway refused the secret");
  }
}

TEST(TlsTest, SecretsShorterThan32BytesAreRefused) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}}) {
    SCOPED_TRACE(n);
    for (auto role : {TlsContext::Role::kClient, TlsContext::Role::kServer}) {
      std::string why;
      auto context = TlsContext::Create(role, std::string(n, 'k'), &why);
      EXPECT_EQ(context != nullptr, n >= 32);
      if (n < 32) {
        EXPECT_EQ(why, "the secret is shorter than 32 bytes");
      }
    }
  }
}

// A peer that announces a large frame and sends little of it costs what it sent; one that sends
// more than the budget allows is cut off, and the budget is whole again afterwards.
TEST(ChannelTest, BuffersGrowWithWhatArrivesWithinTheBudget) {
  Side server, client;
  Handshake(kSecret, kSecret, &server, &client);
  ASSERT_TRUE(server.ok && client.ok);
  MemoryBudget budget(1u << 20);
  std::string serverWhy;
  bool received = true;
  {
    gw::Channel ch(std::move(server.stream), merrowtide::com::wire::kMaxFrameBytes, &budget);
    std::thread reader([&] {
      gw::Message m;
      received = ch.Receive(&m, Soon(), &serverWhy);
      (void)shutdown(ch.stream().fd(), SHUT_RDWR);  // as the gateway hangs up
    });
    std::string why;
    const std::string header("\x01\x00\x00\x00", 4);  // 16 MiB announced
    const size_t sent = 300000;
    ASSERT_TRUE(client.stream->Write(header + std::string(sent, 'x'), Soon(), &why)) << why;
    EXPECT_TRUE(Eventually([&] { return budget.used() > 0; }));
    EXPECT_LT(budget.used(), 2 * sent);
    // Past the budget: the reader gives up rather than hold more.
    (void)client.stream->Write(std::string(2u << 20, 'y'), Soon(), &why);
    reader.join();
    EXPECT_FALSE(received);
    EXPECT_EQ(serverWhy, "no memory left for unfinished messages");
    EXPECT_LE(budget.used(), 1u << 20);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Sends out and reads until `want` bytes came in, on a non-blocking socket.
std::string Exchange(int fd, const std::string& out, size_t want) {
  std::string in;
  size_t sent = 0;
  char buf[65536];
  while (sent < out.size() || in.size() < want) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) break;
    if (sent < out.size()) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return in;
}

// Relays at both ends of a TLS connection, as between a client program and a class's server:
// megabytes cross both ways at once byte for byte, and when one program closes, the other still
// gets everything that was sent before.
TEST(RelayTest, CarriesLargeTransfersBothWaysAndDeliversWhatIsLeft) {
  Side server, client;
  Handshake(kSecret, kSecret, &server, &client);
  ASSERT_TRUE(server.ok && client.ok);
  UniqueFd serverRelayEnd, serverProgram, clientRelayEnd, clientProgram;
  SocketPair(&serverRelayEnd, &serverProgram);
  SocketPair(&clientRelayEnd, &clientProgram);
  std::string serverEnded, clientEnded;
  std::thread serverRelay([&] {
    serverEnded = Relay(*server.stream, serverRelayEnd.get(), std::chrono::seconds(10));
    // As the gateway does once its relay returns: the goodbye may not have fitted into a full
    // socket, and the closed connection is what tells the other side then.
    server.stream.reset();
  });
  std::thread clientRelay([&] {
    clientEnded = Relay(*client.stream, clientRelayEnd.get(), std::chrono::seconds(10));
    clientRelayEnd.reset();
  });

  const size_t kBytes = 4u << 20;
  std::string up(kBytes, '\0'), down(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) {
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 5);
  }
  ASSERT_EQ(fcntl(serverProgram.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(clientProgram.get(), F_SETFL, O_NONBLOCK), 0);
  std::string atServer;
  std::thread serverSide([&] {
    // Answers with its own megabytes and a last word, and closes as soon as they are sent.
    atServer = Exchange(serverProgram.get(), down + "bye", kBytes);
    serverProgram.reset();
  });
  std::string atClient = Exchange(clientProgram.get(), up, kBytes + 3);
  serverSide.join();
  serverRelay.join();
  clientRelay.join();
  EXPECT_EQ(serverEnded, "closed locally");
  EXPECT_EQ(clientEnded, "closed by the peer");
  EXPECT_TRUE(atServer == up) << atServer.size();
  EXPECT_TRUE(atClient == down + "bye") << atClient.size();
  // The client program then sees the end of the stream.
  char c;
  EXPECT_EQ(recv(clientProgram.get(), &c, 1, 0), 0);
}

}  // namespace
