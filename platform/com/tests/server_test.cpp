// Out-of-process objects with real processes: the test server publishes its class on a Unix
// socket under a private root; this process and the test client process call it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/base/unique_fd.h"
#include "platform/com/rpc/wire.h"
#include "platform/com/tests/test_helpers.h"
#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;
using merrowtide::base::UniqueFd;
using merrowtide::com::test::EventsOf;
using merrowtide::com::test::RecordingSink;
using merrowtide::testing::BinaryPath;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::Eventually;
using merrowtide::testing::ForkedChild;
using merrowtide::testing::TempRoot;

namespace {

const std::string kServer = "platform/com/tests/mt_com_test_server";
const std::string kClient = "platform/com/tests/mt_com_test_client";

class OutOfProcessTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}, bool mergeStderr = false) {
    std::vector<std::string> argv = {BinaryPath(kServer)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(argv, {}, mergeStderr));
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
  EXPECT_TRUE(Eventually([&] { return sinks() == 0; }));
  EXPECT_TRUE(Eventually([&] { return refs() == baseline; }));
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

UniqueFd ConnectRaw() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ClassSocketPath(CLSID_TestServer);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  timeval tv{10, 0};  // generous bound on every read of this peer
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Frame(const wire::Message& m) {
  std::string f;
  EXPECT_TRUE(wire::Encode(m, nullptr, &f));
  return f;
}

void SendAll(const UniqueFd& fd, const std::string& s) {
  ASSERT_EQ(send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads frames until one is a reply, or the peer closes (returns false).
bool ReadReply(const UniqueFd& fd, wire::Reply* reply) {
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
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    d.Feed(buf, static_cast<size_t>(n));
  }
}

// True when the server closes the connection (within the read bound).
bool ClosedByServer(const UniqueFd& fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// The descriptors a process holds, from /proc.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(std::stoi(e.path().filename().string()));
  return fds;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = merrowtide::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // After the command name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Sends bytes with `count` copies of fd attached; false when the peer has gone.
bool SendWithDescriptors(const UniqueFd& sock, const std::string& bytes, int fd, size_t count) {
  std::string data = bytes;
  iovec iov{data.data(), data.size()};
  std::vector<int> fds(count, fd);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (count > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  }
  return sendmsg(sock.get(), &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads the first whole message the server sends (false when it closes or stays silent).
bool ReadMessage(const UniqueFd& fd, wire::Message* m) {
  wire::FrameDecoder d;
  char buf[4096];
  for (;;) {
    std::string_view body;
    if (d.Next(&body) == wire::FrameDecoder::Status::kFrame) {
      std::string why;
      return wire::Decode(body, nullptr, m, &why);
    }
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    d.Feed(buf, static_cast<size_t>(n));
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
    UniqueFd fd = ConnectRaw();
    ASSERT_TRUE(fd);
    if (!p.bytes.empty()) SendAll(fd, p.bytes);
    EXPECT_TRUE(ClosedByServer(fd));
    std::string name;
    EXPECT_EQ(good->get_Name(&name), S_OK);
  }

  // A hand-over must carry a socket, not any other descriptor.
  {
    UniqueFd fd = ConnectRaw();
    ASSERT_TRUE(fd);
    UniqueFd pipeRead, pipeWrite;
    ASSERT_TRUE(merrowtide::base::MakePipe(&pipeRead, &pipeWrite));
    const int passed = pipeRead.get();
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
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    ASSERT_EQ(sendmsg(fd.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(ClosedByServer(fd));
    pipeRead.reset();
    // The server closed its copy of the pipe: writing finds no reader.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(pipeWrite.get(), "x", 1), -1);
  }

  // Well-formed calls on things that do not exist get error replies on a connection that stays.
  UniqueFd fd = ConnectRaw();
  ASSERT_TRUE(fd);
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
  std::string name;
  EXPECT_EQ(good->get_Name(&name), S_OK);
}

TEST_F(OutOfProcessTest, DescriptorsPassedOutsideAHandOverCloseThePeerAndAreAllClosed) {
  // Deadlines far beyond the reads' bounds: only the refusal may close these peers.
  StartServer({"--handshake-ms", "60000", "--frame-ms", "60000"});
  ComPtr<ITestObject> good = Connect();
  ASSERT_TRUE(good);
  const size_t baseline = OpenDescriptors(server_.pid()).size();
  const std::string hello = Frame(wire::Hello{});
  // The start of a 64-byte message that never completes.
  const std::string unfinished("\x00\x00\x00\x40\x95", 5);
  struct Piece {
    std::string bytes;
    size_t descriptors;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
  };
  std::vector<Piece> oneByOne = {{unfinished, 0}};
  for (int i = 0; i < 16; ++i) oneByOne.push_back({"\x01", 1});
  const std::vector<Case> cases = {
      // Before hello, only a hand-over may carry a descriptor.
      {"a hello that carries a descriptor", {{hello, 1}}},
      // Each piece alone is within what a hand-over brings; together they are not.
      {"descriptors one by one inside an unfinished message", oneByOne},
      // More than the receive buffer holds: the kernel truncates, the server refuses.
      {"many descriptors with one piece of an unfinished message", {{unfinished, 64}}},
      {"a hand-over that carries two descriptors", {{Frame(wire::Adopt{"two"}), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = ConnectRaw();
    ASSERT_TRUE(fd);
    // What is passed is the write end of a pipe: its read end sees end of file only once every
    // copy the server received is closed.
    UniqueFd pipeRead, pipeWrite;
    ASSERT_TRUE(merrowtide::base::MakePipe(&pipeRead, &pipeWrite));
    ASSERT_TRUE(SendWithDescriptors(fd, c.pieces[0].bytes, pipeWrite.get(), c.pieces[0].descriptors));
    // Later pieces may find the peer already cut off.
    for (size_t i = 1; i < c.pieces.size(); ++i)
      if (!SendWithDescriptors(fd, c.pieces[i].bytes, pipeWrite.get(), c.pieces[i].descriptors))
        break;
    pipeWrite.reset();
    EXPECT_TRUE(ClosedByServer(fd));
    pollfd p{pipeRead.get(), POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&p, 1, 10000) == 1 && read(pipeRead.get(), &byte, 1) == 0)
        << "the server still holds a passed descriptor";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server_.pid()).size() <= baseline; }))
        << OpenDescriptors(server_.pid()).size() << " descriptors open, " << baseline << " before";
    std::string name;
    EXPECT_EQ(good->get_Name(&name), S_OK);
  }
}

TEST_F(OutOfProcessTest, AListenerOutOfDescriptorsPausesAndServesAgainOnceSomeAreFree) {
  StartServer({"--log-to-stderr"}, /*mergeStderr=*/true);
  ComPtr<ITestObject> good = Connect();
  ASSERT_TRUE(good);
  const pid_t pid = server_.pid();
  // The server may open only a few more descriptors than it holds now.
  std::vector<int> open = OpenDescriptors(pid);
  ASSERT_FALSE(open.empty());
  const rlim_t limit = static_cast<rlim_t>(*std::max_element(open.begin(), open.end())) + 1 + 4;
  rlimit old{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit lowered{limit, old.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  // Peers that say hello and stay take what is left; more wait in the listener's backlog.
  const std::string hello = Frame(wire::Hello{});
  std::vector<UniqueFd> hogs;
  for (size_t i = 0; i < limit - open.size() + 8; ++i) {
    hogs.push_back(ConnectRaw());
    ASSERT_TRUE(hogs.back());
    SendAll(hogs.back(), hello);
  }
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(pid).size() == limit; }));

  // Starved, the server must not spin on its listening socket, nor fill its log. Reading its
  // output meanwhile keeps a chatty server from blocking on a full pipe instead.
  const long ticksBefore = CpuTicks(pid);
  ASSERT_GE(ticksBefore, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string line;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (!server_.ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) &&
        std::chrono::steady_clock::now() < until)
      break;  // its output ended
  }
  const long spent = CpuTicks(pid) - ticksBefore;
  // A spinning loop spends about all of the 200 ticks of these two seconds.
  EXPECT_LT(spent, 40) << "CPU ticks spent while starved";
  size_t acceptLogs = 0;
  for (const std::string& l : server_.lines())
    if (l.find("accept on") != std::string::npos) ++acceptLogs;
  EXPECT_GE(acceptLogs, 1u) << "the shortage is not logged";
  EXPECT_LE(acceptLogs, 2u) << "the shortage is logged over and over";

  // Once peers go, their descriptors serve new ones; the old client was never dropped. (No call
  // is made while starved: the sanitizers' checks need a free descriptor of their own.)
  hogs.clear();
  UniqueFd fresh = ConnectRaw();
  ASSERT_TRUE(fresh);
  SendAll(fresh, hello);
  wire::Message m;
  ASSERT_TRUE(ReadMessage(fresh, &m));
  EXPECT_TRUE(std::holds_alternative<wire::Hello>(m));
  ComPtr<ITestObject> again = Connect();
  ASSERT_TRUE(again);
  std::string name;
  EXPECT_EQ(again->get_Name(&name), S_OK);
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
  // The peer must really be another user: a forked copy of this test that gives up root. It is
  // a child of a threaded process, so it makes only async-signal-safe calls; its socket goes
  // with it when it exits.
  ForkedChild peer([&]() -> int {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 'x';
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 'c';
    (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);  // may already be closed
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    return n <= 0 ? 'r' : 'a';  // refused (closed) or answered
  });
  ASSERT_TRUE(peer.Started());
  EXPECT_EQ(peer.Result(), 'r');
  (void)peer.Finish();  // its exit status says nothing about the server
  ComPtr<ITestObject> good = Connect();
  std::string name;
  EXPECT_EQ(good->get_Name(&name), S_OK);
}

}  // namespace
