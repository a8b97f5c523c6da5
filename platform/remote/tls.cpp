#include "platform/remote/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace merrowtide::remote {

namespace {

// Who the client says it is; there is one key, so this only tells our peers from others.
constexpr unsigned char kIdentity[] = "merrowtide-gateway";
constexpr size_t kIdentityBytes = sizeof kIdentity - 1;
// The gateway protocol and its version, as an ALPN list of one entry (length byte first).
constexpr char kProtocolName[] = "merrowtide-gateway/2";
// TLS_AES_128_GCM_SHA256 (RFC 8446 appendix B.4).
constexpr unsigned char kCipherId[] = {0x13, 0x01};
constexpr char kCipherSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr unsigned char kKeySalt[] = "merrowtide-gateway";
constexpr unsigned char kKeyInfo[] = "external psk for TLS_AES_128_GCM_SHA256";

std::string ProtocolList() {
  std::string list(1, static_cast<char>(sizeof kProtocolName - 1));
  return list + kProtocolName;
}

void InitLibrary() {
  static std::once_flag once;
  // No clean-up at exit: a connection's relay thread may still be inside the library then.
  std::call_once(once, [] {
    (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  });
}

// The reason of the library's last error, and the error queue emptied.
std::string LibraryError(unsigned long* code = nullptr) {
  unsigned long e = ERR_peek_last_error();
  if (code) *code = e;
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason ? reason : "TLS error " + std::to_string(ERR_GET_REASON(e));
  ERR_clear_error();
  return text;
}

bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next attempt reports the error
  }
}

}  // namespace

struct TlsSocket {
  int fd = -1;
  bool eof = false;
  // While set, writes are kept in `held` instead of sent (see TlsStream::Handshake).
  bool hold = false;
  std::string held;
};

namespace {

// A socket BIO of our own: send() with MSG_NOSIGNAL, so a peer that vanished can never raise
// SIGPIPE in a program that uses the client, and an end of stream that the library can ask
// about (BIO_eof), so a cut connection is told from a broken one.

int BioWrite(BIO* bio, const char* data, size_t n, size_t* written) {
  auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->hold) {
    s->held.append(data, n);
    *written = n;
    return 1;
  }
  ssize_t r = ::send(s->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r >= 0) {
    *written = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int BioRead(BIO* bio, char* buf, size_t n, size_t* got) {
  auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t r = ::recv(s->fd, buf, n, MSG_DONTWAIT);
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) {
    s->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<TlsSocket*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s && s->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "merrowtide socket");
    if (m && (!BIO_meth_set_write_ex(m, BioWrite) || !BIO_meth_set_read_ex(m, BioRead) ||
              !BIO_meth_set_ctrl(m, BioCtrl) || !BIO_meth_set_create(m, BioCreate))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

// ---- The context -----------------------------------------------------------------------------

struct TlsContext::Callbacks {
  static const TlsContext* Of(SSL* ssl) {
    return static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  }

  // The pre-shared key as the library takes it: a session whose master key it is.
  static SSL_SESSION* NewSession(SSL* ssl) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kCipherId);
    SSL_SESSION* session = cipher ? SSL_SESSION_new() : nullptr;
    if (session && SSL_SESSION_set1_master_key(session, Of(ssl)->key_, sizeof Of(ssl)->key_) &&
        SSL_SESSION_set_cipher(session, cipher) &&
        SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION))
      return session;
    SSL_SESSION_free(session);
    return nullptr;
  }

  static int Use(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idLen,
                 SSL_SESSION** session) {
    *session = nullptr;
    // Asked again after a retry request: our key fits only SHA-256 suites.
    if (md && EVP_MD_get_type(md) != NID_sha256) return 1;
    *session = NewSession(ssl);
    if (!*session) return 0;
    *id = kIdentity;
    *idLen = kIdentityBytes;
    return 1;
  }

  static int Find(SSL* ssl, const unsigned char* id, size_t idLen, SSL_SESSION** session) {
    *session = nullptr;
    // Another identity is not ours: no key, and with no certificate the handshake then fails.
    if (idLen != kIdentityBytes || std::memcmp(id, kIdentity, idLen) != 0) return 1;
    *session = NewSession(ssl);
    return *session ? 1 : 0;
  }

