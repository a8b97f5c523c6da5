// Out-of-process objects with real processes: the test server publishes its class on a Unix
// socket under a private root; this process and the test client process call it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "platform/com/rpc/wire.h"
#include "platform/com/tests/child_process.h"
#include "platform/com/tests/test_helpers.h"
#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;
using merrowtide::com::test::Eventually;
using merrowtide::com::test::EventsOf;
using merrowtide::com::test::RecordingSink;
using merrowtide::test::BinaryPath;
using merrowtide::test::ChildProcess;
using merrowtide::test::TempRoot;

namespace {

const std::string kServer = "platform/com/tests/mt_com_test_server";
const std::string kClient = "platform/com/tests/mt_com_test_client";

class OutOfProcessTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {BinaryPath(kServer)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(argv));
    ASSERT_EQ(server_.WaitLine("READY"), "READY");
  }
  ComPtr<ITestObject> Connect() {
    ComPtr<ITestObject> obj;
    EXPECT_EQ(CreateInstance(CLSID_TestServer, CLSCTX_LOCAL_SERVER, &obj), S_OK);
    return obj;
  }

  TempRoot root_;
  ChildProcess server_;
};

TEST_F(OutOfProcessTest, CallsByInterfaceAndByNameReachTheSharedObject) {
  StartServer();
  ComPtr<ITestObject> obj = Connect();
  ASSERT_TRUE(obj);

  ASSERT_EQ(obj->put_Name("renamed"), S_OK);
  std::string name;
  ASSERT_EQ(obj->get_Name(&name), S_OK);
  EXPECT_EQ(name, "renamed");

  // A second client gets the same object (a singleton class object).
  ComPtr<ITestObject> other = Connect();
  ASSERT_EQ(other->get_Name(&name), S_OK);
  EXPECT_EQ(name, "renamed");

  // A method returning a new object; the object comes back with the same identity.
  ComPtr<ITestObject> child;
  ASSERT_EQ(obj->MakeChild("kid", child.put()), S_OK);
  ASSERT_EQ(child->get_Name(&name), S_OK);
  EXPECT_EQ(name, "kid");
  ComPtr<ITestObject> item;
  ASSERT_EQ(obj->get_Item(1, item.put()), S_OK);
  EXPECT_EQ(Identity(item.get()).get(), Identity(child.get()).get());
  EXPECT_EQ(obj->get_Item(2, item.put()), S_FALSE);
  EXPECT_FALSE(item);

  // Arrays of objects keep their bounds; an object of the server sent back is its own again.
  Variant list;
  ASSERT_EQ(obj->GetChildren(&list), S_OK);
  ASSERT_EQ(list.vt(), VT_ARRAY | VT_DISPATCH);
  EXPECT_EQ(list.AsArray().lowerBound, 1);
  ASSERT_EQ(list.AsArray().elements.size(), 1u);
  Variant echoed;
  ASSERT_EQ(obj->Echo(list, &echoed), S_OK);
  EXPECT_EQ(echoed, list);
  for (const Variant& v : {Variant(DATE{-1.25}), Variant(DATE{45000.0}), Variant(2.0)}) {
    ASSERT_EQ(obj->Echo(v, &echoed), S_OK);
    EXPECT_EQ(echoed, v);
  }

  // By name, late-bound, through the same proxy.
  ComPtr<IDispatch> disp;
  ASSERT_EQ(obj.As(&disp), S_OK);
  DISPID inc, count;
  ASSERT_EQ(disp->GetIDsOfNames("INCREMENT", &inc), S_OK);
  ASSERT_EQ(disp->GetIDsOfNames("count", &count), S_OK);
  EXPECT_EQ(disp->GetIDsOfNames("NoSuchMember", &count), DISP_E_UNKNOWNNAME);
  ASSERT_EQ(disp->GetIDsOfNames("count", &count), S_OK);
  ASSERT_EQ(disp->Invoke(inc, DISPATCH_METHOD, {}, nullptr, nullptr, nullptr), S_OK);
  Variant v;
  ASSERT_EQ(disp->Invoke(count, DISPATCH_PROPERTYGET, {}, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v, Variant(1));

  // Wrong argument counts and types are refused by the server.
  Variant arg("not a number");
  uint32_t argErr = 9;
  EXPECT_EQ(disp->Invoke(inc, DISPATCH_METHOD, std::span(&arg, 1), nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(disp->Invoke(0, DISPATCH_PROPERTYGET, std::span(&arg, 1), &v, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);

  // A failure comes back with its own code and error information, both ways of calling.
  ClearErrorInfo();
  EXPECT_EQ(obj->Fail("List not found."), static_cast<HRESULT>(0x80040200u));
  ErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(&info));
  EXPECT_EQ(info.description, "List not found.");
  EXPECT_EQ(info.source, "Merrowtide.TestObject");
  EXPECT_EQ(info.iid, ITestObject::kIID);
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(obj.As(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(ITestObject::kIID), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IDispatch::kIID), S_FALSE);
  ExcepInfo ex;
  Variant text("User not found.");
  EXPECT_EQ(disp->Invoke(5, DISPATCH_METHOD, std::span(&text, 1), nullptr, &ex, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, static_cast<HRESULT>(0x80040200u));
  EXPECT_EQ(ex.description, "User not found.");
}

TEST_F(OutOfProcessTest, EventsReachEveryAdvisedClient) {
  StartServer();
  ComPtr<ITestObject> a = Connect(), b = Connect();
  auto sinkA = MakeObject<RecordingSink>(), sinkB = MakeObject<RecordingSink>();
  ComPtr<IConnectionPoint> cpA = EventsOf(a), cpB = EventsOf(b);
  uint32_t cookieA, cookieB;
  ASSERT_EQ(cpA->Advise(static_cast<IDispatch*>(sinkA.get()), &cookieA), S_OK);
  ASSERT_EQ(cpB->Advise(static_cast<IDispatch*>(sinkB.get()), &cookieB), S_OK);
  int32_t sinks = 0;
  ASSERT_EQ(a->get_SinkCount(&sinks), S_OK);
  EXPECT_EQ(sinks, 2);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(a->Increment(), S_OK);
  EXPECT_TRUE(sinkA->WaitFor([](int n, int, int32_t last) { return n == 3 && last == 3; }));
  EXPECT_TRUE(sinkB->WaitFor([](int n, int, int32_t last) { return n == 3 && last == 3; }));

  ASSERT_EQ(cpB->Unadvise(cookieB), S_OK);
  ASSERT_EQ(b->Increment(), S_OK);
  EXPECT_TRUE(sinkA->WaitFor([](int n, int, int32_t last) { return n == 4 && last == 4; }));
  ASSERT_EQ(a->get_SinkCount(&sinks), S_OK);
  EXPECT_EQ(sinks, 1);
}

TEST_F(OutOfProcessTest, AKilledClientLeavesNoReferencesOrSinks) {
  StartServer();
  ComPtr<ITestObject> obj = Connect();
  auto refs = [&] {
    int32_t n = -1;
    EXPECT_EQ(obj->get_RemoteReferences(&n), S_OK);
    return n;
  };
  auto sinks = [&] {
    int32_t n = -1;
    EXPECT_EQ(obj->get_SinkCount(&n), S_OK);
    return n;
  };
  const int32_t baseline = refs();
  EXPECT_EQ(sinks(), 0);

  ChildProcess client;
  ASSERT_TRUE(client.Start({BinaryPath(kClient)}));
  ASSERT_EQ(client.WaitLine("READY"), "READY");
  EXPECT_GT(refs(), baseline);
  EXPECT_EQ(sinks(), 1);

  client.Signal(SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually(sinks, 0));
  EXPECT_TRUE(Eventually(refs, baseline));
  // The server goes on serving.
  ASSERT_EQ(obj->Increment(), S_OK);
}

TEST_F(OutOfProcessTest, AStoppingServerTellsItsClientsAndWaitsForThem) {
  StartServer();
  ComPtr<ITestObject> obj = Connect();
  auto sink = MakeObject<RecordingSink>();
  ComPtr<IConnectionPoint> cp = EventsOf(obj);
  uint32_t cookie;
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
  ChildProcess client;
  ASSERT_TRUE(client.Start({BinaryPath(kClient), "--until-shutdown"}));
  ASSERT_EQ(client.WaitLine("READY"), "READY");

  server_.Signal(SIGTERM);
  ASSERT_TRUE(sink->WaitFor([](int, int shutdowns, int32_t) { return shutdowns == 1; }));
  EXPECT_EQ(client.WaitLine("SHUTDOWN"), "SHUTDOWN");
  EXPECT_EQ(client.Wait(), 0);
  // Letting go of everything is what the server waits for.
  cp.reset();
  obj.reset();
  EXPECT_EQ(server_.WaitLine("STOPPED"), "STOPPED released=1");
  EXPECT_EQ(server_.Wait(), 0);
}

TEST_F(OutOfProcessTest, AClientThatHoldsOnIsCutOffAfterTheWait) {
  StartServer({"--shutdown-wait-ms", "300"});
  ComPtr<ITestObject> obj = Connect();
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.WaitLine("STOPPED"), "STOPPED released=0");
  EXPECT_EQ(server_.Wait(), 0);
  std::string name;
  EXPECT_EQ(obj->get_Name(&name), RPC_E_DISCONNECTED);
  // Nothing publishes the class any more.
  ComPtr<ITestObject> again;
  EXPECT_EQ(CreateInstance(CLSID_TestServer, CLSCTX_LOCAL_SERVER, &again), REGDB_E_CLASSNOTREG);
}

// ---- Hostile peers ---------------------------------------------------------------------------

int ConnectRaw() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ClassSocketPath(CLSID_TestServer);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};  // generous bound on every read of this peer
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Frame(const wire::Message& m) {
  std::string f;
  EXPECT_TRUE(wire::Encode(m, nullptr, &f));
  return f;
}

void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads frames until one is a reply, or the peer closes (returns false).
bool ReadReply(int fd, wire::Reply* reply) {
  wire::FrameDecoder d;
  char buf[4096];
  for (;;) {
    std::string_view body;
    while (d.Next(&body) == wire::FrameDecoder::Status::kFrame) {
      wire::Message m;
      std::string why;
      if (wire::Decode(body, nullptr, &m, &why) && std::holds_alternative<wire::Reply>(m)) {
        *reply = std::get<wire::Reply>(m);
        return true;
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    d.Feed(buf, static_cast<size_t>(n));
  }
}

// True when the server closes the connection (within the read bound).
bool ClosedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(OutOfProcessTest, HostilePeersAreCutOffWhileOthersAreServed) {
  StartServer({"--handshake-ms", "300", "--frame-ms", "300"});
  ComPtr<ITestObject> good = Connect();
  const std::string hello = Frame(wire::Hello{});
  struct Peer {
    const char* what;
    std::string bytes;
  };
  std::string garbage = "\x00\x00\x00\x05\xc1\xc1\xc1\xc1\xc1";
  const std::vector<Peer> peers = {
      {"never speaks", ""},
      {"1 GiB length prefix", hello + std::string("\x40\x00\x00\x00", 4)},
      {"undecodable frame", hello + std::string(garbage.data(), 9)},
      {"truncated frame, then silence", hello + std::string("\x00\x00\x00\x64", 4) + "0123456789"},
      {"request before hello", Frame(wire::Request{1, 1, IDispatch::kIID, 1, DISPATCH_METHOD, false, {}})},
      {"wrong protocol version", Frame(wire::Hello{99})},
      {"hand-over without a socket", Frame(wire::Adopt{"nobody"})},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.what);
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    if (!p.bytes.empty()) SendAll(fd, p.bytes);
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
    std::string name;
    EXPECT_EQ(good->get_Name(&name), S_OK);
  }

  // A hand-over must carry a socket, not any other descriptor.
  {
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string frame = Frame(wire::Adopt{"a pipe"});
    iovec iov{frame.data(), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pipeFds[0], sizeof(int));
    ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
    close(pipeFds[0]);
    // The server closed its copy of the pipe: writing finds no reader.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(pipeFds[1], "x", 1), -1);
    close(pipeFds[1]);
  }

  // Well-formed calls on things that do not exist get error replies on a connection that stays.
  int fd = ConnectRaw();
  ASSERT_GE(fd, 0);
  SendAll(fd, hello);
  wire::Request unknownObject{5, 4242, IDispatch::kIID, 1, DISPATCH_PROPERTYGET, false, {}};
  SendAll(fd, Frame(unknownObject));
  wire::Reply reply;
  ASSERT_TRUE(ReadReply(fd, &reply));
  EXPECT_EQ(reply.callId, 5u);
  EXPECT_EQ(reply.hr, CO_E_OBJNOTCONNECTED);
  SendAll(fd, Frame(wire::Create{6, CLSID_TestInproc, IUnknown::kIID}));
  ASSERT_TRUE(ReadReply(fd, &reply));
  EXPECT_EQ(reply.hr, CLASS_E_CLASSNOTAVAILABLE);
  // Releases of references never handed out count as bad input; enough of them cut the peer off.
  for (int i = 0; i < 10; ++i) SendAll(fd, Frame(wire::Release{4242, 1}));
  EXPECT_TRUE(ClosedByServer(fd));
  close(fd);
  std::string name;
  EXPECT_EQ(good->get_Name(&name), S_OK);
}

TEST_F(OutOfProcessTest, PeersOfAnotherUserAreRefusedEvenWhenTheModeWouldLetThemIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StartServer();
  std::string path = ClassSocketPath(CLSID_TestServer);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  chmod(root_.path().c_str(), 0755);
  const std::string hello = Frame(wire::Hello{});
  int status[2];
  ASSERT_EQ(pipe(status), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    char result = 'x';
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result = 'c';
      } else {
        (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);  // may already be closed
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        result = n == 0 || n < 0 ? 'r' : 'a';  // refused (closed) or answered
      }
    }
    (void)!write(status[1], &result, 1);
    _exit(0);
  }
  close(status[1]);
  char result = '?';
  ASSERT_EQ(read(status[0], &result, 1), 1);
  close(status[0]);
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(result, 'r');
  ComPtr<ITestObject> good = Connect();
  std::string name;
  EXPECT_EQ(good->get_Name(&name), S_OK);
}

}  // namespace
