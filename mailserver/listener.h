// The accept threads of the SMTP and POP3 servers: a listening socket on the configured address
// and port, accepted connections handed to a session factory, and a cap on open sessions beyond
// which a connection gets the server's "too busy" line and is closed.
//
// Stop: the thread waits on the listening socket and the stop event together, so setting the
// stop event (or StopListener) ends it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mailserver/protocol_session.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

struct ListenerConfig {
  const char* protocol;     // "SMTP" or "pop3", for the log lines
  std::string address;      // dotted IPv4; "" = every address
  uint16_t port;
  uint32_t maxSessions;
  std::string busyReply;    // sent to a connection over the cap
  std::function<std::unique_ptr<CProtocolSession>(base::UniqueFd)> makeSession;
};

class CListener {
 public:
  // The accept loop (the thread body): binds (retrying every second until the stop event),
  // listens, accepts until the stop event or Stop.
  void Run(const ListenerConfig& config);
  // Closes the listening socket; a running accept loop ends.
  void Stop();
  // The port actually bound (0 until bound).
  uint16_t BoundPort() const { return bound_.load(); }
  int OpenSessions() const { return sessions_->load(); }

 private:
  std::mutex stopMutex_;
  std::atomic<int> socket_{-1};  // for Stop only: the accept loop owns the descriptor
  std::atomic<uint16_t> bound_{0};
  std::shared_ptr<std::atomic<int>> sessions_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace merrowtide::mail
