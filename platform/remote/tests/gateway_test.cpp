// The gateway with real processes on 127.0.0.1: the gateway daemon, the test object server, the
// test client and the script host; this process is a client too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "testing/child_process.h"
#include "testing/crowd.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/com/rpc/wire.h"
#include "platform/com/tests/test_helpers.h"
#include "platform/com/tests/test_object.h"
#include "platform/registry/reg_key.h"
#include "platform/remote/channel.h"
#include "platform/remote/client.h"
#include "platform/remote/gateway.h"
#include "platform/remote/protocol.h"
#include "platform/remote/settings.h"
#include "platform/service/service_manager.h"

using namespace merrowtide::com;
using namespace merrowtide::remote;
using merrowtide::base::UniqueFd;
using merrowtide::com::test::EventsOf;
using merrowtide::com::test::RecordingSink;
using merrowtide::registry::Key;
using merrowtide::testing::BinaryPath;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::Eventually;
using merrowtide::testing::TempRoot;

namespace {

const std::string kServer = "platform/com/tests/mt_com_test_server";
const std::string kClient = "platform/remote/tests/mt_remote_test_client";
const std::string kGateway = "platform/remote/merrowtide-gateway";
const std::string kScript = "platform/remote/merrowtide-script";
const std::string kSecret = "7c1e5a0b9d2f4e6a8b3c5d7e9f1a2b4c";

void SetString(const char* keyPath, const std::string& name, const std::string& value,
               DWORD type = REG_SZ) {
  Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_WRITE), ERROR_SUCCESS);
  ASSERT_EQ(merrowtide::registry::SetValue(key.get(), name, type, value + std::string(1, '\0')),
            ERROR_SUCCESS);
}

void WriteSecret(const std::string& path, const std::string& secret, mode_t mode) {
  merrowtide::testing::WriteFile(path, secret + "\n");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClient();
    secretFile_ = root_.path() + "/gateway.secret";
    WriteSecret(secretFile_, kSecret, 0600);
    SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", secretFile_);
    SetString(MERROWTIDE_GATEWAY_KEY, "Listen", "127.0.0.1:0");
  }
  void StartGateway(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinaryPath(kGateway)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(gateway_.Start(argv, {}, /*mergeStderr=*/true));
    std::string line = gateway_.WaitLine("listening on ");
    ASSERT_FALSE(line.empty());
    address_ = line.substr(std::string("listening on ").size());
    // A configured name for the same gateway.
    SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "mailhost", address_);
  }
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinaryPath(kServer)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(argv));
    ASSERT_EQ(server_.WaitLine("READY"), "READY");
  }
  HRESULT ConnectRemote(const std::string& computer, ComPtr<ITestObject>* out) {
    ServerInfo server{computer};
    MultiQI qi{&ITestObject::kIID};
    HRESULT hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_REMOTE_SERVER, &server,
                                    std::span(&qi, 1));
    if (SUCCEEDED(hr)) *out = ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(qi.itf));
    return hr;
  }

  TempRoot root_;
  std::string secretFile_;
  std::string address_;
  ChildProcess gateway_;
  ChildProcess server_;
};