  static int Select(SSL*, const unsigned char** out, unsigned char* outLen,
                    const unsigned char* in, unsigned int inLen, void*) {
    const std::string ours = ProtocolList();
    for (unsigned int i = 0; i < inLen; i += 1u + in[i]) {
      if (i + 1u + in[i] > inLen) break;
      if (in[i] + 1u == ours.size() && std::memcmp(in + i, ours.data(), ours.size()) == 0) {
        *out = in + i + 1;
        *outLen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
};

std::shared_ptr<TlsContext> TlsContext::Create(Role role, std::string_view secret,
                                               std::string* why) {
  if (secret.size() < kMinSecretBytes) {
    *why = "the secret is shorter than " + std::to_string(kMinSecretBytes) + " bytes";
    return nullptr;
  }
  InitLibrary();
  std::shared_ptr<TlsContext> c(new TlsContext(role));
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t keyLen = sizeof c->key_;
  bool derived =
      kdf && EVP_PKEY_derive_init(kdf) > 0 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(kdf, kKeySalt, sizeof kKeySalt - 1) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(kdf, reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<int>(secret.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(kdf, kKeyInfo, sizeof kKeyInfo - 1) > 0 &&
      EVP_PKEY_derive(kdf, c->key_, &keyLen) > 0 && keyLen == sizeof c->key_;
  EVP_PKEY_CTX_free(kdf);
  if (!derived) {
    *why = "cannot derive the key: " + LibraryError();
    return nullptr;
  }
  const bool client = role == Role::kClient;
  c->ctx_ = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  SSL_CTX* ctx = c->ctx_;
  const std::string protocols = ProtocolList();
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) &&
            SSL_CTX_set_ciphersuites(ctx, kCipherSuite) &&
            SSL_CTX_set1_groups_list(ctx, "X25519:P-256") &&
            SSL_CTX_set_num_tickets(ctx, 0) && SSL_CTX_set_app_data(ctx, c.get());
  if (ok) {
    // Both ends are ours: no compatibility records for middleboxes, no resumption.
    SSL_CTX_clear_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Whole records in one read where the socket has them.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (client) {
      SSL_CTX_set_psk_use_session_callback(ctx, &Callbacks::Use);
      // A server that shows a certificate instead of knowing the key is refused.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      ok = SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protocols.data()),
                                   static_cast<unsigned>(protocols.size())) == 0;
    } else {
      SSL_CTX_set_psk_find_session_callback(ctx, &Callbacks::Find);
      SSL_CTX_set_alpn_select_cb(ctx, &Callbacks::Select, nullptr);
    }
  }
  if (!ok) {
    *why = "cannot set up TLS: " + LibraryError();
    return nullptr;
  }
  return c;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
  OPENSSL_cleanse(key_, sizeof key_);
}

// ---- A connection ----------------------------------------------------------------------------

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, base::UniqueFd fd)
    : context_(std::move(context)), fd_(std::move(fd)) {
  int flags = fd_ ? fcntl(fd_.get(), F_GETFL) : -1;
  const BIO_METHOD* method = SocketBioMethod();
  if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0 || !method) return;
  BIO* bio = BIO_new(method);
  ssl_ = bio ? SSL_new(context_->get()) : nullptr;
  if (!ssl_) {
    BIO_free(bio);
    return;
  }
  socket_ = std::make_unique<TlsSocket>();
  socket_->fd = fd_.get();
  BIO_set_data(bio, socket_.get());
  SSL_set_bio(ssl_, bio, bio);
  if (context_->role() == TlsContext::Role::kClient) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::SendHeld(Deadline deadline) {
  if (!socket_) return false;
  std::string& held = socket_->held;
  size_t off = 0;
  while (off < held.size()) {
    ssize_t n = ::send(fd_.get(), held.data() + off, held.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitFor(fd_.get(), POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  const bool sent = off == held.size();
  held.clear();
  return sent;
}

bool TlsStream::Handshake(Deadline deadline, TlsFailure* failure, std::string* why,
                          const std::function<void()>& keyAccepted) {
  *failure = TlsFailure::kProtocol;
  if (!ssl_) {
    *why = "cannot set up TLS for the connection";
    return false;
  }
  const bool client = context_->role() == TlsContext::Role::kClient;
  // A server holds what it writes until the handshake waits for the peer: a refusal then stays
  // unsent until the caller has taken note of it (SendHeld), so a peer cannot try again before
  // the gateway counts the failure.
  socket_->hold = !client;
  bool accepted = false;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      socket_->hold = false;
      if (!SendHeld(deadline)) {
        *failure = TlsFailure::kClosed;
        *why = "connection closed";
        return false;
      }
      break;
    }
    const int savedErrno = errno;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The server has checked the client's binder with the key (a binder that does not verify
      // fails the handshake): the session counts as resumed from the key only after that.
      if (!client && !accepted && keyAccepted && SSL_session_reused(ssl_)) {
        accepted = true;
        keyAccepted();
      }
      if (!SendHeld(deadline)) {
        *failure = TlsFailure::kClosed;
        *why = "connection closed";
        return false;
      }
      if (!WaitFor(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        *failure = TlsFailure::kTimedOut;
        *why = "timed out";
        return false;
      }
      continue;
    }
    unsigned long code = 0;
    std::string reason = err == SSL_ERROR_SSL ? LibraryError(&code) : "";
    int r = ERR_GET_REASON(code);
    // The server checks the client's binder with the key; a gateway of ours answers a binder
    // that does not verify with an illegal_parameter alert.
    if (r == SSL_R_BINDER_DOES_NOT_VERIFY || r == SSL_R_TLSV1_ALERT_DECRYPT_ERROR ||
        (client && r == SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER)) {
      *failure = TlsFailure::kWrongSecret;
      *why = client ? "the gateway refused the secret" : "wrong secret";
    } else if (socket_->eof || r == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
               (err == SSL_ERROR_SYSCALL &&
                (savedErrno == 0 || savedErrno == ECONNRESET || savedErrno == EPIPE))) {
      *failure = TlsFailure::kClosed;
      *why = "connection closed";
    } else {
      *why = "TLS handshake failed: " +
             (reason.empty() ? std::string(std::strerror(savedErrno)) : reason);
    }
    ERR_clear_error();
    return false;
  }
  // Only a handshake keyed by the secret counts, for the agreed protocol.
  const unsigned char* name = nullptr;
  unsigned int nameLen = 0;
  SSL_get0_alpn_selected(ssl_, &name, &nameLen);
  if (!SSL_session_reused(ssl_)) {
    *why = "the peer did not use the shared key";
    return false;
  }
  if (nameLen != sizeof kProtocolName - 1 || std::memcmp(name, kProtocolName, nameLen) != 0) {
    *why = "not a peer of this protocol version";
    return false;
  }
  *failure = TlsFailure::kNone;
  return true;
}

TlsStream::Io TlsStream::Classify(int rc, std::string* why) {
  const int savedErrno = errno;
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kEnd;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (socket_->eof || savedErrno == 0 || savedErrno == ECONNRESET || savedErrno == EPIPE)
        return Io::kEnd;
      *why = std::strerror(savedErrno);
      return Io::kError;
    default: {
      unsigned long code = 0;
      *why = LibraryError(&code);
      if (socket_->eof || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Io::kEnd;
      return Io::kError;
    }
  }
}

TlsStream::Io TlsStream::TryRead(char* buf, size_t n, size_t* got, std::string* why) {
  if (!ssl_) return Io::kError;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, n, got) == 1) return Io::kDone;
  return Classify(0, why);
}

TlsStream::Io TlsStream::TryWrite(const char* data, size_t n, size_t* wrote, std::string* why) {
  if (!ssl_) return Io::kError;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, data, n, wrote) == 1) return Io::kDone;
  return Classify(0, why);
}

