#include "platform/remote/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace merrowtide::remote {

namespace {

// Four TLS records' worth each way: a large object call crosses in few rounds.
constexpr size_t kBufferBytes = 64 * 1024;
// After bytes moved, the relay tries again without sleeping for this long before it sleeps in
// poll: a call's answer usually comes within tens of microseconds, and waking a sleeping thread
// costs about as long again, at each of the two relays a call crosses, both ways. Only this long
// after a connection's last bytes, and only a few relays of a process at once, so that many busy
// connections do not eat the processors.
constexpr auto kSpinAfterActivity = std::chrono::microseconds(100);

std::atomic<unsigned> g_spinning{0};

unsigned MaxSpinning() {
  static const unsigned max = std::max(1u, std::thread::hardware_concurrency() / 4);
  return max;
}

// A place among the relays that spin, held while this one spins.
class SpinSlot {
 public:
  ~SpinSlot() { Leave(); }
  [[nodiscard]] bool Take() {
    if (held_) return true;
    unsigned n = g_spinning.load();
    do {
      if (n >= MaxSpinning()) return false;
    } while (!g_spinning.compare_exchange_weak(n, n + 1));
    held_ = true;
    return true;
  }
  void Leave() {
    if (held_) g_spinning.fetch_sub(1);
    held_ = false;
  }

 private:
  bool held_ = false;
};

// Bytes on their way in one direction: [start, end) of its buffer.
struct Pending {
  char* buf;
  size_t start = 0, end = 0;
  bool empty() const { return start == end; }
  bool full() const { return end == kBufferBytes; }
  void Consumed(size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }
};

// What an operation waits for before it is worth trying again (0: try now).
struct Waits {
  short read = 0, write = 0;
};

bool Transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

std::string Relay(TlsStream& tls, int local, std::chrono::milliseconds stallLimit) {
  int flags = fcntl(local, F_GETFL);
  if (flags < 0 || fcntl(local, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::string("local socket: ") + std::strerror(errno);
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * kBufferBytes);
  Pending down{buffers.get()};                // from the TLS peer to the local side
  Pending up{buffers.get() + kBufferBytes};   // from the local side to the TLS peer
  Waits tlsWaits, localWaits;
  bool tlsEnded = false, localEnded = false;
  std::string why;
  auto lastMoved = std::chrono::steady_clock::now();
  SpinSlot spin;
  for (;;) {
    bool moved = false;
    if (!tlsEnded && !down.full() && !tlsWaits.read) {
      size_t got = 0;
      switch (tls.TryRead(down.buf + down.end, kBufferBytes - down.end, &got, &why)) {
        case TlsStream::Io::kDone:
          down.end += got;
          moved = true;
          // The socket was read dry unless the library still holds bytes: the next read waits
          // for the poll, which costs nothing more when there is something.
          if (!tls.HasPending()) tlsWaits.read = POLLIN;
          break;
        case TlsStream::Io::kWantRead:
          tlsWaits.read = POLLIN;
          break;
        case TlsStream::Io::kWantWrite:
          tlsWaits.read = POLLOUT;
          break;
        case TlsStream::Io::kEnd:
          tlsEnded = true;
          break;
        case TlsStream::Io::kError:
          return "TLS: " + why;
      }
    }
    if (!down.empty() && !localWaits.write) {
      ssize_t n = ::send(local, down.buf + down.start, down.end - down.start,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        down.Consumed(static_cast<size_t>(n));
        moved = true;
      } else if (n < 0 && Transient(errno)) {
        localWaits.write = POLLOUT;
      } else {
        return "closed locally";
      }
    }
    if (!localEnded && !up.full() && !localWaits.read) {
      const size_t room = kBufferBytes - up.end;
      ssize_t n = ::recv(local, up.buf + up.end, room, MSG_DONTWAIT);
      if (n > 0) {
        up.end += static_cast<size_t>(n);
        moved = true;
        if (static_cast<size_t>(n) < room) localWaits.read = POLLIN;  // read dry, as above
      } else if (n < 0 && Transient(errno)) {
        localWaits.read = POLLIN;
      } else {
        localEnded = true;
      }
    }
    if (!up.empty() && !tlsWaits.write) {
      // A retried write passes the same bytes again, and perhaps more after them.
      size_t wrote = 0;
      switch (tls.TryWrite(up.buf + up.start, up.end - up.start, &wrote, &why)) {
        case TlsStream::Io::kDone:
          up.Consumed(wrote);
          moved = true;
          break;
        case TlsStream::Io::kWantRead:
          tlsWaits.write = POLLIN;
          break;
        case TlsStream::Io::kWantWrite:
          tlsWaits.write = POLLOUT;
          break;
        case TlsStream::Io::kEnd:
          return "closed by the peer";
        case TlsStream::Io::kError:
          return "TLS: " + why;
      }
    }
    if (tlsEnded && down.empty()) return "closed by the peer";
    if (localEnded && up.empty()) {
      tls.Shutdown();
      return "closed locally";
    }
    if (moved) {
      lastMoved = std::chrono::steady_clock::now();
      continue;
    }

    // Only what an operation waits for is polled, so a hung-up side whose bytes cannot move
    // yet does not wake this loop over and over.
    const bool readTls = !tlsEnded && !down.full();
    short tlsEvents = static_cast<short>((readTls ? tlsWaits.read : 0) |
                                         (!up.empty() ? tlsWaits.write : 0));
    short localEvents = static_cast<short>((!localEnded && !up.full() ? localWaits.read : 0) |
                                           (!down.empty() ? localWaits.write : 0));
    pollfd p[2] = {{tlsEvents ? tls.fd() : -1, tlsEvents, 0},
                   {localEvents ? local : -1, localEvents, 0}};
    const bool delivering = !down.empty() || !up.empty();
    if (std::chrono::steady_clock::now() - lastMoved < kSpinAfterActivity && spin.Take()) {
      tlsWaits = Waits{};
      localWaits = Waits{};
      continue;
    }
    spin.Leave();
    int r = poll(p, 2, delivering ? static_cast<int>(stallLimit.count()) : -1);
    if (r == 0) return "stalled";
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::string("poll: ") + std::strerror(errno);
    }
    const short tlsReady = p[0].revents, localReady = p[1].revents;
    constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
    if (tlsReady & (tlsWaits.read | kGone)) tlsWaits.read = 0;
    if (tlsReady & (tlsWaits.write | kGone)) tlsWaits.write = 0;
    if (localReady & (localWaits.read | kGone)) localWaits.read = 0;
    if (localReady & (localWaits.write | kGone)) localWaits.write = 0;
  }
}

}  // namespace merrowtide::remote
