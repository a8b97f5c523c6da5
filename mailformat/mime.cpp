#include "mailformat/mime.h"

#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;

// RFC 2045 6.7 rule 5 and 6.8: encoded lines are at most 76 characters.
constexpr size_t kEncodedLine = 76;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value without RFC 822 comments ("(...)", nested, outside quoted strings).
std::string WithoutComments(std::string_view value) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < value.size()) {
        out += value[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (depth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else {
      if (c == '"') quoted = true;
      out += c;
    }
  }
  return out;
}

// Splits at each ';' outside quoted strings.
std::vector<std::string> SplitParameters(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  pieces.push_back(current);
  return pieces;
}

std::string Unquote(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// A token of RFC 2045 5.1: printable ASCII but blanks and tspecials.
bool IsToken(std::string_view text) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || kSpecials.find(static_cast<char>(c)) != std::string_view::npos) return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string ContentType::Parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters)
    if (EqualsNoCase(key, name)) return value;
  return std::string();
}

bool ContentType::Is(std::string_view wantedType, std::string_view wantedSubtype) const {
  return EqualsNoCase(type, wantedType) && EqualsNoCase(subtype, wantedSubtype);
}

std::string ContentType::Charset() const {
  const std::string charset = AsciiLower(TrimBlanks(Parameter("charset")));
  return charset.empty() ? "us-ascii" : charset;
}

ContentType ParseContentType(std::string_view value) {
  ContentType result;
  const std::vector<std::string> pieces = SplitParameters(WithoutComments(value));
  const std::string kind = TrimBlanks(pieces.front());
  const size_t slash = kind.find('/');
  if (slash == std::string::npos) return result;  // unreadable: the default
  const std::string type = TrimBlanks(std::string_view(kind).substr(0, slash));
  const std::string subtype = TrimBlanks(std::string_view(kind).substr(slash + 1));
  if (!IsToken(type) || !IsToken(subtype)) return result;
  result.type = AsciiLower(type);
  result.subtype = AsciiLower(subtype);
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t eq = pieces[i].find('=');
    if (eq == std::string::npos) continue;
    const std::string name = AsciiLower(TrimBlanks(std::string_view(pieces[i]).substr(0, eq)));
    if (name.empty()) continue;
    result.parameters.emplace_back(name, Unquote(TrimBlanks(std::string_view(pieces[i]).substr(eq + 1))));
  }
  return result;
}

std::string ParseTransferEncoding(std::string_view value) {
  const std::string encoding = AsciiLower(TrimBlanks(WithoutComments(value)));
  return encoding.empty() ? "7bit" : encoding;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (IsWhite(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || padding > 0) return false;  // outside the alphabet, or data after the padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out->push_back(static_cast<char>((bits >> 16) & 0xff));
      out->push_back(static_cast<char>((bits >> 8) & 0xff));
      out->push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // The last quantum: two or three sextets make one or two octets (the padding may be missing).
  if (count == 1 || padding > 2 || (count == 0 && padding > 0)) return false;
  if (count == 2) {
    out->push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    out->push_back(static_cast<char>((bits >> 10) & 0xff));
    out->push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return true;
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 + data.size() / 57 + 2);
  size_t column = 0;
  auto put = [&](char c) {
    out += c;
    if (++column == kEncodedLine) {
      out += '\n';
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  if (i < data.size()) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) << 8 : 0);
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(i + 1 < data.size() ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (column > 0) out += '\n';
  return out;
}

bool DecodeQuotedPrintable(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  bool clean = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    const bool hasEnd = lf != std::string_view::npos;
    std::string_view line = text.substr(start, (hasEnd ? lf : text.size()) - start);
    start = hasEnd ? lf + 1 : text.size();
    // Blanks (and a CR) at the end of a line were added in transport (rule 3).
    while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    bool soft = false;
    if (!line.empty() && line.back() == '=') {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out->push_back(line[i]);
        continue;
      }
      const int high = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
      const int low = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      if (high < 0 || low < 0) {
        clean = false;  // an "=" that encodes nothing stays as it is
        out->push_back('=');
        continue;
      }
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    if (hasEnd && !soft) out->push_back('\n');
  }
  return clean;
}

std::string EncodeQuotedPrintable(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  size_t start = 0;
  while (start <= data.size()) {
    const size_t lf = data.find('\n', start);
    const bool hasEnd = lf != std::string_view::npos;
    const std::string_view line = data.substr(start, (hasEnd ? lf : data.size()) - start);
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
      }
      // A soft break leaves room for its "="; the last piece of a line may use the 76th column.
      const size_t room = last ? kEncodedLine : kEncodedLine - 1;
      if (column + piece.size() > room) {
        out += "=\n";
        column = 0;
      }
      out += piece;
      column += piece.size();
    }
    if (!hasEnd) break;
    out += '\n';
    start = lf + 1;
    if (start == data.size()) break;
  }
  return out;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    uint32_t code = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (length == 4 && (code < 0x10000 || code > 0x10ffff)))
      return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

bool IsAsciiCompatibleCharset(std::string_view charset) {
  static constexpr std::string_view kFamilies[] = {
      "us-ascii", "ascii", "ansi_x3.4", "utf-8", "utf8", "iso-8859-", "iso8859-", "iso_8859-", "latin",
      "windows-", "cp125",  "koi8-",    "gb2312", "gbk", "gb18030",   "big5",     "euc-",      "shift_jis",
      "tis-620"};
  const std::string name = TrimBlanks(charset);
  for (std::string_view family : kFamilies)
    if (StartsWithNoCase(name, family)) return true;
  return false;
}

std::string BuildMultipartBody(const std::vector<MimePart>& parts, std::string_view boundary) {
  std::string out;
  const std::string delimiter = "--" + std::string(boundary);
  for (const MimePart& part : parts) {
    out += delimiter;
    out += '\n';
    for (const std::string& field : part.fields) {
      out += field;
      out += '\n';
    }
    out += '\n';
    out += part.body;
    // This line end belongs to the delimiter that follows, not to the part.
    out += '\n';
  }
  out += delimiter;
  out += "--\n";
  return out;
}

bool HoldsBoundary(std::string_view text, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  for (size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter, at + 1))
    if (at == 0 || text[at - 1] == '\n') return true;
  return false;
}

}  // namespace merrowtide::mail
