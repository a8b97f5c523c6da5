// The gateway with real processes on 127.0.0.1: the gateway daemon, the test object server, the
// test client and the script host; this process is a client too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/com/rpc/wire.h"
#include "platform/com/tests/child_process.h"
#include "platform/com/tests/test_helpers.h"
#include "platform/com/tests/test_object.h"
#include "platform/registry/registry.h"
#include "platform/remote/client.h"
#include "platform/remote/hmac.h"
#include "platform/remote/protocol.h"
#include "platform/remote/settings.h"

using namespace merrowtide::com;
using namespace merrowtide::remote;
using merrowtide::com::test::Eventually;
using merrowtide::com::test::EventsOf;
using merrowtide::com::test::RecordingSink;
using merrowtide::test::BinaryPath;
using merrowtide::test::ChildProcess;
using merrowtide::test::TempRoot;

namespace {

const std::string kServer = "platform/com/tests/mt_com_test_server";
const std::string kClient = "platform/remote/tests/mt_remote_test_client";
const std::string kGateway = "platform/remote/merrowtide-gateway";
const std::string kScript = "platform/remote/merrowtide-script";
const std::string kSecret = "7c1e5a0b9d2f4e6a8b3c5d7e9f1a2b4c";

void SetString(const char* keyPath, const std::string& name, const std::string& value) {
  HKEY key;
  DWORD disposition;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                           &disposition),
            ERROR_SUCCESS);
  ASSERT_EQ(merrowtide::registry::SetValue(key, name, REG_SZ, value + std::string(1, '\0')),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void WriteSecret(const std::string& path, const std::string& secret, mode_t mode) {
  { std::ofstream(path) << secret << "\n"; }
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
  EXPECT_TRUE(Eventually(sinks, 0));
  EXPECT_TRUE(Eventually(refs, baseline));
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
  // This process now presents another secret.
  std::string wrongFile = root_.path() + "/wrong.secret";
  WriteSecret(wrongFile, "not-the-shared-secret", 0600);
  SetString(MERROWTIDE_GATEWAY_KEY, "SecretFile", wrongFile);

  ComPtr<ITestObject> obj;
  EXPECT_EQ(ConnectRemote("mailhost", &obj), E_ACCESSDENIED);
  HKEY remote;
  EXPECT_EQ(RegConnectRegistry("mailhost", HKEY_LOCAL_MACHINE, &remote), ERROR_ACCESS_DENIED);

  gateway_.Signal(SIGTERM);
  std::string log = gateway_.ReadAll();
  EXPECT_EQ(gateway_.Wait(), 0);
  EXPECT_NE(log.find("refused 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong secret"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find("not-the-shared-secret"), std::string::npos);
}

TEST_F(GatewayTest, TheRegistryOfANamedComputer) {
  StartGateway();
  HKEY machine;
  ASSERT_EQ(RegConnectRegistry("\\\\mailhost", HKEY_LOCAL_MACHINE, &machine), ERROR_SUCCESS);
  HKEY key;
  DWORD disposition;
  ASSERT_EQ(RegCreateKeyEx(machine, "Software\\Korvane\\Merrowtide", 0, nullptr, 0, KEY_WRITE,
                           nullptr, &key, &disposition),
            ERROR_SUCCESS);
  const std::string text = std::string("mail.example\0", 13);
  ASSERT_EQ(RegSetValueEx(key, "SMTPServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size())),
            ERROR_SUCCESS);
  DWORD wait = 60000;
  ASSERT_EQ(RegSetValueEx(key, "ControlWait", 0, REG_DWORD, reinterpret_cast<BYTE*>(&wait), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // The values are in this computer's own file (the gateway serves the local hive).
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char buf[64];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueEx(key, "SMTPServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(buf, size), text);
  RegCloseKey(key);

  // And read back through the gateway, with the Windows error codes.
  ASSERT_EQ(RegOpenKeyEx(machine, "software\\korvane\\merrowtide", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD got = 0;
  size = sizeof got;
  ASSERT_EQ(RegQueryValueEx(key, "controlwait", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, 60000u);
  size = 4;
  EXPECT_EQ(RegQueryValueEx(key, "SMTPServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  char name[64];
  DWORD nameSize = sizeof name;
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u);
  ASSERT_EQ(RegEnumValue(key, 0, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "SMTPServer");
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(machine, "Software\\Korvane\\Merrowtide", 0, KEY_WRITE, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, "SMTPServer"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, "SMTPServer"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyEx(machine, "Software\\Bad\x01Name", 0, KEY_READ, &key), ERROR_INVALID_PARAMETER);
  RegCloseKey(machine);

  // Only HKEY_LOCAL_MACHINE is served; unknown computers are not reachable.
  EXPECT_EQ(RegConnectRegistry("mailhost", HKEY_CURRENT_USER, &machine), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegConnectRegistry("nowhere", HKEY_LOCAL_MACHINE, &machine), ERROR_BAD_NETPATH);
}

// ---- Hostile peers ---------------------------------------------------------------------------

int ConnectTo(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool ClosedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string Frame(const gw::Message& m) {
  std::string f;
  EXPECT_TRUE(gw::Encode(m, &f));
  return f;
}

TEST_F(GatewayTest, HostilePeersAreCutOffAndTheGatewayGoesOn) {
  StartGateway({"--handshake-timeout-ms", "300"});
  StartServer();
  gw::Message auth;
  auth.type = gw::kAuth;
  auth.nonce = std::string(gw::kNonceBytes, 'x');
  auth.mac = std::string(kMacBytes, 'y');
  const std::vector<std::pair<const char*, std::string>> peers = {
      {"never speaks", ""},
      {"1 GiB length prefix", std::string("\x40\x00\x00\x00", 4)},
      {"a frame over the handshake limit", std::string("\x00\x01\x00\x00", 4) + std::string(100, 'a')},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
      {"a made-up MAC", Frame(auth)},
  };
  for (const auto& [what, bytes] : peers) {
    SCOPED_TRACE(what);
    int fd = ConnectTo(address_);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
      ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
  }

  // An authenticated peer asking for a class that does not run gets an answer, not silence.
  int fd;
  ASSERT_EQ(ConnectGateway(address_, &fd), S_OK);
  gw::Channel ch(fd);
  gw::Message req, rep;
  req.type = gw::kActivate;
  req.clsid = CLSID_TestInproc;
  std::string why;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(ch.Send(req, deadline, &why));
  ASSERT_TRUE(ch.Receive(&rep, deadline, &why)) << why;
  EXPECT_EQ(rep.type, gw::kResult);
  EXPECT_EQ(rep.hr, CO_E_SERVER_EXEC_FAILURE);
  close(fd);

  // Bad registry calls get error replies until there are too many.
  ASSERT_EQ(ConnectGateway(address_, &fd), S_OK);
  gw::Channel reg(fd, wire::kMaxFrameBytes);
  req = gw::Message();
  req.type = gw::kRegistryOpen;
  ASSERT_TRUE(reg.Send(req, deadline, &why));
  ASSERT_TRUE(reg.Receive(&rep, deadline, &why));
  EXPECT_EQ(rep.hr, S_OK);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    gw::Message call;
    call.type = gw::kRegRequest;
    call.callId = static_cast<uint64_t>(i + 1);
    call.op = i % 2 ? 99u : uint32_t{gw::kQueryValue};  // unknown operation, or arguments missing
    if (!reg.Send(call, deadline, &why) || !reg.Receive(&rep, deadline, &why)) break;
    EXPECT_EQ(rep.rc, ERROR_INVALID_PARAMETER);
    ++answered;
  }
  EXPECT_EQ(answered, 9);
  close(fd);

  // Everyone else is still served.
  ComPtr<ITestObject> obj;
  ASSERT_EQ(ConnectRemote("mailhost", &obj), S_OK);
  std::string name;
  EXPECT_EQ(obj->get_Name(&name), S_OK);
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
}

}  // namespace
