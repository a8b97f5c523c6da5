// The accept threads of the SMTP and POP3 servers: a listening socket on the configured address
// and port, accepted connections handed to a session factory, under the admission policy of
// platform/admission: every connection holds a place among the server's maxSessions, a client
// address holds at most a tenth of them (at least one), and when they are full a new connection
// takes the place of the one silent longest (SessionLimits). A connection beyond its address's
// share gets addressBusyReply, one for which nobody makes way the server's "too busy" line;
// either is closed at once. A client allowed to relay (relay_filter.h) is privileged.
//
// Stop: the thread waits on the listening socket and the stop event together, so setting the
// stop event (or StopListener) ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mailserver/protocol_session.h"
#include "platform/admission/admission.h"
#include "platform/base/unique_fd.h"

namespace merrowtide::mail {

struct ListenerConfig {
  const char* protocol;     // "SMTP" or "pop3", for the log lines
  std::string address;      // dotted IPv4; "" = every address
  uint16_t port;
  admission::Limits limits;
  std::string busyReply;         // sent to a connection for which no place is free
  std::string addressBusyReply;  // sent to a connection beyond its address's share
  std::function<std::unique_ptr<CProtocolSession>(base::UniqueFd)> makeSession;
  // Sessions alive at once, those still ending after they gave up their place included: at this
  // many no connection is accepted until one has ended (they wait in the listen queue), so the
  // sessions never take the descriptors the rest of the server needs.
  uint32_t maxLiveSessions = UINT32_MAX;
};

// The admission of a mail listener with maxSessions places: a tenth of them (at least one) per
// address, and firstCommand for a connection's first command. Established sessions make way too
// once silent for some seconds (or trickling their data), so neither silent clients nor slow senders
// can hold the places; clients allowed to relay (the list server) are admitted beyond their
// address's share (and beyond the places when nobody makes way) and never make way.
admission::Limits SessionLimits(uint32_t maxSessions, std::chrono::milliseconds firstCommand);

// The sessions a server may have within the process's limit of open files: a reserve is kept for
// the spool, the mailboxes, the database, the log and the send threads, and the rest is shared by
// the two servers, each session taking up to descriptorsPerSession. live: sessions alive at once;
// places: the admission's places, a fifth fewer than live when the descriptors are what limits,
// for the sessions that made way and are still ending. Logged when places is fewer than wanted
// (the "MaxConnections" setting), so that a server never runs out of descriptors.
struct SessionBudget {
  uint32_t places;
  uint32_t live;
};
SessionBudget SessionsWithinDescriptors(uint32_t wanted, uint32_t descriptorsPerSession, const char* protocol);

class CListener {
 public:
  // The accept loop (the thread body): binds (retrying every second until the stop event; the
  // first failure is logged with its reason, and the bind that ends the retries),
  // listens, accepts until the stop event or Stop.
  void Run(const ListenerConfig& config);
  // Closes the listening socket; a running accept loop ends.
  void Stop();
  // The port actually bound (0 until bound).
  uint16_t BoundPort() const { return bound_.load(); }

 private:
  std::mutex stopMutex_;
  std::atomic<int> socket_{-1};  // for Stop only: the accept loop owns the descriptor
  std::atomic<uint16_t> bound_{0};
};

}  // namespace merrowtide::mail