bool TlsStream::Read(char* buf, size_t n, size_t* got, Deadline deadline, std::string* why) {
  for (;;) {
    switch (TryRead(buf, n, got, why)) {
      case Io::kDone:
        return true;
      case Io::kEnd:
        *why = "connection closed";
        return false;
      case Io::kError:
        if (why->empty()) *why = "no TLS state";
        return false;
      case Io::kWantRead:
        if (!WaitFor(fd_.get(), POLLIN, deadline)) {
          *why = "timed out";
          return false;
        }
        break;
      case Io::kWantWrite:
        if (!WaitFor(fd_.get(), POLLOUT, deadline)) {
          *why = "timed out";
          return false;
        }
        break;
    }
  }
}

bool TlsStream::Write(std::string_view data, Deadline deadline, std::string* why) {
  size_t off = 0;
  while (off < data.size()) {
    size_t wrote = 0;
    switch (TryWrite(data.data() + off, data.size() - off, &wrote, why)) {
      case Io::kDone:
        off += wrote;
        break;
      case Io::kEnd:
        *why = "connection closed";
        return false;
      case Io::kError:
        if (why->empty()) *why = "no TLS state";
        return false;
      case Io::kWantRead:
      case Io::kWantWrite: {
        short events = SSL_want_read(ssl_) ? POLLIN : POLLOUT;
        if (!WaitFor(fd_.get(), events, deadline)) {
          *why = "send timed out";
          return false;
        }
        break;
      }
    }
  }
  return true;
}

bool TlsStream::HasPending() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

void TlsStream::Shutdown() {
  if (!ssl_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);  // best effort: the connection closes either way
  ERR_clear_error();
}

}  // namespace merrowtide::remote
