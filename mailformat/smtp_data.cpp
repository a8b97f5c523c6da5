#include "mailformat/smtp_data.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

constexpr char kTerminator[] = "\r\n.\r\n";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 5322 atext.
bool IsAtext(char c) { return IsAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr); }

// Dot-string: Atom *("." Atom).
bool IsDotString(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// Domain: sub-domain *("." sub-domain), sub-domain = Let-dig [Ldh-str].
bool IsDomain(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// IPv4-address-literal: Snum 3("."  Snum), Snum being 1*3DIGIT with a value of 0 to 255.
bool IsIpv4Literal(std::string_view s) {
  int parts = 0;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    std::string_view num = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (num.empty() || num.size() > 3) return false;
    int value = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    start = dot + 1;
  }
}

// address-literal (RFC 5321 4.1.3): "[" IPv4-address-literal "]", "[IPv6:" IPv6-addr "]", or
// "[" Standardized-tag ":" 1*dcontent "]", dcontent being printable ASCII but "[", "\" and "]".
bool IsAddressLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (char c : inner)
    if (c < 33 || c > 126 || c == '[' || c == '\\' || c == ']') return false;
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return IsIpv4Literal(inner);
  const std::string_view tag = inner.substr(0, colon);
  if (base::EqualsNoCase(tag, "IPv6")) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(inner.substr(colon + 1)).c_str(), &address) == 1;
  }
  // Ldh-str: letters, digits and hyphens, not ending with a hyphen.
  if (tag.empty() || !IsAlnum(tag.front()) || !IsAlnum(tag.back()) || colon + 1 == inner.size()) return false;
  for (char c : tag)
    if (!IsAlnum(c) && c != '-') return false;
  return true;
}

// The end of a quoted-string that begins s (the index after its closing quote), or npos.
size_t QuotedStringEnd(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i >= s.size() || s[i] < 32 || s[i] > 126) return std::string_view::npos;
    } else if (c < 32 || c > 126) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

size_t DataEndReader::Feed(const char* data, size_t n) {
  if (Ended()) return 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == kTerminator[matched_])
      ++matched_;
    else
      matched_ = c == '\r' ? 1 : 0;
    if (c == '\n')
      line_ = 0;
    else if (maxLine_ != 0 && ++line_ > maxLine_ - 1)  // the LF still to come counts too
      tooLong_ = true;
    ++size_;
    if (matched_ == 5) return i + 1;
  }
  return n;
}

void TransmissionWriter::Byte(char c, std::string* out) {
  if (heldDot_) {
    // More data after a "." line: it was data, and leaves stuffed.
    out->append("..\r\n");
    heldDot_ = false;
  }
  if (dotLine_ == 1) {
    dotLine_ = 0;
    if (c == '\r') {
      dotLine_ = 2;
      return;
    }
    if (c == '\n') {
      // "." ended by a bare LF: a line of its own now, so it must not read as the terminator.
      out->append("..\r\n");
      lineStart_ = true;
      afterCrLf_ = false;
      prevCr_ = false;
      return;
    }
    out->push_back('.');  // a "." line with more text on it passes as its sender stuffed it
  } else if (dotLine_ == 2) {
    dotLine_ = 0;
    if (c == '\n') {
      // After a bare LF a "." line is data, whatever follows it; after CR LF it may be the end.
      if (afterCrLf_)
        heldDot_ = true;
      else
        out->append("..\r\n");
      lineStart_ = true;
      afterCrLf_ = true;
      prevCr_ = false;
      return;
    }
    out->append(".\r");  // the CR was data
  }
  if (c == '\n') {
    if (!prevCr_) out->push_back('\r');
    out->push_back('\n');
    afterCrLf_ = prevCr_;
    lineStart_ = true;
    prevCr_ = false;
    return;
  }
  if (lineStart_) {
    lineStart_ = false;
    if (c == '.') {
      prevCr_ = false;
      if (input_ == Input::Text) {
        out->append("..");
      } else {
        // Its sender's stuffing dot, whether CR LF or a bare LF ended the line before: senders
        // stuff every line that begins with "." (RFC 5321 4.5.2). Or a "." line, which the next
        // bytes tell.
        dotLine_ = 1;
      }
      return;
    }
  }
  out->push_back(c);
  prevCr_ = c == '\r';
}

void TransmissionWriter::Append(std::string_view data, std::string* out) {
  out->reserve(out->size() + data.size() + data.size() / 64 + 8);
  for (char c : data) Byte(c, out);
}

void TransmissionWriter::Skip(std::string_view data) {
  std::string dropped;
  for (char c : data) Byte(c, &dropped);
}

void TransmissionWriter::Finish(std::string* out) {
  if (heldDot_) {
    heldDot_ = false;
    out->append(".\r\n");
    return;
  }
  if (dotLine_ != 0) {
    // A "." (and a CR) with no line end: data, so it leaves stuffed.
    out->append(dotLine_ == 1 ? ".." : "..\r");
    dotLine_ = 0;
    lineStart_ = false;
  }
  if (!lineStart_) out->append("\r\n");
  out->append(".\r\n");
  lineStart_ = true;
  afterCrLf_ = true;
  prevCr_ = false;
}

bool IsMailbox(std::string_view address) {
  size_t at;
  if (!address.empty() && address[0] == '"') {
    at = QuotedStringEnd(address);
    if (at == std::string_view::npos || at >= address.size() || address[at] != '@') return false;
  } else {
    at = address.find('@');
    if (at == std::string_view::npos || !IsDotString(address.substr(0, at))) return false;
  }
  std::string_view domain = address.substr(at + 1);
  return IsDomain(domain) || IsAddressLiteral(domain);
}

bool ParsePath(std::string_view text, bool allowNull, std::string* mailbox) {
  std::string_view inner = text;
  if (!text.empty() && text.front() == '<') {
    if (text.size() < 2 || text.back() != '>') return false;
    inner = text.substr(1, text.size() - 2);
    if (inner.empty()) {
      if (!allowNull) return false;
      mailbox->clear();
      return true;
    }
    if (inner.front() == '@') {
      // A source route, "@one,@two:": read and dropped.
      size_t colon = inner.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view route = inner.substr(0, colon);
      for (size_t start = 0;;) {
        size_t comma = route.find(',', start);
        std::string_view hop =
            route.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (hop.size() < 2 || hop[0] != '@' || !IsDomain(hop.substr(1))) return false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      inner = inner.substr(colon + 1);
    }
  }
  if (base::EqualsNoCase(inner, "postmaster") || IsMailbox(inner)) {
    *mailbox = std::string(inner);
    return true;
  }
  return false;
}

}  // namespace merrowtide::mail
