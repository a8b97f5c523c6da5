// Status reports between a service and its manager, in the sd_notify protocol: one datagram of
// "KEY=value" lines ("READY=1", "STOPPING=1", "STATUS=...") to the AF_UNIX socket named by
// $NOTIFY_SOCKET (a path, or "@name" in the abstract namespace). systemd listens there for units
// of Type=notify; the direct backend listens the same way for the services it starts.
//
// Failures: NotifyServiceManager returns false when no manager listens ($NOTIFY_SOCKET unset) or
// the datagram cannot be sent; a service goes on either way.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/unique_fd.h"

namespace merrowtide::service {

[[nodiscard]] bool NotifyServiceManager(const std::string& state);

// The listening end. Only datagrams from the process named by Accept count (systemd's
// NotifyAccess=main): any local process could otherwise claim a service is ready.
class NotifySocket {
 public:
  NotifySocket() = default;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Binds a fresh abstract address. False (with *error) when no socket can be made.
  [[nodiscard]] bool Open(std::string* error);
  // The value for $NOTIFY_SOCKET.
  const std::string& Address() const { return m_address; }
  int Fd() const { return m_fd.get(); }

  enum class Received { Message, Watched, TimedOut };
  // Waits up to timeoutMs for a datagram from pid (Message, with its text) or for watchFd, when
  // not -1, to become readable (Watched). Datagrams from other processes are dropped.
  Received Receive(pid_t pid, int timeoutMs, std::string* text, int watchFd = -1);

 private:
  base::UniqueFd m_fd;
  std::string m_address;
};

}  // namespace merrowtide::service
