#include "platform/remote/hmac.h"

#include <sha2.h>

#include <cstdint>

namespace merrowtide::remote {

namespace {
std::string Sha256(std::string_view a, std::string_view b) {
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  uint8_t out[SHA256_DIGEST_LENGTH];
  SHA256Final(out, &ctx);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}
}  // namespace

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string k(key);
  if (k.size() > SHA256_BLOCK_LENGTH) k = Sha256(k, "");
  k.resize(SHA256_BLOCK_LENGTH, '\0');
  std::string ipad(SHA256_BLOCK_LENGTH, '\0'), opad(SHA256_BLOCK_LENGTH, '\0');
  for (size_t i = 0; i < SHA256_BLOCK_LENGTH; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  return Sha256(opad, Sha256(ipad, message));
}

bool SameMac(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace merrowtide::remote
