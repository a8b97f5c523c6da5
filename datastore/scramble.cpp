#include "datastore/scramble.h"

#include <md5.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths/paths.h"

namespace merrowtide {

namespace {

// The built-in key: used when an instance has no key file of its own.
const BYTE kDefaultKey[kScrambleKey] = {
    0x69, 0x39, 0xd8, 0x0b, 0x29, 0x9a, 0x22, 0xa8, 0x84, 0xee, 0xdf, 0x56,
    0xd5, 0x01, 0x33, 0xaf, 0x63, 0x40, 0xe8, 0x51, 0xbf, 0x46, 0x28, 0x48,
    0xba, 0x98, 0xe4, 0x10, 0x3b, 0x3b, 0x8c, 0xee, 0x03, 0x2a, 0x24, 0x70,
    0xdb, 0xb0, 0xce, 0xc8, 0x13, 0xb0, 0x8f, 0x96, 0x92, 0x5e, 0x4e, 0xee,
    0x80, 0x70, 0x59, 0x80, 0x99, 0xa8, 0x2c, 0xeb, 0x2b, 0xa9, 0x41, 0x23,
    0x2d, 0x1f, 0xd0, 0xdf, 0x94, 0x45, 0xf2, 0xef, 0xb8, 0x7e, 0xf4, 0xdc,
    0xf6, 0x05, 0xab, 0x6e, 0x24, 0x4b, 0x6f, 0xe3, 0xea, 0x5e, 0x93, 0x50,
    0x38, 0x7f, 0x42, 0x61, 0xaf, 0x90, 0xc9, 0x69, 0x45, 0xcb, 0x68, 0x00,
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void XorBytes(const BYTE* source, BYTE* target, size_t size) {
  for (size_t i = 0; i < size; ++i) target[i] ^= source[i];
}

void ScrambleRound(const BYTE half[16], const BYTE roundKey[48], const BYTE other[16],
                   BYTE out[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, half, 16);
  MD5Update(&ctx, roundKey, 48);
  MD5Final(out, &ctx);
  XorBytes(other, out, 16);
}

void ScrambleValue(const BYTE plain[32], BYTE stored[32], const BYTE key[96]) {
  const BYTE* k1 = key;
  const BYTE* k2 = key + 48;
  BYTE t1[16], t2[16], t3[16], t4[16];
  ScrambleRound(plain, k1, plain + 16, t1);
  ScrambleRound(t1, k2, plain, t2);
  ScrambleRound(t2, k1, t1, t3);
  ScrambleRound(t3, k2, t2, t4);
  std::memcpy(stored, t4, 16);
  std::memcpy(stored + 16, t3, 16);
}

void UnscrambleValue(const BYTE stored[32], BYTE plain[32], const BYTE key[96]) {
  const BYTE* k1 = key;
  const BYTE* k2 = key + 48;
  const BYTE* t4 = stored;
  const BYTE* t3 = stored + 16;
  BYTE t2[16], t1[16];
  ScrambleRound(t3, k2, t4, t2);
  ScrambleRound(t2, k1, t3, t1);
  ScrambleRound(t1, k2, t2, plain);
  ScrambleRound(plain, k1, t1, plain + 16);
}

const BYTE* DefaultScrambleKey() { return kDefaultKey; }

std::string ScrambleKeyPath() { return RootedPath("/etc/merrowtide/scramble.key"); }

bool LoadScrambleKey(BYTE key[96], std::string* error) {
  std::string path = ScrambleKeyPath();
  std::string why;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      std::memcpy(key, kDefaultKey, kScrambleKey);
      return true;
    }
    why = "cannot be read";
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string hex;
    for (char c : ss.str())
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') hex.push_back(c);
    if (hex.size() != 2 * kScrambleKey) {
      why = "expected " + std::to_string(2 * kScrambleKey) + " hex digits";
    } else {
      for (size_t i = 0; i < kScrambleKey && why.empty(); ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) why = "not a hex digit";
        key[i] = BYTE(hi * 16 + lo);
      }
    }
  }
  if (why.empty()) return true;
  std::string text = "scramble key " + path + ": " + why;
  syslog(LOG_ERR, "%s", text.c_str());
  if (error) *error = text;
  return false;
}

}  // namespace merrowtide
