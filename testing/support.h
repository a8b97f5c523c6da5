// Test support: small helpers every folder's tests share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/unique_fd.h"

namespace merrowtide::testing {

// Polls cond until it holds or limit runs out (a bounded wait on a real effect, instead of a
// sleep); the last answer of cond.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The source tree (MERROWTIDE_SOURCE_DIR, set by the test runner).
std::string SourceDir();
// A file of the build tree: MERROWTIDE_BINARY_DIR/relative, or, without that variable, relative
// to the nearest folder above this test program that holds CMakeCache.txt.
std::string BinaryPath(const std::string& relative);

std::string ReadFile(const std::string& path);
// Writes data to path (created 0600, replaced whole); throws when it cannot.
void WriteFile(const std::string& path, const std::string& data);

// A listening TCP socket on 127.0.0.1 at a port the kernel picks and the socket keeps (invalid
// on failure).
base::UniqueFd ListenOnLoopback(int backlog, uint16_t* port);

// A port for a server or peer that a test starts on a number it gives it (and may start again on
// the same number): one of a block of ports this process holds alone on the machine (blocks are
// taken with an abstract Unix socket each, so they go when the process does), outside the range
// from which the kernel gives client sockets their ports (so no connection of any program can
// hold it), never handed out twice in a process, and free on every address, TCP and UDP, when
// handed out. Where the kernel leaves no such room (or every block is held) it falls back to a
// port that was free a moment ago, and says so once on stderr.
uint16_t FreePort();

// The ports of block `block` (block * kPortBlockSize on) are held by a process while the abstract
// Unix socket named by PortBlockLockName(block) is bound; testing/test_ports.py takes blocks the
// same way.
inline constexpr uint16_t kPortBlockSize = 64;
std::string PortBlockLockName(int block);
// The blocks FreePort takes from on this machine, [*first, *last]; false when there are none.
bool PortBlockRange(int* first, int* last);
// A connected TCP socket to 127.0.0.1:port (invalid on failure).
base::UniqueFd ConnectToLoopback(uint16_t port);

// The calling thread's id, for WaitsInPoll.
pid_t ThreadId();
// True once thread tid of this process sleeps in poll (its socket or event wait) within limit: a
// test that must act while a worker waits, not before it gets there, waits for this.
bool WaitsInPoll(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// This process's TCP connections to 127.0.0.1:port: the bytes that reached them in all, and how
// many of those still wait to be read.
struct Received {
  uint64_t bytes = 0;
  size_t unread = 0;
};
Received ReceivedFrom(uint16_t port);

// A listening socket that never accepts: connections complete in its backlog and stay silent, so
// a client reading from one blocks until its wait ends.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(128, &port_)) {}
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  base::UniqueFd fd_;
};

}  // namespace merrowtide::testing
