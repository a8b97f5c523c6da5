#include "platform/registry/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/ascii.h"

namespace merrowtide::registry {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

const char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendQuoted(std::string* out, const std::string& s) {
  out->push_back('"');
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out->push_back('\\');
      out->push_back(char(c));
    } else if (IsControl(c)) {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(char(c));
    }
  }
  out->push_back('"');
}

// Reads a quoted string starting at text[*pos] == '"'; leaves *pos after the closing quote.
bool ReadQuoted(const std::string& text, size_t* pos, std::string* out, std::string* error) {
  size_t i = *pos + 1;
  out->clear();
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) break;
      char e = text[i + 1];
      if (e == '\\' || e == '"') {
        out->push_back(e);
        i += 2;
      } else if (e == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 &&
                 HexDigit(text[i + 3]) >= 0) {
        out->push_back(char(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
        i += 4;
      } else {
        *error = "bad escape in quoted text";
        return false;
      }
      continue;
    }
    out->push_back(c);
    ++i;
  }
  *error = "unterminated quoted text";
  return false;
}

bool ParseHexBytes(const std::string& s, std::string* out, std::string* error) {
  out->clear();
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpace();
  if (i == s.size()) return true;
  for (;;) {
    skipSpace();
    if (i + 1 >= s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0) {
      *error = "bad hex byte list";
      return false;
    }
    out->push_back(char(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
    i += 2;
    skipSpace();
    if (i == s.size()) return true;
    if (s[i] != ',') {
      *error = "bad hex byte list";
      return false;
    }
    ++i;
  }
}

bool ParseData(const std::string& s, DWORD* type, std::string* data, std::string* error) {
  if (!s.empty() && s[0] == '"') {
    size_t pos = 0;
    if (!ReadQuoted(s, &pos, data, error)) return false;
    if (s.find_first_not_of(" \t", pos) != std::string::npos) {
      *error = "text after the closing quote";
      return false;
    }
    data->push_back('\0');
    *type = REG_SZ;
    return true;
  }
  if (s.compare(0, 6, "dword:") == 0) {
    // Always written with all 8 digits: fewer is a line cut short, not a smaller number.
    std::string digits = s.substr(6);
    if (digits.size() != 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; })) {
      *error = "bad dword (want 8 hex digits)";
      return false;
    }
    uint32_t v = uint32_t(std::stoul(digits, nullptr, 16));
    data->assign(reinterpret_cast<const char*>(&v), 4);
    *type = REG_DWORD;
    return true;
  }
  if (s.compare(0, 4, "hex:") == 0) {
    *type = REG_BINARY;
    return ParseHexBytes(s.substr(4), data, error);
  }
  if (s.compare(0, 4, "hex(") == 0) {
    size_t close = s.find("):", 4);
    std::string t = close == std::string::npos ? "" : s.substr(4, close - 4);
    if (t.empty() || t.size() > 8 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return HexDigit(c) >= 0; })) {
      *error = "bad hex(type)";
      return false;
    }
    *type = DWORD(std::stoul(t, nullptr, 16));
    return ParseHexBytes(s.substr(close + 2), data, error);
  }
  *error = "unknown value data";
  return false;
}

void AppendHex(std::string* out, const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out->push_back(',');
    unsigned char c = data[i];
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
}

void AppendData(std::string* out, const RegValue& v) {
  if (v.type == REG_SZ && !v.data.empty() && v.data.back() == '\0' &&
      v.data.find('\0') == v.data.size() - 1) {
    AppendQuoted(out, v.data.substr(0, v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out->append(buf);
  } else if (v.type == REG_BINARY) {
    out->append("hex:");
    AppendHex(out, v.data);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out->append(buf);
    AppendHex(out, v.data);
  }
}

// Depth-first with a stack of its own, in the order a recursive walk would write.
void SerializeKeys(const RegKey& root, const std::string& rootName, std::string* out) {
  struct Pending {
    const RegKey* key;
    std::string path;
  };
  std::vector<Pending> stack;
  stack.push_back({&root, rootName});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    const RegKey& key = *p.key;
    if (p.key != &root || !key.values.empty() || !key.keyClass.empty()) {
      out->append("\n[").append(p.path).append("]\n");
      if (!key.keyClass.empty()) {
        out->append(";class=");
        AppendQuoted(out, key.keyClass);
        out->push_back('\n');
      }
      for (const RegValue& v : key.values) {
        if (v.name.empty()) {
          out->push_back('@');
        } else {
          AppendQuoted(out, v.name);
        }
        out->push_back('=');
        AppendData(out, v);
        out->push_back('\n');
      }
    }
    for (auto it = key.subkeys.rbegin(); it != key.subkeys.rend(); ++it)
      stack.push_back({it->get(), p.path + "\\" + (*it)->name});
  }
}

}  // namespace

RegKey* RegKey::FindSubkey(const std::string& n) const {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                             [](const auto& k, const std::string& x) {
                               return base::CompareNoCase(k->name, x) < 0;
                             });
  if (it != subkeys.end() && base::EqualsNoCase((*it)->name, n)) return it->get();
  return nullptr;
}

