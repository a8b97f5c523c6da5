// The gateway protocol, spoken over TCP before anything else (frames as in the object protocol:
// a 4-byte length, then one msgpack array whose first element is the type):
//
//   gateway -> peer   Challenge   [16, version, nonceG]
//   peer -> gateway   Auth        [17, nonceP, HMAC(secret, "merrowtide-gateway client" nonceG nonceP)]
//   gateway -> peer   AuthOk      [18, HMAC(secret, "merrowtide-gateway server" nonceG nonceP)]
//                     or Denied   [19, reason], and the connection closes
//   peer -> gateway   Activate    [20, clsid]          -> Result [21, hr]; on S_OK the stream is
//                                                         then joined to the class's local socket
//                     RegistryOpen [22]                -> Result [21, hr]; then registry calls:
//   peer -> gateway   RegRequest  [23, callId, op, [args]] -> RegReply [24, callId, rc, [results]]
//
// Both sides prove they know the secret without sending it; each nonce is 32 random bytes, so a
// recorded exchange is worth nothing later. Traffic after the handshake is not encrypted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/rpc/frame.h"

namespace merrowtide::remote::gw {

enum Type : uint32_t {
  kChallenge = 16,
  kAuth = 17,
  kAuthOk = 18,
  kDenied = 19,
  kActivate = 20,
  kResult = 21,
  kRegistryOpen = 22,
  kRegRequest = 23,
  kRegReply = 24,
};

constexpr uint32_t kVersion = 1;
constexpr size_t kNonceBytes = 32;
// Before a peer has proved itself, frames are kept small.
constexpr size_t kMaxHandshakeFrame = 4096;

// Registry operations, one per method of a hive.
enum RegOp : uint32_t {
  kOpenKey = 1,
  kCreateKey = 2,
  kDeleteKey = 3,
  kQueryValue = 4,
  kSetValue = 5,
  kDeleteValue = 6,
  kEnumKey = 7,
  kEnumValue = 8,
  kQueryInfo = 9,
};

struct Field {
  enum Kind { kBytes, kNumber, kBool } kind = kNumber;
  std::string bytes;
  uint64_t number = 0;
  bool flag = false;
  static Field Bytes(std::string s) { return Field{kBytes, std::move(s), 0, false}; }
  static Field Number(uint64_t n) { return Field{kNumber, {}, n, false}; }
  static Field Bool(bool b) { return Field{kBool, {}, 0, b}; }
};

struct Message {
  uint32_t type = 0;
  uint32_t version = 0;    // Challenge
  std::string nonce;       // Challenge, Auth
  std::string mac;         // Auth, AuthOk
  std::string text;        // Denied
  GUID clsid = GUID_NULL;  // Activate
  HRESULT hr = S_OK;       // Result
  uint64_t callId = 0;     // RegRequest, RegReply
  uint32_t op = 0;         // RegRequest
  int32_t rc = 0;          // RegReply
  std::vector<Field> fields;  // RegRequest arguments, RegReply results
};

bool Encode(const Message& m, std::string* frame);
bool Decode(std::string_view body, Message* out, std::string* why);

using Deadline = std::chrono::steady_clock::time_point;

// Blocking message I/O on a socket, each operation bounded by a deadline.
class Channel {
 public:
  explicit Channel(int fd, size_t maxFrame = kMaxHandshakeFrame) : fd_(fd), decoder_(maxFrame) {}
  bool Send(const Message& m, Deadline deadline, std::string* why);
  bool Receive(Message* m, Deadline deadline, std::string* why);
  void set_max_frame(size_t max) { decoder_ = com::wire::FrameDecoder(max); }
  // Bytes read past the last message (they belong to whatever follows the handshake).
  bool HasBuffered() const { return decoder_.InFrame(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  com::wire::FrameDecoder decoder_;
};

bool WriteAll(int fd, std::string_view data, Deadline deadline);

// Each side's half of the handshake. False with a reason; the secret never appears in it.
bool ServerHandshake(Channel& ch, const std::string& secret, Deadline deadline, std::string* why);
bool ClientHandshake(Channel& ch, const std::string& secret, Deadline deadline, std::string* why);

}  // namespace merrowtide::remote::gw
