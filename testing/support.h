// Test support: small helpers every folder's tests share.
#pragma once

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

// A listening TCP socket on 127.0.0.1 at an ephemeral port (invalid on failure).
base::UniqueFd ListenOnLoopback(int backlog, uint16_t* port);
// A port that was free a moment ago on 127.0.0.1.
uint16_t FreePort();
// A connected TCP socket to 127.0.0.1:port (invalid on failure).
base::UniqueFd ConnectToLoopback(uint16_t port);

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