RegKey* RegKey::AddSubkey(const std::string& n) {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                             [](const auto& k, const std::string& x) {
                               return base::CompareNoCase(k->name, x) < 0;
                             });
  auto key = std::make_unique<RegKey>();
  key->name = n;
  return subkeys.insert(it, std::move(key))->get();
}

bool RegKey::RemoveSubkey(const std::string& n) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if (base::EqualsNoCase((*it)->name, n)) {
      subkeys.erase(it);
      return true;
    }
  }
  return false;
}

RegValue* RegKey::FindValue(const std::string& n) {
  for (RegValue& v : values)
    if (base::EqualsNoCase(v.name, n)) return &v;
  return nullptr;
}

const RegValue* RegKey::FindValue(const std::string& n) const {
  return const_cast<RegKey*>(this)->FindValue(n);
}

bool RegKey::RemoveValue(const std::string& n) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (base::EqualsNoCase(it->name, n)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

bool SplitPath(const std::string& path, size_t maxParts, std::vector<std::string>* parts,
               std::string* why) {
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    size_t length = (end == std::string::npos ? path.size() : end) - start;
    if (length == 0) {
      *why = "empty key name";
      return false;
    }
    if (length > kMaxKeyNameLength) {
      *why = "key name longer than " + std::to_string(kMaxKeyNameLength) + " characters";
      return false;
    }
    if (parts->size() == maxParts) {
      *why = "key more than " + std::to_string(kMaxKeyDepth) + " levels deep";
      return false;
    }
    std::string part = path.substr(start, length);
    for (unsigned char c : part) {
      if (IsControl(c)) {
        *why = "control character in a key name";
        return false;
      }
    }
    parts->push_back(std::move(part));
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool ParseHive(const std::string& text, const std::string& rootName, RegKey* root,
               std::string* error) {
  *root = RegKey();
  // Folded value names already seen, per key: a linear search would make parsing quadratic.
  std::unordered_map<const RegKey*, std::unordered_set<std::string>> seen;
  RegKey* current = nullptr;
  bool sawHeader = false;
  size_t lineNo = 0;
  size_t pos = 0;
  auto fail = [&](size_t line, const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    size_t startLine = lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Continuation lines of long hex data end with a backslash.
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos &&
           line[0] != '[') {
      line.pop_back();
      if (pos >= text.size()) return fail(startLine, "continued line at end of file");
      size_t e2 = text.find('\n', pos);
      if (e2 == std::string::npos) e2 = text.size();
      std::string next = text.substr(pos, e2 - pos);
      pos = e2 + 1;
      ++lineNo;
      if (!next.empty() && next.back() == '\r') next.pop_back();
      line += base::TrimLeadingBlanks(next, " \t");
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!sawHeader) {
      if (line != "REGEDIT4") return fail(startLine, "expected the header REGEDIT4");
      sawHeader = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail(startLine, "key header without closing ]");
      std::string path = line.substr(1, line.size() - 2);
      if (!path.empty() && path[0] == '-') return fail(startLine, "key deletion is not supported");
      std::vector<std::string> parts;
      std::string why;
      // The root's own name comes first, then up to kMaxKeyDepth levels.
      if (!SplitPath(path, kMaxKeyDepth + 1, &parts, &why)) return fail(startLine, why);
      if (parts.empty() || !base::EqualsNoCase(parts[0], rootName))
        return fail(startLine, "key path is not under " + rootName);
      current = root;
      for (size_t i = 1; i < parts.size(); ++i) {
        RegKey* sub = current->FindSubkey(parts[i]);
        current = sub ? sub : current->AddSubkey(parts[i]);
      }
      continue;
    }
    if (line.compare(0, 7, ";class=") == 0) {
      if (current == nullptr) return fail(startLine, "class before any key");
      size_t p = 7;
      if (p >= line.size() || line[p] != '"') return fail(startLine, "class is not quoted");
      std::string why;
      if (!ReadQuoted(line, &p, &current->keyClass, &why)) return fail(startLine, why);
      continue;
    }
    if (line[0] == ';') continue;
    if (current == nullptr) return fail(startLine, "value before any key");
    RegValue v;
    size_t p = 0;
    std::string why;
    if (line[0] == '@') {
      p = 1;
    } else if (line[0] == '"') {
      if (!ReadQuoted(line, &p, &v.name, &why)) return fail(startLine, why);
    } else {
      return fail(startLine, "expected a key header or a value");
    }
    if (p >= line.size() || line[p] != '=') return fail(startLine, "expected = after the name");
    if (!ParseData(line.substr(p + 1), &v.type, &v.data, &why)) return fail(startLine, why);
    if (!seen[current].insert(base::AsciiLower(v.name)).second)
      return fail(startLine, "value named twice");
    current->values.push_back(std::move(v));
  }
  if (!sawHeader && !text.empty()) return fail(1, "expected the header REGEDIT4");
  return true;
}

std::string SerializeHive(const RegKey& root, const std::string& rootName) {
  std::string out = "REGEDIT4\n";
  SerializeKeys(root, rootName, &out);
  return out;
}

}  // namespace merrowtide::registry
