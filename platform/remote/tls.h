// TLS 1.3 for the gateway's connections, keyed by the shared secret alone: an external
// pre-shared key (RFC 8446 section 2.2), no certificates. Both ends are ours.
//
// The key is HKDF-SHA256 of the secret (the secret may be longer than TLS takes as a key); the
// cipher suite is TLS_AES_128_GCM_SHA256 and the key exchange psk_dhe_ke, so a recorded
// connection stays unreadable even to someone who learns the secret later. A handshake passes
// only when both sides hold the same secret: the server then has checked the client's binder,
// and the client the server's Finished. The application protocol name (ALPN) carries the
// gateway protocol's version, and a peer that does not offer it is refused. Every record after
// the handshake is authenticated, so a changed byte ends the connection.
//
// Sockets are non-blocking; each blocking operation is bounded by a deadline. Nothing here
// logs: failures come back as a reason (never the secret) and, for a handshake, a kind.
// A TlsStream is used by one thread at a time; a TlsContext may be shared.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace merrowtide::remote {

using Deadline = std::chrono::steady_clock::time_point;

// A secret shorter than this is refused by both ends: a guessable secret would make the
// encryption worth no more than the guess.
constexpr size_t kMinSecretBytes = 32;

class TlsContext {
 public:
  enum class Role { kClient, kServer };
  // Null with a reason when the secret is too short or the library refuses the settings.
  [[nodiscard]] static std::shared_ptr<TlsContext> Create(Role role, std::string_view secret,
                                                          std::string* why);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  Role role() const { return role_; }

 private:
  struct Callbacks;  // the library's calls into this object
  explicit TlsContext(Role role) : role_(role) {}

  Role role_;
  SSL_CTX* ctx_ = nullptr;
  unsigned char key_[32] = {};
};

struct TlsSocket;  // the socket as the library's I/O layer sees it

// Why a handshake failed, for the caller's answer (an attempt count, an error code).
enum class TlsFailure {
  kNone,
  kTimedOut,
  kClosed,       // the peer went away without a word
  kWrongSecret,  // the other side holds another secret
  kProtocol,     // not a peer of ours, or not of this version
};

class TlsStream {
 public:
  // Takes a connected socket and makes it non-blocking.
  TlsStream(std::shared_ptr<const TlsContext> context, base::UniqueFd fd);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // A failed server handshake keeps its last words (the alert that tells the peer why) until
  // SendHeld; a client's are sent at once. A server calls keyAccepted (when given) once the
  // peer's key has been accepted, before the handshake ends: from then on the peer is known to
  // hold the secret.
  [[nodiscard]] bool Handshake(Deadline deadline, TlsFailure* failure, std::string* why,
                               const std::function<void()>& keyAccepted = {});
  // Sends what the handshake held back; false when the socket did not take all of it.
  bool SendHeld(Deadline deadline);

  // Reads what is there (at least one byte, at most n), waiting until the deadline. False at the
  // end of the stream ("connection closed"), on a time-out ("timed out") or on an error.
  [[nodiscard]] bool Read(char* buf, size_t n, size_t* got, Deadline deadline, std::string* why);
  [[nodiscard]] bool Write(std::string_view data, Deadline deadline, std::string* why);

  // One attempt without waiting, for an event loop: kWantRead / kWantWrite say which readiness
  // of fd() to wait for before trying again (the same bytes, for a write).
  enum class Io { kDone, kWantRead, kWantWrite, kEnd, kError };
  Io TryRead(char* buf, size_t n, size_t* got, std::string* why);
  Io TryWrite(const char* data, size_t n, size_t* wrote, std::string* why);
  // Decrypted bytes (or a whole record) waiting inside, which a poll on fd() would not show.
  bool HasPending() const;
  // Says goodbye (close_notify) when the socket takes it at once; the socket stays open.
  void Shutdown();

  int fd() const { return fd_.get(); }

 private:
  Io Classify(int rc, std::string* why);

  std::shared_ptr<const TlsContext> context_;
  base::UniqueFd fd_;
  std::unique_ptr<TlsSocket> socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace merrowtide::remote
