// Who may log in to the gateway, and when: the gateway's defence against peers that do not know
// the secret.
//
//   - Connections that have not logged in yet have a pool of their own, smaller than the pool of
//     sessions, and each address may hold only a few of its places; so peers that open
//     connections and never finish a login fill their own address's share and nothing else.
//   - A login that fails with a wrong secret makes the next login from that address wait, twice
//     as long after each further failure up to a bound; logins from an address are served one
//     such wait apart, and one that would wait longer than the bound is refused at once. A
//     successful login forgets the address's failures, and so does time.
//   - Logged-in sessions have their own pool.
//
// Addresses are IPv4 (the gateway listens on IPv4 only). Thread-safe; nothing here logs.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace merrowtide::remote {

struct AdmissionLimits {
  size_t maxLogins = 64;
  size_t maxLoginsPerAddress = 8;
  size_t maxSessions = 256;
  std::chrono::milliseconds firstFailureWait{250};
  std::chrono::milliseconds maxFailureWait{8000};
  // An address's failures are forgotten after this long without another.
  std::chrono::minutes forgetAfter{15};
  // Addresses with failures remembered at once; beyond, the longest quiet one is forgotten.
  size_t maxRemembered = 4096;
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kAdmitted, kLoginsFull, kAddressFull, kTooManyFailures };
  static const char* VerdictText(Verdict v);

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  // A connection from address wants to log in. Admitted, it holds a login place until
  // EndLogin, and *start is when its login may begin (now, or later after failed logins from its
  // address; *failures says how many).
  Verdict BeginLogin(in_addr_t address, Clock::time_point* start, int* failures);
  // The login ended: succeeded (the address's failures are forgotten), failed with a wrong
  // secret (the next login from the address waits), or ended otherwise.
  enum class Outcome { kLoggedIn, kWrongSecret, kOther };
  void EndLogin(in_addr_t address, Outcome outcome);

  // A logged-in peer takes a session place; false when none is free.
  [[nodiscard]] bool BeginSession();
  void EndSession();

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
    Clock::time_point next;  // no login from the address begins before this
  };
  std::chrono::milliseconds WaitAfter(int failures) const;
  void Forget(Clock::time_point now);

  const AdmissionLimits limits_;
  std::mutex mutex_;
  size_t logins_ = 0;
  size_t sessions_ = 0;
  std::unordered_map<in_addr_t, size_t> loginsOf_;
  std::unordered_map<in_addr_t, Failures> failures_;
};

}  // namespace merrowtide::remote
