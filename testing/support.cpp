/*
 * Gives tests their shared helpers: polling for a condition, locating and handling files, loopback
 * sockets, free ports, and a look at the process's own threads and sockets through /proc. FreePort
 * draws on one process-wide PortBlocks, which claims whole blocks of ports so that test processes
 * running side by side do not hand out the same ones. Failures are reported in different ways:
 * WriteFile throws, the socket helpers return an invalid descriptor, and ReadFile returns an empty
 * string.
 */
#include "testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace merrowtide::testing {

// Checks cond at growing intervals: the pauses are 1, 2, 4, 8 and 16 ms, then 32 ms from there on,
// so quick changes are seen early and slow ones cost little CPU.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  // One last check after the deadline, so that a change during the final sleep still counts; with
  // a limit of 0 it is the only check.
  return cond();
}

std::string SourceDir() {
  const char* dir = std::getenv("MERROWTIDE_SOURCE_DIR");
  return dir ? dir : "";
}

// The environment variable wins when set and not empty. Otherwise the search climbs from the
// running executable's folder to the nearest one holding CMakeCache.txt, the top of a CMake build
// tree.
std::string BinaryPath(const std::string& relative) {
  if (const char* dir = std::getenv("MERROWTIDE_BINARY_DIR"); dir && *dir)
    return std::string(dir) + "/" + relative;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!ec && !p.empty() && p != p.root_path() && !std::filesystem::exists(p / "CMakeCache.txt"))
    p = p.parent_path();
  return (p / relative).string();
}

// A file that cannot be opened reads as "". WaitsInPoll relies on this when the thread it watches
// has ended.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create " + path);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd.get(), p, left);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (!fd.Close()) throw std::runtime_error("cannot close " + path);
}

base::UniqueFd ListenOnLoopback(int backlog, uint16_t* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, so the kernel picks a free port at bind; getsockname then writes the
  // chosen one back into addr.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::UniqueFd();
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

namespace {

// Below it a port needs a privilege that a test may run without.
constexpr int kLowestPort = 1024;

// Tries the port for both TCP and UDP on all addresses. Each probe socket closes at the end of its
// round, so the port is unbound again when this returns.
bool BindsOnEveryAddress(uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int one = 1;
    // As the servers bind: their own earlier connections, waiting out TIME_WAIT, do not count.
    if (type == SOCK_STREAM && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  }
  return true;
}

// Hands out ports one after another from blocks this process has claimed. A claim is a bound
// abstract Unix socket: the kernel lets only one socket have the name and frees it when the last
// descriptor closes, so a crashed process leaves no stale claim behind.
class PortBlocks {
 public:
  uint16_t Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != ::getpid()) {
      // A forked copy of a test process: the blocks stay its parent's (whose sockets keep them).
      owner_ = ::getpid();
      held_.clear();
      next_ = end_ = 0;
    }
    for (;;) {
      // Take is called only when the current block is used up. Ports that turn out busy are passed
      // over for good, since next_ has already moved on.
      if (next_ >= end_ && !Take()) return Fallback();
      const uint16_t port = static_cast<uint16_t>(next_++);
      if (BindsOnEveryAddress(port)) return port;
    }
  }

 private:
  bool Take() {
    int first = 0, last = 0;
    if (!PortBlockRange(&first, &last)) return false;
    const int count = last - first + 1;
    // The processes of a run start their search at different blocks, so they seldom meet.
    const int start = static_cast<int>(owner_ % count);
    // Visits every block once, wrapping around: with blocks 11 to 13 and a start of 2 the order is
    // 13, 11, 12. Blocks this process already holds fail to bind like anyone else's.
    for (int i = 0; i < count; ++i) {
      const int block = first + (start + i) % count;
      base::UniqueFd lock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!lock) return false;
      const std::string name = PortBlockLockName(block);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
      // Every byte within the length is part of an abstract name, so the length must end with the
      // name; passing sizeof addr would add the trailing zeros to it.
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(lock.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) continue;  // held
      held_.push_back(std::move(lock));
      next_ = block * kPortBlockSize;
      end_ = next_ + kPortBlockSize;
      return true;
    }
    return false;
  }

  uint16_t Fallback() {
    if (!warned_) {
      warned_ = true;
      std::fprintf(stderr, "FreePort: no block of test ports is free outside the kernel's client port range; "
                           "handing out ports the kernel picks, which a client socket may hold\n");
    }
    uint16_t port = 0;
    base::UniqueFd fd = ListenOnLoopback(1, &port);
    // The listening socket closes on return, which leaves the port for the caller to bind; 0 means
    // that not even this worked.
    return fd ? port : 0;
  }

  std::mutex mutex_;
  pid_t owner_ = ::getpid();
  std::vector<base::UniqueFd> held_;  // one bound abstract socket per block taken
  int next_ = 0, end_ = 0;            // the ports of the newest block not handed out yet
  bool warned_ = false;
};

}  // namespace

