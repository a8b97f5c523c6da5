// Fuzz target: the mail server's DNS answer reader and name decoder. The input is an answer as it
// would come from a name server; it is read as the answer to the query its own header and
// question name (so the records behind them are reached), and every offset is decoded as a name.
// Nothing may crash, hang (compression loops) or read out of bounds; a decoded name must fit its
// buffer, and a name that decodes must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mailserver/dns_message.h"

using namespace merrowtide::mail::dns;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void DecodeAt(const uint8_t* data, size_t size, size_t position) {
  std::string name;
  size_t pos = position;
  if (!DecodeDomainName(data, size, &name, &pos)) return;
  Check(name.size() <= kMaxDecodedName);
  Check(pos > position && pos <= size);
  for (char c : name) Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  if (name.empty() || name.size() > 253) return;
  std::string encoded;
  Check(EncodeDomainName(name, &encoded));
  std::string again;
  size_t at = 0;
  Check(DecodeDomainName(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), &again, &at));
  Check(again == name && at == encoded.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxMessage) return 0;
  for (size_t i = 0; i < size && i < 512; ++i) DecodeAt(data, size, i);
  if (size < 12) {
    Check(ParseAnswer(data, size, 0, "example.org", kTypeMX).status == AnswerStatus::Corrupt);
    return 0;
  }
  const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  std::string question = "example.org";
  size_t pos = 12;
  std::string decoded;
  if (DecodeDomainName(data, size, &decoded, &pos) && !decoded.empty()) question = decoded;
  for (uint16_t type : {kTypeMX, kTypeA}) {
    Answer a = ParseAnswer(data, size, id, question, type);
    for (const MxAnswer& mx : a.mx) Check(mx.exchange.size() <= kMaxDecodedName);
    if (a.status != AnswerStatus::Ok) Check(a.mx.empty() && a.addresses.empty());
  }
  return 0;
}