TEST_F(GatewayTest, ObjectsOnANamedComputerAnswerByInterfaceByNameAndWithEvents) {
  StartGateway();
  StartServer();
  for (const std::string& computer : {std::string("mailhost"), std::string("\\\\MAILHOST"), address_}) {
    SCOPED_TRACE(computer);
    ComPtr<ITestObject> obj;
    ASSERT_EQ(ConnectRemote(computer, &obj), S_OK);
    ASSERT_EQ(obj->put_Name("over the gateway"), S_OK);
    std::string name;
    ASSERT_EQ(obj->get_Name(&name), S_OK);
    EXPECT_EQ(name, "over the gateway");
    ComPtr<ITestObject> child;
    ASSERT_EQ(obj->MakeChild("remote kid", child.put()), S_OK);
    ASSERT_EQ(child->get_Name(&name), S_OK);
    EXPECT_EQ(name, "remote kid");

    ComPtr<IDispatch> disp;
    ASSERT_EQ(obj.As(&disp), S_OK);
    DISPID id;
    ASSERT_EQ(disp->GetIDsOfNames("name", &id), S_OK);
    Variant v;
    ASSERT_EQ(disp->Invoke(id, DISPATCH_PROPERTYGET, {}, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v, Variant("over the gateway"));

    auto sink = MakeObject<RecordingSink>();
    ComPtr<IConnectionPoint> cp = EventsOf(obj);
    uint32_t cookie;
    ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
    ASSERT_EQ(obj->Increment(), S_OK);
    int32_t count;
    ASSERT_EQ(obj->get_Count(&count), S_OK);
    EXPECT_TRUE(sink->WaitFor([&](int n, int, int32_t last) { return n == 1 && last == count; }));
    ASSERT_EQ(cp->Unadvise(cookie), S_OK);
  }
  // A computer that is neither configured nor host:port.
  ComPtr<ITestObject> obj;
  EXPECT_EQ(ConnectRemote("nowhere", &obj), HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
}

// The client's connection reads TLS records itself: a reply spread over many records, some of
// them already taken from the socket into the library, must still be read whole, and calls that
// several threads make on one connection at once must not mix their records.
TEST_F(GatewayTest, CallsOfEverySizeFromSeveralThreadsCrossIntact) {
  StartGateway();
  StartServer();
  ComPtr<ITestObject> obj;
  ASSERT_EQ(ConnectRemote(address_, &obj), S_OK);
  const size_t sizes[] = {1, 700, 16 * 1024 + 3, 200 * 1024, 3u << 20};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (size_t size : sizes) {
          std::string text(size, '\0');
          for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + t + round) % 26);
          Variant back;
          if (obj->Echo(Variant(text), &back) != S_OK || back != Variant(text)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(GatewayTest, AKilledRemoteClientLeavesNothingBehind) {
  StartGateway();
  StartServer();
  ComPtr<ITestObject> obj;
  ASSERT_EQ(CreateInstance(CLSID_TestServer, CLSCTX_LOCAL_SERVER, &obj), S_OK);
  auto sinks = [&] {
    int32_t n = -1;
    EXPECT_EQ(obj->get_SinkCount(&n), S_OK);
    return n;
  };
  auto refs = [&] {
    int32_t n = -1;
    EXPECT_EQ(obj->get_RemoteReferences(&n), S_OK);
    return n;
  };
  const int32_t baseline = refs();
  ChildProcess client;
  ASSERT_TRUE(client.Start({BinaryPath(kClient), "--computer", "mailhost"}));
  ASSERT_EQ(client.WaitLine("READY"), "READY");
  EXPECT_EQ(sinks(), 1);
  EXPECT_GT(refs(), baseline);
  client.Signal(SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return sinks() == 0; }));
  EXPECT_TRUE(Eventually([&] { return refs() == baseline; }));
}

TEST_F(GatewayTest, AStoppingServerTellsRemoteClients) {
  StartGateway();
  StartServer();
  ChildProcess client;
  ASSERT_TRUE(client.Start({BinaryPath(kClient), "--computer", address_, "--until-shutdown"}));
  ASSERT_EQ(client.WaitLine("READY"), "READY");
  server_.Signal(SIGTERM);
  EXPECT_EQ(client.WaitLine("SHUTDOWN"), "SHUTDOWN");
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_EQ(server_.WaitLine("STOPPED"), "STOPPED released=1");
  EXPECT_EQ(server_.Wait(), 0);
}

TEST_F(GatewayTest, AWrongSecretIsRefusedAndLoggedWithoutTheSecret) {
  StartGateway();
  StartServer();
  // This process now presents another secret, as long as a good one.
  const std::string wrong = "not-the-shared-secret-but-as-long";
  std::string wrongFile = root_.path() + "/wrong.secret";
  WriteSecret(wrongFile, wrong, 0600);
  SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", wrongFile);

  ComPtr<ITestObject> obj;
  EXPECT_EQ(ConnectRemote("mailhost", &obj), E_ACCESSDENIED);
  Key remote;
  EXPECT_EQ(remote.Connect("mailhost", HKEY_LOCAL_MACHINE), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ConnectRemote("mailhost", &obj), E_ACCESSDENIED);

  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  EXPECT_NE(log.find("refused 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong secret"), std::string::npos) << log;
  // Each failure makes the next login from the address wait longer.
  EXPECT_NE(log.find("after 1 failed login from its address"), std::string::npos) << log;
  EXPECT_NE(log.find("after 2 failed logins from its address"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
}

// Both ends refuse a secret that could be guessed: the gateway does not start, and a client
// does not even connect.
TEST_F(GatewayTest, SecretsShorterThan32BytesAreRefusedByBothEnds) {
  for (size_t n : {size_t{1}, size_t{31}}) {
    SCOPED_TRACE(n);
    WriteSecret(secretFile_, kSecret.substr(0, n), 0600);
    ChildProcess gateway;
    ASSERT_TRUE(gateway.Start({BinaryPath(kGateway)}, {}, true));
    std::string out = gateway.ReadAll();
    EXPECT_EQ(gateway.Wait(), 1);
    EXPECT_NE(out.find("cannot start"), std::string::npos) << out;
    EXPECT_NE(out.find("it must have at least 32"), std::string::npos) << out;
    if (n == 31) {
      EXPECT_EQ(out.find(kSecret.substr(0, n)), std::string::npos);
    }
  }
  WriteSecret(secretFile_, kSecret, 0600);
  StartGateway();
  StartServer();
  std::string shortFile = root_.path() + "/short.secret";
  WriteSecret(shortFile, kSecret.substr(0, 31), 0600);
  SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", shortFile);
  ComPtr<ITestObject> obj;
  EXPECT_EQ(ConnectRemote("mailhost", &obj), E_ACCESSDENIED);
  Key remote;
  EXPECT_EQ(remote.Connect("mailhost", HKEY_LOCAL_MACHINE), ERROR_ACCESS_DENIED);
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;  // it never saw them
}

TEST_F(GatewayTest, TheRegistryOfANamedComputer) {
  StartGateway();
  Key machine;
  ASSERT_EQ(machine.Connect("\\\\mailhost", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  const std::string text = std::string("mail.example\0", 13);
  {
    Key key;
    ASSERT_EQ(key.Create(machine.get(), "Software\\Korvane\\Merrowtide", KEY_WRITE), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key.get(), "SMTPServer", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.data()),
                            static_cast<DWORD>(text.size())),
              ERROR_SUCCESS);
    DWORD wait = 60000;
    ASSERT_EQ(RegSetValueEx(key.get(), "ControlWait", 0, REG_DWORD, reinterpret_cast<BYTE*>(&wait), 4),
              ERROR_SUCCESS);
  }

  // The values are in this computer's own file (the gateway serves the local hive).
  char buf[64];
  DWORD size = sizeof buf, type = 0;
  {
    Key key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueEx(key.get(), "SMTPServer", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                              &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(buf, size), text);
  }

  // And read back through the gateway, with the Windows error codes.
  {
    Key key;
    ASSERT_EQ(key.Open(machine.get(), "software\\korvane\\merrowtide", KEY_READ), ERROR_SUCCESS);
    DWORD got = 0;
    size = sizeof got;
    ASSERT_EQ(RegQueryValueEx(key.get(), "controlwait", nullptr, &type,
                              reinterpret_cast<BYTE*>(&got), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(got, 60000u);
    size = 4;
    EXPECT_EQ(RegQueryValueEx(key.get(), "SMTPServer", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                              &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(RegQueryValueEx(key.get(), "Missing", nullptr, &type, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    char name[64];
    DWORD nameSize = sizeof name;
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 2u);
    ASSERT_EQ(RegEnumValue(key.get(), 0, name, &nameSize, nullptr, &type, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "SMTPServer");
  }
  {
    Key key;
    ASSERT_EQ(key.Open(machine.get(), "Software\\Korvane\\Merrowtide", KEY_WRITE), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key.get(), "SMTPServer"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key.get(), "SMTPServer"), ERROR_FILE_NOT_FOUND);
  }
  Key bad;
  EXPECT_EQ(bad.Open(machine.get(), "Software\\Bad\x01Name", KEY_READ), ERROR_INVALID_PARAMETER);

  // Only HKEY_LOCAL_MACHINE is served; unknown computers are not reachable.
  Key other;
  EXPECT_EQ(other.Connect("mailhost", HKEY_CURRENT_USER), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(other.Connect("nowhere", HKEY_LOCAL_MACHINE), ERROR_BAD_NETPATH);
}

// ---- Hostile peers ---------------------------------------------------------------------------

UniqueFd ConnectTo(const std::string& address) {
  size_t colon = address.rfind(':');
  UniqueFd fd = merrowtide::testing::ConnectToLoopback(
      static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  timeval tv{10, 0};
  if (fd) setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool ClosedByPeer(const UniqueFd& fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A logged-in registry session, straight on the gateway protocol.
std::unique_ptr<gw::Channel> OpenRegistrySession(const std::string& computer) {
  std::unique_ptr<gw::Channel> ch;
  EXPECT_EQ(ConnectGateway(computer, &ch), S_OK);
  if (!ch) return ch;
  gw::Message req, rep;
  req.type = gw::kRegistryOpen;
  std::string why;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(ch->Send(req, deadline, &why) && ch->Receive(&rep, deadline, &why)) << why;
  EXPECT_EQ(rep.hr, S_OK);
  ch->set_max_frame(wire::kMaxFrameBytes);
  return ch;
}

TEST_F(GatewayTest, HostilePeersAreCutOffAndTheGatewayGoesOn) {
  StartGateway({"--handshake-timeout-ms", "300"});
  StartServer();
  const std::vector<std::pair<const char*, std::string>> peers = {
      {"never speaks", ""},
      {"1 GiB length prefix", std::string("\x40\x00\x00\x00", 4)},
      {"a frame without TLS", std::string("\x00\x00\x00\x02\x91\x16", 6)},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
      {"encrypted data before any handshake", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'e')},
      {"a client hello cut short", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
  };
  for (const auto& [what, bytes] : peers) {
    SCOPED_TRACE(what);
    UniqueFd fd = ConnectTo(address_);
    ASSERT_TRUE(fd);
    if (!bytes.empty()) {
      ASSERT_EQ(send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    EXPECT_TRUE(ClosedByPeer(fd));
  }

  // An authenticated peer asking for a class that does not run gets an answer, not silence.
  std::unique_ptr<gw::Channel> ch;
  ASSERT_EQ(ConnectGateway(address_, &ch), S_OK);
  gw::Message req, rep;
  req.type = gw::kActivate;
  req.clsid = CLSID_TestInproc;
  std::string why;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(ch->Send(req, deadline, &why));
  ASSERT_TRUE(ch->Receive(&rep, deadline, &why)) << why;
  EXPECT_EQ(rep.type, gw::kResult);
  EXPECT_EQ(rep.hr, CO_E_SERVER_EXEC_FAILURE);

  // Bad registry calls get error replies until there are too many.
  std::unique_ptr<gw::Channel> reg = OpenRegistrySession(address_);
  ASSERT_TRUE(reg);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    gw::Message call;
    call.type = gw::kRegRequest;
    call.callId = static_cast<uint64_t>(i + 1);
    call.op = i % 2 ? 99u : uint32_t{gw::kQueryValue};  // unknown operation, or arguments missing
    if (!reg->Send(call, deadline, &why) || !reg->Receive(&rep, deadline, &why)) break;
    EXPECT_EQ(rep.rc, ERROR_INVALID_PARAMETER);
    ++answered;
  }
  EXPECT_EQ(answered, 9);
  reg.reset();

  // Everyone else is still served.
  ComPtr<ITestObject> obj;
  ASSERT_EQ(ConnectRemote("mailhost", &obj), S_OK);
  std::string name;
  EXPECT_EQ(obj->get_Name(&name), S_OK);
}

// A TCP relay between clients and the gateway that shows what someone on the wire sees and can
// do: it records the bytes each way, and may change one byte of one encrypted TLS record (the
// first body byte of the first record of type 23 that goes `direction` once the client has sent
// `afterClientRecords` such records).
class WireTap {
 public:
  enum Direction { kToGateway = 0, kToClient = 1 };
  struct Flip {
    Direction direction;
    int afterClientRecords;
  };

  WireTap(uint16_t gatewayPort, std::optional<Flip> flip) : target_(gatewayPort), flip_(flip) {
    listen_ = merrowtide::testing::ListenOnLoopback(16, &port_);
    if (listen_ && merrowtide::base::MakePipe(&stopRead_, &stopWrite_))
      acceptor_ = std::thread([this] { Accept(); });
  }
  ~WireTap() {
    (void)!write(stopWrite_.get(), "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : connections_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Recorded(Direction d) {
    std::lock_guard<std::mutex> l(mutex_);
    return recorded_[d];
  }
  bool Flipped() {
    std::lock_guard<std::mutex> l(mutex_);
    return flipped_;
  }

 private:
  struct Records {
    unsigned char header[5];
    size_t headerFill = 0, bodyLeft = 0;
    bool flipNext = false;
  };

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || p[1].revents) return;
      UniqueFd client(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      UniqueFd gateway = merrowtide::testing::ConnectToLoopback(target_);
      if (!client || !gateway) continue;
      connections_.emplace_back([this, c = std::move(client), g = std::move(gateway)]() mutable {
        Forward(std::move(c), std::move(g));
      });
    }
  }

  void Forward(UniqueFd client, UniqueFd gateway) {
    Records records[2];
    int clientRecords = 0;
    const int from[2] = {client.get(), gateway.get()}, to[2] = {gateway.get(), client.get()};
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (poll(p, 3, -1) <= 0 || p[2].revents) return;
      for (int d : {kToGateway, kToClient}) {
        if (!p[d].revents) continue;
        ssize_t n = recv(from[d], buf, sizeof buf, 0);
        if (n <= 0) return;
        Inspect(static_cast<Direction>(d), &records[d], buf, static_cast<size_t>(n), &clientRecords);
        if (send(to[d], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  void Inspect(Direction d, Records* r, char* data, size_t n, int* clientRecords) {
    std::lock_guard<std::mutex> l(mutex_);
    recorded_[d].append(data, n);
    for (size_t i = 0; i < n; ++i) {
      if (r->bodyLeft == 0) {
        r->header[r->headerFill++] = static_cast<unsigned char>(data[i]);
        if (r->headerFill < 5) continue;
        r->headerFill = 0;
        r->bodyLeft = size_t{r->header[3]} << 8 | r->header[4];
        if (r->header[0] != 23) continue;
        if (d == kToGateway) ++*clientRecords;
        if (flip_ && !flipped_ && flip_->direction == d &&
            (d == kToGateway ? *clientRecords == flip_->afterClientRecords + 1
                             : *clientRecords >= flip_->afterClientRecords))
          r->flipNext = true;
        continue;
      }
      if (r->flipNext) {
        data[i] = static_cast<char>(data[i] ^ 0x20);
        r->flipNext = false;
        flipped_ = true;
      }
      --r->bodyLeft;
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  std::optional<Flip> flip_;
  UniqueFd listen_, stopRead_, stopWrite_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, only the destructor joins
  std::mutex mutex_;
  std::string recorded_[2];
  bool flipped_ = false;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// What crosses the wire after the login: object calls and registry values are unreadable there.
TEST_F(GatewayTest, TrafficAfterTheLoginIsUnreadableOnTheWire) {
  StartGateway();
  StartServer();
  WireTap tap(PortOf(address_), std::nullopt);
  SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "tapped", tap.address());
  const std::string payload = "confidential-payload-7f3a91";
  {
    ComPtr<ITestObject> obj;
    ASSERT_EQ(ConnectRemote("tapped", &obj), S_OK);
    ASSERT_EQ(obj->put_Name(payload + " as a name"), S_OK);
    std::string name;
    ASSERT_EQ(obj->get_Name(&name), S_OK);
    EXPECT_EQ(name, payload + " as a name");
  }
  {
    Key machine, key;
    ASSERT_EQ(machine.Connect("tapped", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(key.Create(machine.get(), "Software\\Tapped", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    const std::string value = payload + " as a value";
    ASSERT_EQ(RegSetValueEx(key.get(), "Secretive", 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(value.data()),
                            static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
    char buf[64];
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegQueryValueEx(key.get(), "Secretive", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                              &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf, size), value);
  }
  for (auto d : {WireTap::kToGateway, WireTap::kToClient}) {
    SCOPED_TRACE(d == WireTap::kToGateway ? "to the gateway" : "to the client");
    std::string wire = tap.Recorded(d);
    EXPECT_GT(wire.size(), payload.size());
    for (const std::string& plain : {payload, std::string("Software"), std::string("Secretive")})
      EXPECT_EQ(wire.find(plain), std::string::npos) << plain;
  }
}

// A byte changed on the wire ends the connection instead of changing a call or its answer; the
// gateway goes on serving everyone else.
TEST_F(GatewayTest, AByteChangedOnTheWireEndsTheConnection) {
  StartGateway();
  // The client's first encrypted record is its Finished, the second its RegistryOpen, the third
  // the first registry call; the gateway's record after it is that call's answer.
  struct Case {
    const char* what;
    WireTap::Flip flip;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"a call on its way to the gateway", {WireTap::kToGateway, 2}, "Software\\Changed call"},
      {"an answer on its way to the client", {WireTap::kToClient, 3}, "Software\\Changed answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireTap tap(PortOf(address_), c.flip);
    SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "tampered", tap.address());
    Key machine, key;
    ASSERT_EQ(machine.Connect("tampered", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(key.Create(machine.get(), c.key, KEY_WRITE), ERROR_BAD_NETPATH);
    EXPECT_TRUE(tap.Flipped());
    // A changed call is not carried out (a changed answer is only refused by the client).
    if (c.flip.direction == WireTap::kToGateway) {
      Key local;
      EXPECT_EQ(local.Open(HKEY_LOCAL_MACHINE, c.key, KEY_READ), ERROR_FILE_NOT_FOUND);
    }
    // The gateway still serves.
    Key direct, made;
    ASSERT_EQ(direct.Connect("mailhost", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(made.Create(direct.get(), "Software\\Untampered", KEY_WRITE), ERROR_SUCCESS);
  }
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  EXPECT_NE(log.find("bad record mac"), std::string::npos) << log;
}

// A connection from addr (a loopback address of this machine) to port.
UniqueFd ConnectFrom(const char* addr, uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // So that its port keeps no server of another test from binding that port on every address.
  int one = 1;
  if (fd) (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  a.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Hundreds of connections from one address that start a login and never finish it take only
// that address's few places: a peer from another address still logs in, and the refusals do
// not flood the log.
TEST_F(GatewayTest, StrangersFromOneAddressCannotLockOutAPeer) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  StartGateway({"--handshake-timeout-ms", "2000"});
  StartServer();
  const int kStrangers = 400;
  std::vector<UniqueFd> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    UniqueFd fd = ConnectFrom("127.0.0.2", PortOf(address_));
    ASSERT_TRUE(fd) << i << ": " << std::strerror(errno);
    (void)send(fd.get(), "\x16", 1, MSG_NOSIGNAL);  // a TLS record begins, and no more of it
    strangers.push_back(std::move(fd));
  }
  ComPtr<ITestObject> obj;
  ASSERT_EQ(ConnectRemote("mailhost", &obj), S_OK);
  std::string name;
  EXPECT_EQ(obj->get_Name(&name), S_OK);
  Key machine;
  EXPECT_EQ(machine.Connect("mailhost", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  int open = 0;
  for (const UniqueFd& fd : strangers) {
    char c;
    if (recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
  }
  EXPECT_LE(open, 8);
  // The few that were let in are cut off at the login deadline.
  EXPECT_TRUE(Eventually([&] {
    for (const UniqueFd& fd : strangers) {
      char c;
      if (recv(fd.get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) return false;
    }
    return true;
  }));
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  size_t lines = 0;
  for (size_t at = log.find("127.0.0.2"); at != std::string::npos; at = log.find("127.0.0.2", at + 1))
    ++lines;
  EXPECT_LE(lines, 30u) << log;
  EXPECT_NE(log.find("similar lines not logged"), std::string::npos) << log;
}

struct CrowdCase {
  const char* name;
  int addresses;  // 1: 127.0.0.2
  int connections;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class GatewayCrowds : public GatewayTest, public ::testing::WithParamInterface<CrowdCase> {};

// Connections that begin a login and never finish it, and come back when the gateway lets them
// go (after as long as it gives a login): from one address they get that address's few login
// places; from 8 or 200 addresses, every login place, and then each newcomer takes the place of
// the oldest unfinished login. Either way a peer that logs in at once gets in for nearly every
// session.
TEST_P(GatewayCrowds, LeaveAPeerThatLogsInAtOnceItsSessions) {
  const CrowdCase& c = GetParam();
  ASSERT_TRUE(merrowtide::testing::RaiseOpenFileLimit(4096)) << "the hard limit of open files is below 4096";
  StartGateway();
  merrowtide::testing::Crowd::Options options;
  options.sources = c.addresses == 1 ? std::vector<std::string>{"127.0.0.2"}
                                     : merrowtide::testing::LoopbackSources(c.addresses);
  options.connections = c.connections;
  options.hello = "\x16";  // a TLS record begins, and no more of it
  options.comeBack = std::chrono::seconds(5);
  merrowtide::testing::Crowd crowd(PortOf(address_), options);
  std::string error;
  ASSERT_TRUE(crowd.Start(&error)) << error;
  const int sessions = 20;
  int completed = 0;
  for (int i = 0; i < sessions; ++i) {
    Key machine, key;
    if (machine.Connect("mailhost", HKEY_LOCAL_MACHINE) == ERROR_SUCCESS &&
        key.Create(machine.get(), "Software\\Crowded", KEY_WRITE) == ERROR_SUCCESS)
      ++completed;
  }
  EXPECT_GE(completed, sessions * 95 / 100);
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  if (c.addresses > 1) {
    EXPECT_NE(log.find("its login place was taken"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayCrowds,
                         ::testing::Values(CrowdCase{"1000_from_one_address", 1, 1000},
                                           CrowdCase{"64_from_8_addresses", 8, 64},
                                           CrowdCase{"1000_from_200_addresses", 200, 1000}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Logged-in peers that announce the largest message and send most of it, then stall: the
// gateway holds no more than its budget for all of them together, and gives the memory back
// when they leave.
TEST_F(GatewayTest, PeersWithHugeUnfinishedMessagesCannotBloatTheGateway) {
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // Freed buffers would otherwise wait in the sanitizer's 256 MB quarantine.
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=8");
#endif
  ASSERT_TRUE(gateway_.Start({BinaryPath(kGateway)}, env, /*mergeStderr=*/true));
  std::string line = gateway_.WaitLine("listening on ");
  ASSERT_FALSE(line.empty());
  address_ = line.substr(std::string("listening on ").size());
  (void)OpenRegistrySession(address_);
  const long baseline = StatusKiB(gateway_.pid(), "VmRSS:");
  ASSERT_GT(baseline, 0);

  const std::string header("\x01\x00\x00\x00", 4);  // 16 MiB, the largest frame
  const std::string mebibyte(1u << 20, 'm');
  std::vector<std::unique_ptr<gw::Channel>> peers;
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<gw::Channel> ch = OpenRegistrySession(address_);
    ASSERT_TRUE(ch);
    std::string why;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sending = ch->stream().Write(header, deadline, &why);
    for (int k = 0; sending && k < 12; ++k) sending = ch->stream().Write(mebibyte, deadline, &why);
    peers.push_back(std::move(ch));
  }
  const long peak = StatusKiB(gateway_.pid(), "VmHWM:");
  EXPECT_LT(peak - baseline, 112 * 1024) << "peak " << peak << " KiB, baseline " << baseline;
  peers.clear();
  long now = 0;
  EXPECT_TRUE(Eventually([&] {
    now = StatusKiB(gateway_.pid(), "VmRSS:");
    return now - baseline < 24 * 1024;
  })) << now << " KiB, baseline " << baseline;
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0) << log;
  EXPECT_NE(log.find("no memory left for unfinished messages"), std::string::npos) << log;
}

// Key paths deeper or longer than a registry key can be are refused before the registry sees
// them; paths at the limits go through.
TEST_F(GatewayTest, KeyPathsBeyondTheRegistrysLimitsAreRefused) {
  StartGateway();
  std::unique_ptr<gw::Channel> ch = OpenRegistrySession(address_);
  ASSERT_TRUE(ch);
  auto levels = [](size_t n, size_t nameLength) {
    std::string path;
    for (size_t i = 0; i < n; ++i) path += (i ? "\\" : "") + std::string(nameLength, 'k');
    return path;
  };
  struct Case {
    const char* what;
    uint32_t op;
    std::string path;
    LONG rc;
  };
  const std::vector<Case> cases = {
      {"50,000 levels in 100 KB", gw::kCreateKey, levels(50000, 1), ERROR_INVALID_PARAMETER},
      {"513 levels", gw::kCreateKey, levels(513, 1), ERROR_INVALID_PARAMETER},
      {"a name of 256 characters", gw::kCreateKey, "Software\\" + std::string(256, 'n'),
       ERROR_INVALID_PARAMETER},
      {"512 levels", gw::kOpenKey, levels(512, 1), ERROR_FILE_NOT_FOUND},
      {"a name of 255 characters", gw::kOpenKey, "Software\\" + std::string(255, 'n'),
       ERROR_FILE_NOT_FOUND},
  };
  uint64_t callId = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gw::Message call, rep;
    call.type = gw::kRegRequest;
    call.callId = ++callId;
    call.op = c.op;
    call.fields = {gw::Field::Bytes(c.path),
                   c.op == gw::kOpenKey ? gw::Field::Bool(false) : gw::Field::Bytes("")};
    std::string why;
    ASSERT_TRUE(ch->Send(call, deadline, &why)) << why;
    ASSERT_TRUE(ch->Receive(&rep, deadline, &why)) << why;
    EXPECT_EQ(rep.callId, callId);
    EXPECT_EQ(rep.rc, c.rc);
  }
  // Nothing was made, and the gateway serves on.
  Key made;
  EXPECT_EQ(made.Open(HKEY_LOCAL_MACHINE, "k", KEY_READ), ERROR_FILE_NOT_FOUND);
  Key machine, key;
  ASSERT_EQ(machine.Connect("mailhost", HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(key.Create(machine.get(), "Software\\After", KEY_WRITE), ERROR_SUCCESS);
  EXPECT_TRUE(gateway_.Running());
  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  size_t refused = 0;
  for (size_t at = log.find("registry call refused: a key path"); at != std::string::npos;
       at = log.find("registry call refused: a key path", at + 1))
    ++refused;
  EXPECT_EQ(refused, 3u) << log;
}

// A class server that takes the hand-over and never answers: stopping the gateway must not leave
// the session behind, still waiting on that server while the gateway is gone.
TEST_F(GatewayTest, StoppingCutsAHandOverThatAServerNeverAnswers) {
  const std::string path = ClassSocketPath(CLSID_TestServer);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  UniqueFd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent.get(), 4), 0);

  GatewayOptions options;
  options.listen = "127.0.0.1:0";
  options.secret = kSecret;
  Gateway gateway(options);
  std::string why;
  ASSERT_TRUE(gateway.Start(&why)) << why;

  std::unique_ptr<gw::Channel> ch;
  ASSERT_EQ(ConnectGateway(gateway.address(), &ch), S_OK);
  gw::Message req;
  req.type = gw::kActivate;
  req.clsid = CLSID_TestServer;
  ASSERT_TRUE(ch->Send(req, std::chrono::steady_clock::now() + std::chrono::seconds(10), &why));

  // The gateway connects and hands the peer over; the hand-over message arriving means its
  // session now waits for this server's answer.
  pollfd p{silent.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  UniqueFd handedTo(accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(handedTo);
  p = pollfd{handedTo.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[512];
  ASSERT_GT(recv(handedTo.get(), buf, sizeof buf, 0), 0);

  gateway.Stop();
  // Every session has ended by now, so the gateway's end of this connection is closed.
  EXPECT_EQ(recv(handedTo.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

// Where a computer is named: configured names are REG_SZ values, and a "host:port" of a gateway
// needs a real port (0 is only for listening).
TEST_F(GatewayTest, ComputerNamesAndTheirPorts) {
  const uint16_t nobody = merrowtide::testing::FreePort();
  ASSERT_NE(nobody, 0);
  const std::string free = "127.0.0.1:" + std::to_string(nobody);
  SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "typed", free);
  SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "expandable", free, REG_EXPAND_SZ);
  struct Case {
    const char* computer;
    bool resolves;
    HRESULT connect;
  };
  const HRESULT badPath = HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  const HRESULT unavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  const std::vector<Case> cases = {
      {"typed", true, unavailable},
      {"\\\\TYPED", true, unavailable},
      {"expandable", false, badPath},
      {"nowhere", false, badPath},
      {free.c_str(), true, unavailable},
      {"127.0.0.1:0", true, badPath},
      {"127.0.0.1:65536", true, badPath},
      {"127.0.0.1:", true, badPath},
      {":80", true, badPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    std::string hostPort;
    EXPECT_EQ(ResolveComputer(c.computer, &hostPort), c.resolves);
    std::unique_ptr<gw::Channel> ch;
    EXPECT_EQ(ConnectGateway(c.computer, &ch), c.connect);
    EXPECT_FALSE(ch);
  }
}

TEST_F(GatewayTest, SecretFilesThatOthersCanReadAreRefused) {
  WriteSecret(secretFile_, kSecret, 0644);
  ASSERT_TRUE(gateway_.Start({BinaryPath(kGateway)}, {}, true));
  std::string out = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 1);
  EXPECT_NE(out.find("it must be mode 0600"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos);
  ComPtr<ITestObject> obj;
  EXPECT_EQ(ConnectRemote("127.0.0.1:1", &obj), E_ACCESSDENIED);  // the client refuses it too
}

TEST_F(GatewayTest, WithoutAListenAddressTheGatewayIsOff) {
  SetString(MERROWTIDE_GATEWAY_KEY, "Listen", "");
  ASSERT_TRUE(gateway_.Start({BinaryPath(kGateway)}));
  EXPECT_EQ(gateway_.WaitLine("remote access is off"), "remote access is off");
  gateway_.Signal(SIGTERM);
  EXPECT_EQ(gateway_.Wait(), 0);
}

// The gateway installs its unit as the servers do theirs, runs under a service manager (the
// direct backend here, as where systemd does not run) and goes with -remove, stopped first.
TEST_F(GatewayTest, InstallsItsUnitAndRunsAsAService) {
  namespace service = merrowtide::service;
  auto run = [](std::vector<std::string> args) {
    ChildProcess p;
    args.insert(args.begin(), BinaryPath(kGateway));
    EXPECT_TRUE(p.Start(args, {}, true));
    std::string out = p.ReadAll();
    return std::make_pair(p.Wait(), out);
  };
  auto [status, out] = run({"-install"});
  ASSERT_EQ(status, 0) << out;
  service::UnitConfig unit;
  std::string error;
  ASSERT_TRUE(service::ReadUnit(service::UnitDirectory(), service::kGatewayServiceName, &unit, &error)) << error;
  EXPECT_EQ(unit.program, std::filesystem::canonical(BinaryPath(kGateway)).string());
  EXPECT_TRUE(unit.arguments.empty());
  EXPECT_FALSE(unit.autoStart);
  EXPECT_EQ(unit.environment, (std::vector<std::pair<std::string, std::string>>{{"MERROWTIDE_ROOT", root_.path()}}));

  // Started by the manager, it reports ready once it listens; stopped, it ends.
  service::DirectServiceManager manager(service::UnitDirectory());
  ASSERT_TRUE(manager.Start(service::kGatewayServiceName, &error)) << error;
  EXPECT_EQ(manager.Query(service::kGatewayServiceName), service::State::Running);
  const int pid = manager.RunningPid(service::kGatewayServiceName);
  std::string output = merrowtide::testing::ReadFile(merrowtide::RootedPath("/run/merrowtide-gateway.out"));
  EXPECT_NE(output.find("listening on 127.0.0.1:"), std::string::npos) << output;
  ASSERT_TRUE(manager.Stop(service::kGatewayServiceName, true, &error)) << error;
  EXPECT_EQ(manager.Query(service::kGatewayServiceName), service::State::Stopped);

  // -auto starts it at boot; a switch it does not know changes nothing.
  std::tie(status, out) = run({"/INSTALL", "-auto"});
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(service::ReadUnit(service::UnitDirectory(), service::kGatewayServiceName, &unit, &error)) << error;
  EXPECT_TRUE(unit.autoStart);
  std::tie(status, out) = run({"-install", "-depend"});
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("usage:"), std::string::npos) << out;

  // Removed while it runs: stopped first, then its unit goes.
  ASSERT_TRUE(manager.Start(service::kGatewayServiceName, &error)) << error;
  const int again = manager.RunningPid(service::kGatewayServiceName);
  ASSERT_GT(again, 0);
  EXPECT_NE(again, pid);
  std::tie(status, out) = run({"-remove"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(manager.Query(service::kGatewayServiceName), service::State::NotInstalled);
  EXPECT_EQ(manager.RunningPid(service::kGatewayServiceName), 0);
  std::tie(status, out) = run({"-remove"});
  EXPECT_EQ(status, 0) << "removing twice: " << out;
}

// ---- The script host -------------------------------------------------------------------------

struct ScriptRun {
  int status;
  std::string out;
};

ScriptRun RunScriptHost(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  ChildProcess p;
  std::vector<std::string> argv = {BinaryPath(kScript)};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_TRUE(p.Start(argv, env, true));
  std::string out = p.ReadAll();
  return {p.Wait(), out};
}

TEST_F(GatewayTest, TheScriptHostCallsObjectsHereAndOnANamedComputer) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(BinaryPath("platform/com/tests/libmt_com_testinproc.so").c_str(), resolved), nullptr);
  ASSERT_EQ(RegisterServerLibrary(resolved), S_OK);
  StartGateway();
  StartServer();
  const std::string clsid = GuidToString(CLSID_TestServer);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a method returning an object, then a property of it",
       {"Merrowtide.TestInproc", "call", "MakeChild", "kid", "--", "get", "Name"}, 0, "[object]\nkid\n"},
      {"put then get, numbers as text",
       {"Merrowtide.TestInproc.1", "put", "Flag", "1", "--", "get", "flag", "--", "get", "When"}, 0,
       "True\n2001-02-03 04:05:06\n"},
      {"an indexed property past the end gives no object",
       {"Merrowtide.TestInproc", "get", "Item", "3"}, 0, "Nothing\n"},
      {"a failing member",
       {"Merrowtide.TestInproc", "call", "Fail", "List not found."}, 1,
       "merrowtide-script: Fail: 0x80040200: List not found. (Merrowtide.TestObject)\n"},
      {"wrong argument count", {"Merrowtide.TestInproc", "call", "Increment", "1"}, 1,
       "merrowtide-script: Increment: 0x8002000E: Invalid number of parameters.\n"},
      {"wrong argument type", {"Merrowtide.TestInproc", "get", "Item", "first"}, 1,
       "merrowtide-script: Item (argument 1): 0x80020005: Type mismatch.\n"},
      {"unknown member", {"Merrowtide.TestInproc", "get", "Nope"}, 1,
       "merrowtide-script: Nope: 0x80020006: Unknown name.\n"},
      {"unknown ProgID", {"No.Such.Class", "get", "Name"}, 1,
       "merrowtide-script: No.Such.Class: 0x800401F3: Invalid class string.\n"},
      {"not a command line", {"Merrowtide.TestInproc", "jump", "Name"}, 2, ""},
      {"on a named computer, by CLSID",
       {"--computer", "mailhost", clsid, "call", "Increment", "--", "get", "Count", "--", "put",
        "Name", "scripted", "--", "get", "Name"},
       0, "1\nscripted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRun r = RunScriptHost(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status != 2) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find("usage:"), std::string::npos);
    }
  }

  // A ProgID registered only on the other computer: a client with a root of its own that knows
  // the gateway and the secret, and nothing else.
  TempRoot clientRoot;  // becomes this process's root until the end of the test
  std::string clientSecret = clientRoot.path() + "/gateway.secret";
  WriteSecret(clientSecret, kSecret, 0600);
  SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", clientSecret);
  SetString(MERROWTIDE_GATEWAY_COMPUTERS_KEY, "lists", address_);
  setenv("MERROWTIDE_ROOT", root_.path().c_str(), 1);
  ClassRegistration reg;
  reg.clsid = CLSID_TestServer;
  reg.description = "TestServer Class";
  reg.progId = "Merrowtide.TestServer.1";
  reg.versionIndependentProgId = "Merrowtide.TestServer";
  reg.localServer = BinaryPath(kServer);
  ASSERT_EQ(RegisterClassKeys(reg), S_OK);
  ScriptRun r = RunScriptHost({"--computer", "lists", "Merrowtide.TestServer", "get", "Name"},
                              {"MERROWTIDE_ROOT=" + clientRoot.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "scripted\n");
  r = RunScriptHost({"Merrowtide.TestServer", "get", "Name"}, {"MERROWTIDE_ROOT=" + clientRoot.path()});
  EXPECT_EQ(r.status, 1);

  // Why a class cannot be found: a secret the other computer refuses is said as such, not as an
  // invalid class string.
  const std::string wrongSecret = clientRoot.path() + "/wrong.secret";
  WriteSecret(wrongSecret, "not-the-shared-secret-but-as-long", 0600);
  setenv("MERROWTIDE_ROOT", clientRoot.path().c_str(), 1);
  SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", wrongSecret);
  r = RunScriptHost({"--computer", "lists", "Merrowtide.TestServer", "get", "Name"},
                    {"MERROWTIDE_ROOT=" + clientRoot.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "merrowtide-script: Merrowtide.TestServer: 0x80070005: Access is denied.\n");
  // A hive with a broken line: the file and the line are named.
  const std::string hive = clientRoot.path() + "/etc/registry/HKLM.reg";
  std::string text = merrowtide::testing::ReadFile(hive);
  text += "[HKEY_LOCAL_MACHINE\\Software\\Broken]\n\"Value\"=dword:12\n";
  merrowtide::testing::WriteFile(hive, text);
  ASSERT_EQ(::chmod(hive.c_str(), 0600), 0);
  r = RunScriptHost({"Merrowtide.TestInproc", "get", "Name"}, {"MERROWTIDE_ROOT=" + clientRoot.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("merrowtide-script: Merrowtide.TestInproc: 0x80040150: Could not read key from registry. ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(hive), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line "), std::string::npos) << r.out;
  setenv("MERROWTIDE_ROOT", root_.path().c_str(), 1);
}

}  // namespace