std::string PortBlockLockName(int block) { return "merrowtide-test-ports-" + std::to_string(block); }

bool PortBlockRange(int* first, int* last) {
  int low = 32768, high = 60999;  // the kernel's default, should the file not say
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int l = 0, h = 0;
    if (range >> l >> h && l > 0 && l <= h && h <= 65535) {
      low = l;
      high = h;
    }
  }
  // Whole blocks below the client range (from the first unprivileged port) or above it, where
  // there is more room.
  const int belowFirst = (kLowestPort + kPortBlockSize - 1) / kPortBlockSize;
  // Blocks that the client range touches are left out on both sides. With a block size of 100,
  // say, and the range 32768 to 60999, the blocks below are 11 to 326 (ports 1100 to 32699) and
  // those above are 610 to 654 (ports 61000 to 65499).
  const int belowLast = low / kPortBlockSize - 1;
  const int aboveFirst = high / kPortBlockSize + 1;
  const int aboveLast = 65536 / kPortBlockSize - 1;
  const int below = belowLast - belowFirst + 1, above = aboveLast - aboveFirst + 1;
  if (below <= 0 && above <= 0) return false;
  *first = below >= above ? belowFirst : aboveFirst;
  *last = below >= above ? belowLast : aboveLast;
  return true;
}

// The port is not kept bound, so another program can still take it before the caller does;
// DovecotServer::Start tries again with a new one for that reason.
uint16_t FreePort() {
  static PortBlocks* blocks = new PortBlocks;  // never destroyed: a peer may still ask at exit
  return blocks->Next();
}

base::UniqueFd ConnectToLoopback(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A refused connection gives an invalid descriptor, which a caller such as Greets takes as not
  // ready yet.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::UniqueFd();
  return fd;
}

// The kernel's thread id, as used under /proc/self/task; a thread calls this itself and passes the
// result to whoever calls WaitsInPoll.
pid_t ThreadId() { return ::gettid(); }

bool WaitsInPoll(pid_t tid, std::chrono::milliseconds limit) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  return Eventually(
      [&] {
        // The state follows the name, which is in parentheses and may hold anything.
        const std::string stat = ReadFile(task + "/stat");
        // Searching from the end copes with a name that holds parentheses: in "71 (a) b) S 1" the
        // last one is followed by a space and then the state. S is an interruptible sleep.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
        long call = -1;
        // The first field is the number of the system call the thread is in. For a thread that is
        // not blocked the file says "running", which does not parse and so matches neither call.
        std::istringstream(ReadFile(task + "/syscall")) >> call;
#ifdef SYS_poll
        // Some architectures, such as arm64, have only ppoll.
        if (call == SYS_poll) return true;
#endif
        return call == SYS_ppoll;
      },
      limit);
}

Received ReceivedFrom(uint16_t port) {
  Received received;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    int waiting = 0;
    // Each test guards the next, and a descriptor that fails one is skipped, such as a plain file,
    // a listening socket or one closed since the folder was listed.
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && peer.sin_family == AF_INET &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port &&
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 && ::ioctl(fd, FIONREAD, &waiting) == 0) {
      received.bytes += info.tcpi_bytes_received;
      received.unread += static_cast<size_t>(waiting);
    }
  }
  return received;
}

}  // namespace merrowtide::testing
