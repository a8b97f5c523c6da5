#include "platform/remote/protocol.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <msgpack.hpp>

#include "platform/remote/hmac.h"

namespace merrowtide::remote::gw {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
constexpr char kClientLabel[] = "merrowtide-gateway client";
constexpr char kServerLabel[] = "merrowtide-gateway server";
constexpr size_t kMaxFields = 64;

void PackBytes(Packer& pk, std::string_view s) {
  pk.pack_bin(static_cast<uint32_t>(s.size()));
  pk.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
}

bool GetU64(const msgpack::object& o, uint64_t* v) {
  if (o.type != msgpack::type::POSITIVE_INTEGER) return false;
  *v = o.via.u64;
  return true;
}
bool GetI64(const msgpack::object& o, int64_t* v) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    *v = o.via.i64;
    return true;
  }
  if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= INT64_MAX) {
    *v = static_cast<int64_t>(o.via.u64);
    return true;
  }
  return false;
}
bool GetBytes(const msgpack::object& o, std::string* v) {
  if (o.type == msgpack::type::BIN) v->assign(o.via.bin.ptr, o.via.bin.size);
  else if (o.type == msgpack::type::STR) v->assign(o.via.str.ptr, o.via.str.size);
  else return false;
  return true;
}

std::string MacInput(const char* label, const std::string& nonceG, const std::string& nonceP) {
  return std::string(label) + nonceG + nonceP;
}

bool RandomBytes(size_t n, std::string* out) {
  out->assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out->data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

int MillisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

}  // namespace

bool Encode(const Message& m, std::string* frame) {
  msgpack::sbuffer buf;
  const char header[com::wire::kFrameHeaderBytes] = {};
  buf.write(header, sizeof header);
  Packer pk(buf);
  switch (m.type) {
    case kChallenge:
      pk.pack_array(3);
      pk.pack(m.type);
      pk.pack(m.version);
      PackBytes(pk, m.nonce);
      break;
    case kAuth:
      pk.pack_array(3);
      pk.pack(m.type);
      PackBytes(pk, m.nonce);
      PackBytes(pk, m.mac);
      break;
    case kAuthOk:
      pk.pack_array(2);
      pk.pack(m.type);
      PackBytes(pk, m.mac);
      break;
    case kDenied:
      pk.pack_array(2);
      pk.pack(m.type);
      PackBytes(pk, m.text);
      break;
    case kActivate:
      pk.pack_array(2);
      pk.pack(m.type);
      PackBytes(pk, com::GuidToBytes(m.clsid));
      break;
    case kResult:
      pk.pack_array(2);
      pk.pack(m.type);
      pk.pack(m.hr);
      break;
    case kRegistryOpen:
      pk.pack_array(1);
      pk.pack(m.type);
      break;
    case kRegRequest:
    case kRegReply:
      pk.pack_array(4);
      pk.pack(m.type);
      pk.pack(m.callId);
      if (m.type == kRegRequest) pk.pack(m.op);
      else pk.pack(m.rc);
      pk.pack_array(static_cast<uint32_t>(m.fields.size()));
      for (const Field& f : m.fields) {
        if (f.kind == Field::kBytes) PackBytes(pk, f.bytes);
        else if (f.kind == Field::kBool) pk.pack(f.flag);
        else pk.pack(f.number);
      }
      break;
    default:
      return false;
  }
  size_t body = buf.size() - com::wire::kFrameHeaderBytes;
  if (body > com::wire::kMaxFrameBytes) return false;
  com::wire::PutFrameHeader(buf.data(), body);
  frame->assign(buf.data(), buf.size());
  return true;
}

bool Decode(std::string_view body, Message* out, std::string* why) {
  msgpack::object_handle oh;
  try {
    std::size_t off = 0;
    msgpack::unpack_limit limit(kMaxFields, 0, body.size(), body.size(), 0, 3);
    oh = msgpack::unpack(body.data(), body.size(), off, nullptr, nullptr, limit);
    if (off != body.size()) {
      *why = "trailing bytes";
      return false;
    }
  } catch (const std::exception& e) {
    *why = std::string("undecodable: ") + e.what();
    return false;
  }
  const msgpack::object& o = oh.get();
  if (o.type != msgpack::type::ARRAY || o.via.array.size == 0) {
    *why = "not an array";
    return false;
  }
  const msgpack::object* f = o.via.array.ptr;
  const uint32_t n = o.via.array.size;
  uint64_t type = 0, u = 0;
  int64_t i = 0;
  if (!GetU64(f[0], &type)) {
    *why = "bad type";
    return false;
  }
  Message m;
  m.type = static_cast<uint32_t>(type);
  bool ok = false;
  std::string bytes;
  switch (type) {
    case kChallenge:
      ok = n == 3 && GetU64(f[1], &u) && u <= UINT32_MAX && GetBytes(f[2], &m.nonce) &&
           m.nonce.size() == kNonceBytes;
      m.version = static_cast<uint32_t>(u);
      break;
    case kAuth:
      ok = n == 3 && GetBytes(f[1], &m.nonce) && m.nonce.size() == kNonceBytes &&
           GetBytes(f[2], &m.mac) && m.mac.size() == kMacBytes;
      break;
    case kAuthOk:
      ok = n == 2 && GetBytes(f[1], &m.mac) && m.mac.size() == kMacBytes;
      break;
    case kDenied:
      ok = n == 2 && GetBytes(f[1], &m.text);
      break;
    case kActivate:
      if (n == 2 && GetBytes(f[1], &bytes)) {
        auto g = com::GuidFromBytes(bytes);
        ok = g.has_value();
        if (g) m.clsid = *g;
      }
      break;
    case kResult:
      ok = n == 2 && GetI64(f[1], &i) && i >= INT32_MIN && i <= INT32_MAX;
      m.hr = static_cast<HRESULT>(i);
      break;
    case kRegistryOpen:
      ok = n == 1;
      break;
    case kRegRequest:
    case kRegReply:
      if (n != 4 || !GetU64(f[1], &m.callId) || f[3].type != msgpack::type::ARRAY) break;
      if (type == kRegRequest) {
        ok = GetU64(f[2], &u) && u <= UINT32_MAX;
        m.op = static_cast<uint32_t>(u);
      } else {
        ok = GetI64(f[2], &i) && i >= INT32_MIN && i <= INT32_MAX;
        m.rc = static_cast<int32_t>(i);
      }
      for (uint32_t k = 0; ok && k < f[3].via.array.size; ++k) {
        const msgpack::object& e = f[3].via.array.ptr[k];
        Field fld;
        if (GetBytes(e, &fld.bytes)) fld.kind = Field::kBytes;
        else if (GetU64(e, &fld.number)) fld.kind = Field::kNumber;
        else if (e.type == msgpack::type::BOOLEAN) fld = Field::Bool(e.via.boolean);
        else ok = false;
        m.fields.push_back(std::move(fld));
      }
      break;
    default:
      *why = "unknown message type";
      return false;
  }
  if (!ok) {
    *why = "malformed message";
    return false;
  }
  *out = std::move(m);
  return true;
}

