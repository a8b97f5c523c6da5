// Who gets a connection place, and who makes way for whom: the one admission policy of the
// listeners that strangers can reach (the SMTP and POP3 servers and the remote-access gateway).
//
// A connection is pending from its accept until it has shown that it is a real client (the
// gateway and POP3: it logged in; SMTP: it sent a command), and established from then on.
//   - Every address has a share of the places (maxPerAddress, and of the pending ones
//     maxPendingPerAddress): a connection beyond its address's share is refused, and only that
//     address's connections are.
//   - When the places, or the pending places, are full, a new connection takes the place of the
//     oldest pending one, whose socket is shut down (the session that holds it sees its peer
//     gone and ends). Peers that connect and never finish thus cannot keep out one that finishes
//     at once. Only when no connection is pending is a new one refused.
//   - A pending connection must finish within pendingTimeout; each listener enforces it where
//     it waits for its peer.
//   - Failed logins make later ones wait (backoff.h); each admission has one such memory.
//
// Addresses are IPv4 in network order (the listeners listen on IPv4 only). Thread-safe; nothing
// here logs. A Place must be given up before the socket it was admitted with is closed, so that
// an eviction never shuts down a descriptor number that was meanwhile given to another
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
};

class Admission;

// A connection's place, given up when destroyed (or by Release). Move-only.
class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept { *this = std::move(other); }
  Place& operator=(Place&& other) noexcept;
  ~Place() { Release(); }

  // The connection is established from now on: it no longer counts as pending and is never
  // evicted. False when the established places are full (the place stays pending), or when it
  // was evicted.
  [[nodiscard]] bool Establish();
  // True once another connection took this place.
  bool Evicted() const;
  void Release();

  // The admission that gave the place (null for an empty place), and the connection's address.
  Admission* admission() const { return admission_.get(); }
  uint32_t address() const { return address_; }
  explicit operator bool() const { return admission_ != nullptr; }

 private:
  friend class Admission;
  std::shared_ptr<Admission> admission_;
  uint64_t id_ = 0;
  uint32_t address_ = 0;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  enum class Verdict { kAdmitted, kAddressFull, kFull };
  static const char* VerdictText(Verdict v);

  static std::shared_ptr<Admission> Create(Limits limits, BackoffLimits backoff = {});

  // A connection from address on socket fd wants a place. Admitted, *place holds it (pending),
  // possibly taken from the oldest pending connection, whose socket is then shut down.
  [[nodiscard]] Verdict Admit(uint32_t address, int fd, Place* place);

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
  };
  struct AddressCount {
    size_t all = 0;
    size_t pending = 0;
  };
  Admission(Limits limits, BackoffLimits backoff) : limits_(limits), backoff_(backoff) {}
  void Remove(std::map<uint64_t, Entry>::iterator it);  // with mutex_ held
  bool Establish(uint64_t id);
  bool Holds(uint64_t id);
  void Release(uint64_t id);

  const Limits limits_;
  Backoff backoff_;
  std::mutex mutex_;
  uint64_t nextId_ = 1;                // ids grow with time: the smallest pending one is oldest
  std::map<uint64_t, Entry> entries_;  // every place held
  std::set<uint64_t> pending_;         // ids of the pending ones
  size_t established_ = 0;
  std::unordered_map<uint32_t, AddressCount> perAddress_;
};

}  // namespace merrowtide::admission
