// Who gets a connection place, and who makes way for whom: the one admission policy of the
// listeners that strangers can reach (the SMTP and POP3 servers and the remote-access gateway).
//
// A connection is pending from its accept until it has shown that it is a real client (the
// gateway and POP3: it logged in; SMTP: it sent a command), and established from then on.
//   - Every address has a share of the places (maxPerAddress, and of the pending ones
//     maxPendingPerAddress): a connection beyond its address's share is refused, and only that
//     address's connections are. A privileged connection (the mail servers: a client allowed to
//     relay, such as the list server) has no share limit and never makes way.
//   - When the pending places are full, a new connection takes the place of the pending one
//     silent longest, whose socket is shut down (the session that holds it sees its peer gone and
//     ends). When all places are full, it takes the place of the connection silent longest among
//     the pending ones and, where established connections give way too (establishedGiveWay: the
//     mail servers), the established ones silent for at least quietBeforeGivingWay. Failing that
//     (every connection is busy), it takes a place of the address that holds the most, when that
//     address holds more than one more than the newcomer's: so no small set of addresses holds
//     every place. That address gives up none that is at work: receiving data (Receiving; data
//     slower than minDataRate is silence, and goes by the rule before), or whose input the server
//     is still working on (Working, such as a message being stored: cut off then, its client
//     would never learn that the message was taken, and send it again; such a connection never
//     makes way at all). When nobody makes way, a new connection is refused, but a privileged
//     one is admitted beyond the places.
//   - Silence: a connection is silent from its admission until the session says it heard a
//     whole command (Heard). Data that the session receives, or that the peer takes from it
//     (Received), counts as no silence while it moves at minDataRate or faster; slower, the
//     shortfall counts as silence (a peer that trickles its data, or reads what it asked for as
//     slowly, is as good as silent).
//   - A pending connection must finish within pendingTimeout; each listener enforces it where
//     it waits for its peer. A session ends its data once its silence reaches dataStallTimeout.
//   - Failed logins make later ones wait (backoff.h); each admission has one such memory.
//
// Addresses are IPv4 in network order (the listeners listen on IPv4 only). Thread-safe; nothing
// here logs. A Place must be given up before the socket it was admitted with is closed, so that
// an eviction never shuts down a descriptor number that was meanwhile given to another
// connection. Heard, Receiving, Working and Received are called by the session that holds the
// place only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/admission/backoff.h"

namespace merrowtide::admission {

inline constexpr size_t kUnlimited = SIZE_MAX;

struct Limits {
  size_t maxPlaces = 1000;            // connections at once, pending and established
  size_t maxPending = 1000;           // of them pending
  size_t maxEstablished = 1000;       // of them established
  size_t maxPerAddress = kUnlimited;  // connections of one address, pending and established
  size_t maxPendingPerAddress = kUnlimited;
  std::chrono::milliseconds pendingTimeout{60000};
  // Whether established connections make way for newcomers too (else they never do).
  bool establishedGiveWay = false;
  // How long an established connection must have been silent before it makes way: a client
  // that is busy is not cut off for a newcomer, who is refused instead.
  std::chrono::milliseconds quietBeforeGivingWay{1000};
  // Bytes a second of data that count as no silence.
  uint32_t minDataRate = 1024;
  // Silence in which a session gives up the data it is receiving (RFC 5321 4.5.3.2: the
  // receiver waits for data blocks for some minutes).
  std::chrono::milliseconds dataStallTimeout{300000};
};

class Admission;

// What a connection's session does, as its place tells the admission.
struct Activity {
  // The steady clock's ticks since which the connection is silent.
  std::atomic<int64_t> quietSince{0};
  // Its peer sends data (Receiving).
  std::atomic<bool> receiving{false};
};

// A connection's place, given up when destroyed (or by Release). Move-only.
class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept { *this = std::move(other); }
  Place& operator=(Place&& other) noexcept;
  ~Place() { Release(); }

  // The connection is established from now on: it no longer counts as pending (and makes way
  // only where established ones do). False when the established places are full (the place stays
  // pending), or when it was evicted.
  [[nodiscard]] bool Establish();
  // True once another connection took this place.
  bool Evicted() const;
  void Release();
  // The peer sent a whole command, or the server has done what it asked: silent from now.
  void Heard();
  // The peer sends its data from now until Heard or Working.
  void Receiving();
  // The server works on what the peer sent: not silent, and making way for nobody, until Heard
  // or Received.
  void Working();
  // Bytes of data moved (the peer sent them, or took them from the server): they make up for
  // their share of the silence at minDataRate.
  void Received(size_t bytes);
  // How long the connection has been silent (zero for an empty place).
  std::chrono::steady_clock::duration Silence() const;

  // The admission that gave the place (null for an empty place), and the connection's address.
  Admission* admission() const { return admission_.get(); }
  uint32_t address() const { return address_; }
  explicit operator bool() const { return admission_ != nullptr; }

 private:
  friend class Admission;
  std::shared_ptr<Admission> admission_;
  // Shared with its entry.
  std::shared_ptr<Activity> activity_;
  uint64_t id_ = 0;
  uint32_t address_ = 0;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  enum class Verdict { kAdmitted, kAddressFull, kFull };
  static const char* VerdictText(Verdict v);

  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // now: the clock (tests pass one of their own; by default the steady clock).
  static std::shared_ptr<Admission> Create(Limits limits, BackoffLimits backoff = {}, Now now = nullptr);

  // A connection from address on socket fd wants a place. Admitted, *place holds it (pending),
  // possibly taken from another connection (see above), whose socket is then shut down.
  [[nodiscard]] Verdict Admit(uint32_t address, int fd, Place* place, bool privileged = false);

  const Limits& limits() const { return limits_; }
  Backoff& backoff() { return backoff_; }

  // Counts, for tests and logs.
  size_t Pending();
  size_t Established();

 private:
  friend class Place;
  struct Entry {
    uint32_t address;
    int fd;
    bool pending;
    bool privileged;
    std::shared_ptr<Activity> activity;
  };
  struct AddressCount {
    size_t all = 0;
    size_t pending = 0;
  };
  using Entries = std::map<uint64_t, Entry>;
  Admission(Limits limits, BackoffLimits backoff, Now now)
      : limits_(limits), backoff_(backoff), now_(std::move(now)) {}
  int64_t Ticks() const;
  void Remove(Entries::iterator it);  // with mutex_ held, and the ones below too
  // The connection that makes way for a newcomer from address when every place is taken, or end.
  Entries::iterator MakingWay(uint32_t address, int64_t now);
  // The pending connection silent longest, or end.
  Entries::iterator QuietestPending();
  bool Establish(uint64_t id);
  bool Holds(uint64_t id);
  void Release(uint64_t id);

  const Limits limits_;
  Backoff backoff_;
  const Now now_;
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Entry> entries_;  // every place held
  std::set<uint64_t> pending_;         // ids of the pending ones
  size_t established_ = 0;
  std::unordered_map<uint32_t, AddressCount> perAddress_;
};

}  // namespace merrowtide::admission