bool WriteAll(int fd, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    int left = MillisLeft(deadline);
    if (left == 0 || poll(&p, 1, left) < 0) return false;
  }
  return true;
}

bool Channel::Send(const Message& m, Deadline deadline, std::string* why) {
  std::string frame;
  if (!Encode(m, &frame)) {
    *why = "message too large";
    return false;
  }
  if (!WriteAll(fd_, frame, deadline)) {
    *why = errno ? std::string("send: ") + std::strerror(errno) : "send timed out";
    return false;
  }
  return true;
}

bool Channel::Receive(Message* m, Deadline deadline, std::string* why) {
  for (;;) {
    std::string_view body;
    auto st = decoder_.Next(&body);
    if (st == com::wire::FrameDecoder::Status::kFrame) return Decode(body, m, why);
    if (st == com::wire::FrameDecoder::Status::kError) {
      *why = decoder_.error();
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int left = MillisLeft(deadline);
    int r = left > 0 ? poll(&p, 1, left) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *why = "timed out";
      return false;
    }
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      *why = "connection closed";
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      *why = std::string("recv: ") + std::strerror(errno);
      return false;
    }
    decoder_.Feed(buf, static_cast<size_t>(n));
  }
}

bool ServerHandshake(Channel& ch, const std::string& secret, Deadline deadline, std::string* why) {
  Message challenge;
  challenge.type = kChallenge;
  challenge.version = kVersion;
  if (!RandomBytes(kNonceBytes, &challenge.nonce)) {
    *why = "no random bytes";
    return false;
  }
  if (!ch.Send(challenge, deadline, why)) return false;
  Message auth;
  if (!ch.Receive(&auth, deadline, why)) return false;
  if (auth.type != kAuth) {
    *why = "expected authentication";
    return false;
  }
  std::string expected = HmacSha256(secret, MacInput(kClientLabel, challenge.nonce, auth.nonce));
  if (!SameMac(expected, auth.mac)) {
    Message denied;
    denied.type = kDenied;
    denied.text = "authentication failed";
    std::string ignored;
    (void)ch.Send(denied, deadline, &ignored);  // the peer is cut off either way
    *why = "wrong secret";
    return false;
  }
  Message ok;
  ok.type = kAuthOk;
  ok.mac = HmacSha256(secret, MacInput(kServerLabel, challenge.nonce, auth.nonce));
  return ch.Send(ok, deadline, why);
}

bool ClientHandshake(Channel& ch, const std::string& secret, Deadline deadline, std::string* why) {
  Message challenge;
  if (!ch.Receive(&challenge, deadline, why)) return false;
  if (challenge.type != kChallenge || challenge.version != kVersion) {
    *why = "not a gateway of this version";
    return false;
  }
  Message auth;
  auth.type = kAuth;
  if (!RandomBytes(kNonceBytes, &auth.nonce)) {
    *why = "no random bytes";
    return false;
  }
  auth.mac = HmacSha256(secret, MacInput(kClientLabel, challenge.nonce, auth.nonce));
  if (!ch.Send(auth, deadline, why)) return false;
  Message reply;
  if (!ch.Receive(&reply, deadline, why)) return false;
  if (reply.type == kDenied) {
    *why = "the gateway refused the secret";
    return false;
  }
  // The gateway proves it knows the secret too, so nobody can pose as it.
  std::string expected = HmacSha256(secret, MacInput(kServerLabel, challenge.nonce, auth.nonce));
  if (reply.type != kAuthOk || !SameMac(expected, reply.mac)) {
    *why = "the gateway did not prove it knows the secret";
    return false;
  }
  return true;
}

}  // namespace merrowtide::remote::gw
