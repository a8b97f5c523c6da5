/*
 * Runs a non-blocking IPv4 TCP socket and offers blocking operations with time-outs on top of it.
 * Connect, Send and Fill try the system call first and, when it cannot finish at once, wait in
 * WaitSocket, which repeats PollSocket until the socket is ready, the time is up or a stop is
 * requested. Received bytes pass through one buffer, which Fill refills once m_nReadPos has
 * reached m_nBufferLen and from which GetByte, Read and the line readers take. Connect and Close
 * reset both positions, so bytes of an old connection do not leak into the next.
 */
#include "foundation/net/buffered_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait: stop requests and closed sockets are looked at at least this often.
constexpr int kSliceMs = 1000;

}  // namespace

// By the time this destructor runs the derived part is gone, so this class's Close is the one that
// runs; an override is not called.
CBufferedSocket::~CBufferedSocket() { CBufferedSocket::Close(); }

bool CBufferedSocket::Close() {
  if (!m_socket) return false;
  // The connection is gone either way; a failed close (logged by the owner) changes nothing.
  (void)m_socket.Close();
  m_nReadPos = 0;
  m_nBufferLen = 0;
  return true;
}

bool CBufferedSocket::IsOpen() const { return m_socket.valid(); }

bool CBufferedSocket::ShouldAbort() {
  const merrowtide::Event* threadStop = merrowtide::ThreadStopEvent();
  return (m_pStopEvent != nullptr && m_pStopEvent->IsSet()) ||
         (threadStop != nullptr && threadStop->IsSet());
}

// A stop event wakes the poll early but gives 0, the same as a time-out; WaitSocket then finds the
// reason through ShouldAbort.
int CBufferedSocket::PollSocket(short events, int timeoutMs) {
  pollfd fds[3];
  nfds_t count = 0;
  fds[count++] = pollfd{m_socket.get(), events, 0};
  if (m_pStopEvent != nullptr) fds[count++] = pollfd{m_pStopEvent->Fd(), POLLIN, 0};
  const merrowtide::Event* threadStop = merrowtide::ThreadStopEvent();
  if (threadStop != nullptr && threadStop != m_pStopEvent)
    fds[count++] = pollfd{threadStop->Fd(), POLLIN, 0};
  int rc = poll(fds, count, timeoutMs);
  // An interrupted poll counts as nothing ready, so WaitSocket works out the time left and polls
  // again.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  // Error and hang-up flags, which poll reports unasked, also count as ready; the system call that
  // follows then picks up the actual error.
  return fds[0].revents != 0 ? 1 : 0;
}

// A wait of 2500 ms polls for about 1000, 1000 and 500 ms and then once more with 0. A time-out of
// 0 goes straight to that last test. Readiness is looked at before the stop events, so a ready
// socket wins over a stop request.
DWORD CBufferedSocket::WaitSocket(short events, DWORD timeoutMs) {
  const bool forever = timeoutMs == merrowtide::kInfinite;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  for (;;) {
    int slice = kSliceMs;
    bool last = false;
    if (!forever) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        slice = 0;  // one last test once the time is up
        last = true;
      } else if (left < kSliceMs) {
        slice = static_cast<int>(left);
      }
    }
    int rc = PollSocket(events, slice);
    if (rc > 0) return kWaitReady;
    if (rc < 0) m_nLastError = errno;
    if (rc < 0 || last || !IsOpen() || ShouldAbort()) return kWaitTimeout;
  }
}

