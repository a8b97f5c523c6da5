/*
 * Turns a domain name into a DNS query and reads the reply back into MX or address records,
 * working on byte buffers alone with no shared state. BuildQuery encodes the name through
 * EncodeDomainName; ParseAnswer walks header, question and answer records with one position, which
 * DecodeDomainName moves past each name. The question is matched before the header flags are
 * judged, so an error code counts only in a reply that repeats our query.
 */
#include "mailserver/dns_message.h"

namespace merrowtide::mail::dns {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxEncodedDomain = 253;

// Bytes from 0x80 up pass. A dot is refused because the decoded form joins labels with dots and
// could not tell it from a separator.
bool LabelByteOk(uint8_t c) { return c > 0x20 && c != 0x7f && c != '.'; }

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

bool EncodeDomainName(std::string_view domain, std::string* out) {
  out->clear();
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty() || domain.size() > kMaxEncodedDomain) return false;
  size_t start = 0;
  // The <= gives an empty last label its own pass: "a.." loses one dot above, and the "a." left
  // over is refused at start 2. For "a.bc" start runs 0, 2, 5 and the output is 1 a 2 b c 0.
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    for (char c : label)
      if (!LabelByteOk(static_cast<uint8_t>(c))) return false;
    out->push_back(static_cast<char>(label.size()));
    out->append(label);
    start = dot + 1;
  }
  out->push_back('\0');
  return true;
}

bool DecodeDomainName(const uint8_t* message, size_t length, std::string* out, size_t* position) {
  out->clear();
  size_t pos = *position;
  size_t resume = 0;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (pos >= length) return false;
    uint8_t n = message[pos];
    if (n == 0) {
      ++pos;
      break;
    }
    // A byte of 64 or more starts a two-byte pointer whose low 14 bits are an offset from the
    // start of the message: C0 0C leads to 12, the name right after the header.
    if (n >= 64) {
      // Both pointer bytes must lie inside the message.
      if (pos + 1 >= length) return false;
      if (++jumps > kMaxPointerJumps) return false;
      // Only the first pointer fixes where the caller goes on; later ones are met elsewhere in the
      // message.
      if (!jumped) {
        resume = pos + 2;
        jumped = true;
      }
      pos = static_cast<size_t>(Read16(message + pos) & 0x3fff);
      continue;
    }
    if (pos + 1 + n > length) return false;
    for (size_t i = 0; i < n; ++i)
      if (!LabelByteOk(message[pos + 1 + i])) return false;
    // Each label is stored with a dot after it, so one character over the limit is allowed until
    // the last dot is dropped below.
    if (out->size() + n + 1 > kMaxDecodedName + 1) return false;
    out->append(reinterpret_cast<const char*>(message + pos + 1), n);
    out->push_back('.');
    pos += 1 + n;
  }
  if (!out->empty()) out->pop_back();
  if (out->size() > kMaxDecodedName) return false;
  *position = jumped ? resume : pos;
  return true;
}

bool BuildQuery(uint16_t id, std::string_view domain, uint16_t type, std::string* out) {
  std::string name;
  if (!EncodeDomainName(domain, &name)) return false;
  out->clear();
  Put16(out, id);
  Put16(out, 0x0100);  // RD only
  Put16(out, 1);       // QDCOUNT
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  out->append(name);
  Put16(out, type);
  Put16(out, kClassIN);
  return true;
}

Answer ParseAnswer(const uint8_t* message, size_t length, uint16_t id, std::string_view domain,
                   uint16_t type) {
  Answer a;
  if (length < kHeaderSize) {
    a.status = AnswerStatus::Corrupt;
    return a;
  }
  if (Read16(message) != id) return a;  // Ignored
  const uint16_t flags = Read16(message + 2);
  const uint16_t qdcount = Read16(message + 4);
  const uint16_t ancount = Read16(message + 6);

  // The question must be ours: one entry, same name, type and class.
  if (qdcount != 1) return a;
  size_t pos = kHeaderSize;
  std::string qname;
  if (!DecodeDomainName(message, length, &qname, &pos) || pos + 4 > length) return a;
  if (!SameName(qname, domain) || Read16(message + pos) != type ||
      Read16(message + pos + 2) != kClassIN)
    return a;
  pos += 4;

  if ((flags & 0x8000) == 0) {
    a.status = AnswerStatus::NotResponse;
    return a;
  }
  if (((flags >> 11) & 0xf) != 0) {
    a.status = AnswerStatus::BadOpcode;
    return a;
  }
  if (flags & 0x0200) {
    a.status = AnswerStatus::Truncated;
    return a;
  }
  switch (flags & 0xf) {
    case 1: a.status = AnswerStatus::FormatError; return a;
    case 2: a.status = AnswerStatus::ServerFailure; return a;
    case 3: a.status = AnswerStatus::NameError; return a;
    case 4: a.status = AnswerStatus::NotImplemented; return a;
    case 5: a.status = AnswerStatus::Refused; return a;
    default: break;
  }
  a.status = AnswerStatus::Ok;
  for (uint16_t i = 0; i < ancount; ++i) {
    std::string owner;
    if (!DecodeDomainName(message, length, &owner, &pos)) break;
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
    if (pos + 10 > length) break;
    const uint16_t rtype = Read16(message + pos);
    const uint16_t rclass = Read16(message + pos + 2);
    const size_t rdlength = Read16(message + pos + 8);
    pos += 10;
    if (pos + rdlength > length) break;
    // Records of another type, such as a CNAME ahead of the addresses, are stepped over by their
    // data length.
    if (rclass == kClassIN && rtype == type) {
      if (type == kTypeMX) {
        if (rdlength < 3) break;
        // The exchange name is decoded with its own position, so pos still advances by exactly
        // rdlength.
        size_t at = pos + 2;
        MxAnswer mx;
        mx.preference = Read16(message + pos);
        if (!DecodeDomainName(message, length, &mx.exchange, &at)) break;
        a.mx.push_back(std::move(mx));
      } else if (type == kTypeA && rdlength == 4) {
        uint32_t addr = 0;
        // Copying byte by byte keeps network order on any host.
        for (int k = 0; k < 4; ++k) reinterpret_cast<uint8_t*>(&addr)[k] = message[pos + k];
        a.addresses.push_back(addr);
      }
    }
    pos += rdlength;
  }
  return a;
}

}  // namespace merrowtide::mail::dns
