// The DNS messages of the MX resolver (RFC 1035): the query it sends, the domain name codec with
// compression pointers, and the reading of an answer. Pure functions on bytes, so the decoder can
// be fuzzed on its own.
//
// An answer counts only when it repeats the query: the same id and one question with the same
// name (ignoring ASCII case), type and class. Anything else is Ignored, so a forged or stray
// datagram cannot end the wait for the real answer.
//
// Names: a label longer than 63 bytes, a pointer or label running past the message, a chain of
// more than kMaxPointerJumps pointers (a loop), a name longer than kMaxDecodedName characters, or
// a label holding a control character, a blank or a dot is refused.
//
// Threads: everything here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::mail::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kClassIN = 1;
// The answer buffer of the resolver (UDP and TCP).
inline constexpr size_t kMaxMessage = 4096;
// What the decoded-name buffer held (511 characters and its NUL).
inline constexpr size_t kMaxDecodedName = 511;
// A longer chain of pointers than any real name needs; a loop reaches it at once.
inline constexpr int kMaxPointerJumps = 64;

// The label form of domain (one length byte and the bytes per label, then a zero byte) in *out.
// One trailing dot is allowed. False for an empty name or label, a label over 63 bytes, a name
// over 253 characters, or a control character or blank: such a name is no domain.
[[nodiscard]] bool EncodeDomainName(std::string_view domain, std::string* out);

// Decodes the name at *position of message, following compression pointers, into *out as dotted
// labels. On success *position is past the name (past the first pointer followed, else past the
// zero byte). False on any of the refusals of the header comment.
[[nodiscard]] bool DecodeDomainName(const uint8_t* message, size_t length, std::string* out,
                                    size_t* position);

// The query: id, only RD set, one question (name, type, class IN). False when the name does not
// encode.
[[nodiscard]] bool BuildQuery(uint16_t id, std::string_view domain, uint16_t type, std::string* out);

struct MxAnswer {
  uint16_t preference = 0;
  std::string exchange;
};

enum class AnswerStatus {
  Ignored,      // not the answer to our query (id or question differ): keep waiting
  Corrupt,      // shorter than a header
  NotResponse,  // QR not set
  BadOpcode,    // opcode not 0
  Truncated,    // TC set
  FormatError,  // RCODE 1
  ServerFailure,  // RCODE 2
  NameError,    // RCODE 3
  NotImplemented,  // RCODE 4
  Refused,      // RCODE 5
  Ok,           // RCODE 0 or 6..15: the records were read
};

struct Answer {
  AnswerStatus status = AnswerStatus::Ignored;
  std::vector<MxAnswer> mx;            // type MX: in the order of the answer section
  std::vector<uint32_t> addresses;     // type A: IPv4 in network byte order
};

// Reads an answer to the query (id, domain, type). The records of the answer section of the
// asked type are kept until the first one that does not decode or runs past the end.
Answer ParseAnswer(const uint8_t* message, size_t length, uint16_t id, std::string_view domain,
                   uint16_t type);

}  // namespace merrowtide::mail::dns