bool CBufferedSocket::Connect(const std::string& host, uint16_t port) {
  if (IsOpen()) Close();
  m_nReadPos = 0;
  m_nBufferLen = 0;

  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
      // getaddrinfo returns its own codes, and only EAI_SYSTEM leaves the cause in errno. The
      // others become EHOSTUNREACH, so GetLastError() still gives an errno value.
      m_nLastError = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
      errno = m_nLastError;
      return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
  }
  if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_BROADCAST)) {
    m_nLastError = EADDRNOTAVAIL;
    errno = m_nLastError;
    return false;
  }

  m_socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_socket) {
    m_nLastError = errno;
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  int error = 0;
  if (connect(m_socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    error = errno;
    // An interrupted connect goes on in the background just like one in progress, so it is waited
    // for and not called again.
    if (error == EINPROGRESS || error == EINTR) {
      // No limit of our own: the kernel gives up on an unanswered connect by itself. A stop
      // request ends the wait.
      if (WaitSocket(POLLOUT, merrowtide::kInfinite) != kWaitReady) {
        error = ECANCELED;
      } else {
        // Being writable only means that the attempt is over; SO_ERROR tells how it ended, with 0
        // for success.
        socklen_t length = sizeof error;
        if (getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  if (error != 0) {
    Close();
    // Set after Close, which may change errno, so the caller sees the cause of the failed connect.
    m_nLastError = error;
    errno = error;
    return false;
  }
  // The mail protocols are lock-step: without this every small write after a larger one waits
  // for the peer's delayed acknowledgement.
  int one = 1;
  (void)setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // only costs speed if refused
  return true;
}

bool CBufferedSocket::Send(const char* data, size_t length) {
  if (!IsOpen()) return false;
  const bool forever = m_dwSendTimeoutMs == merrowtide::kInfinite;
  // One deadline serves the whole buffer: each wait gets only the time still left, so partial
  // progress does not start the time-out afresh.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : m_dwSendTimeoutMs);
  while (length > 0) {
    ssize_t n = send(m_socket.get(), data, length, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      DWORD wait = merrowtide::kInfinite;
      if (!forever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = left > 0 ? static_cast<DWORD>(left) : 0;
      }
      if (WaitSocket(POLLOUT, wait) == kWaitReady) continue;
      // A half-sent command or message cannot be taken back: the connection is unusable.
      m_nLastError = ShouldAbort() ? ECANCELED : ETIMEDOUT;
    } else {
      // A send that returns 0 sets no errno, so EPIPE stands in for it.
      m_nLastError = n < 0 ? errno : EPIPE;
    }
    Close();
    return false;
  }
  return true;
}

// Stores at the start of the buffer, so it must be called only when the buffered bytes are used
// up; unread ones would be overwritten.
bool CBufferedSocket::Fill(DWORD timeoutMs) {
  if (!IsOpen()) return false;
  // The loop step sets waited, so a receive that still finds nothing after the wait ends the call
  // instead of waiting a second time.
  for (bool waited = false;; waited = true) {
    ssize_t n = recv(m_socket.get(), m_buffer, kBufferSize, MSG_DONTWAIT);
    if (n > 0) {
      m_nReadPos = 0;
      m_nBufferLen = static_cast<int>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) {
      waited = false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (timeoutMs == 0 || waited) return false;
      if (WaitSocket(POLLIN, timeoutMs) != kWaitReady)
        return false;
      continue;
    }
    // Error 0 marks an orderly close by the peer and tells it apart from a failed receive.
    m_nLastError = n == 0 ? 0 : errno;
    Close();
    return false;
  }
}

DWORD CBufferedSocket::WaitReadable(DWORD timeoutMs) {
  if (!IsOpen()) return kWaitNoSocket;
  // Buffered bytes have already left the kernel, so a poll would not see them and could wait for
  // data that is already here.
  if (m_nReadPos < m_nBufferLen) return kWaitReady;
  return WaitSocket(POLLIN, timeoutMs);
}

bool CBufferedSocket::GetByte(char* c) {
  if (!IsOpen()) return false;
  // Fill(0) only tests, so GetByte does not wait; ReadLineUntil calls WaitReadable first for that
  // reason.
  if (m_nReadPos >= m_nBufferLen && !Fill(0)) return false;
  *c = m_buffer[m_nReadPos++];
  return true;
}

int CBufferedSocket::Read(char* buffer, int count, DWORD timeoutMs) {
  int copied = 0;
  while (copied < count) {
    // Once something has been copied the time-out drops to 0: with 200 bytes buffered and 1500
    // wanted, the call returns 200 plus whatever has already arrived.
    if (m_nReadPos >= m_nBufferLen && !Fill(copied == 0 ? timeoutMs : 0)) break;
    int n = std::min(count - copied, m_nBufferLen - m_nReadPos);
    memcpy(buffer + copied, m_buffer + m_nReadPos, static_cast<size_t>(n));
    m_nReadPos += n;
    copied += n;
  }
  return copied;
}

bool CBufferedSocket::ReadLine(char* buffer, int size, DWORD timeoutSec) {
  DWORD timeoutMs = merrowtide::kInfinite;
  // Large values are capped at kInfinite - 1, so the multiplication cannot overflow and a finite
  // time-out cannot turn into an endless one.
  if (timeoutSec != 0xFFFFFFFFu)
    timeoutMs = timeoutSec >= (merrowtide::kInfinite - 1) / 1000 ? merrowtide::kInfinite - 1 : timeoutSec * 1000;
  return ReadLineUntil(buffer, size, timeoutMs, false);
}

bool CBufferedSocket::ReadLineWithin(char* buffer, int size, DWORD timeoutMs) {
  return ReadLineUntil(buffer, size, timeoutMs, true);
}

bool CBufferedSocket::ReadLineUntil(char* buffer, int size, DWORD timeoutMs, bool whole) {
  if (buffer == nullptr || size <= 0) return false;
  buffer[0] = '\0';
  const bool forever = timeoutMs == merrowtide::kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  int stored = 0;
  while (stored < size - 1) {
    if (!IsOpen()) return false;
    DWORD wait = timeoutMs;
    // With whole set, the wait shrinks towards the common deadline; otherwise every byte gets the
    // full timeoutMs again.
    if (whole && !forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    if (WaitReadable(wait) != kWaitReady) {
      m_nLastError = kWaitTimeout;
      return false;
    }
    char c;
    if (!GetByte(&c)) return false;
    if (c == '\n') break;
    // A stored NUL would end the C string early and hide the rest of the line from the caller.
    if (c == '\0') continue;
    buffer[stored++] = c;
  }
  if (stored > 0 && buffer[stored - 1] == '\r') --stored;
  buffer[stored] = '\0';
  return true;
}
