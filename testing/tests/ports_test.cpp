// The ports that test servers and peers are started on: outside the kernel's range for client
// sockets, never the same twice in a process, never one that another socket holds, and never one
// that another test process (C++ or Python) has been or can be given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "testing/child_process.h"
#include "testing/support.h"

namespace merrowtide::testing {
namespace {

std::vector<uint16_t> Take(int count) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) ports.push_back(FreePort());
  return ports;
}

int BlockOf(uint16_t port) { return port / kPortBlockSize; }

// Whether some process holds the block's lock.
bool Held(int block) {
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string name = PortBlockLockName(block);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 && errno == EADDRINUSE;
}

TEST(FreePort, PortsLieOutsideTheClientRangeInBlocksAndComeOnce) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(low, 0);
  int first = 0, last = 0;
  ASSERT_TRUE(PortBlockRange(&first, &last));
  // Three blocks' worth: the process takes more blocks as it needs them.
  const std::vector<uint16_t> ports = Take(3 * kPortBlockSize);
  std::set<uint16_t> seen;
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(seen.insert(port).second) << "handed out twice";
    EXPECT_GE(port, 1024);
    EXPECT_TRUE(port < low || port > high) << "inside the client range " << low << "-" << high;
    EXPECT_GE(BlockOf(port), first);
    EXPECT_LE(BlockOf(port), last);
  }
}

// A port that a socket holds on any address, TCP or UDP, listening or not, is passed over.
TEST(FreePort, APortHeldByAnotherSocketIsPassedOver) {
  struct Case {
    const char* name;
    int type;
    uint32_t address;
    bool listen;
  };
  const std::vector<Case> cases = {
      {"TCP listener on another loopback address", SOCK_STREAM, 0x7f000007, true},
      {"TCP socket bound on every address", SOCK_STREAM, INADDR_ANY, false},
      {"UDP socket on 127.0.0.1", SOCK_DGRAM, INADDR_LOOPBACK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port after one handed out, in the same block, is the one FreePort would hand out next.
    // An earlier process's connections may still wait out TIME_WAIT on it, which a holder without
    // address reuse cannot bind over (and FreePort rightly can): such a port is passed over here.
    base::UniqueFd holder;
    uint16_t held = 0;
    for (int tries = 0; !holder && tries < 2 * kPortBlockSize; ++tries) {
      const uint16_t port = FreePort();
      if ((port + 1) % kPortBlockSize == 0) continue;
      held = static_cast<uint16_t>(port + 1);
      holder.reset(::socket(AF_INET, c.type | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(holder);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(c.address);
      addr.sin_port = htons(held);
      if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) holder.reset();
    }
    ASSERT_TRUE(holder) << "no port could be held";
    if (c.listen) {
      ASSERT_EQ(::listen(holder.get(), 1), 0);
    }
    EXPECT_NE(FreePort(), held);
  }
}

// A Python test (testing/test_ports.py) and this process, taking ports in turn while both run,
// get none of the same; neither does a forked copy of this process.
TEST(FreePort, NoTwoProcessesShareAPort) {
  std::set<uint16_t> mine;
  for (uint16_t port : Take(10)) mine.insert(port);

  ChildProcess python;
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "from test_ports import PortBlock\n"
      "block = PortBlock()\n"
      "print('PORTS ' + ' '.join(str(block.take()) for _ in range(2 * 64)), flush=True)\n"
      "sys.stdin.read()\n";
  std::string error;
  ASSERT_TRUE(python.Start({"/usr/bin/python3", "-c", script, SourceDir() + "/testing"}, {}, true, &error)) << error;
  const std::string line = python.WaitLine("PORTS ", std::chrono::seconds(20));
  ASSERT_FALSE(line.empty()) << python.ReadAll(std::chrono::seconds(1));
  std::set<uint16_t> theirs;
  std::istringstream in(line.substr(6));
  for (int port = 0; in >> port;) theirs.insert(static_cast<uint16_t>(port));
  ASSERT_EQ(theirs.size(), 2u * kPortBlockSize);

  // Taken while the Python process holds its blocks: a block of its own, not one of the others.
  for (uint16_t port : Take(2 * kPortBlockSize)) mine.insert(port);
  for (uint16_t port : theirs) EXPECT_EQ(mine.count(port), 0u) << port << " given to both";
  std::set<int> myBlocks, theirBlocks;
  for (uint16_t port : mine) myBlocks.insert(BlockOf(port));
  for (uint16_t port : theirs) theirBlocks.insert(BlockOf(port));
  for (int block : theirBlocks) EXPECT_EQ(myBlocks.count(block), 0u) << "block " << block << " held by both";
  // Each holds the blocks it takes from, until it ends.
  for (int block : myBlocks) EXPECT_TRUE(Held(block)) << block;
  for (int block : theirBlocks) EXPECT_TRUE(Held(block)) << block;
  python.CloseInput();
  EXPECT_EQ(python.Wait(), 0);
  for (int block : theirBlocks) EXPECT_FALSE(Held(block)) << block << " still held after its process ended";

  const int lastBlock = BlockOf(FreePort());
  ForkedChild child([&] { return BlockOf(FreePort()) == lastBlock ? 1 : 0; });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Result(), 0) << "a forked process went on in its parent's block";
}

}  // namespace
}  // namespace merrowtide::testing
