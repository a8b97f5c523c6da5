// HMAC-SHA256 (RFC 2104 over FIPS 180-4 SHA-256) for the gateway's challenge-response.
#pragma once

#include <string>
#include <string_view>

namespace merrowtide::remote {

constexpr size_t kMacBytes = 32;

std::string HmacSha256(std::string_view key, std::string_view message);

// Compares without an early exit, so the time taken does not tell how much of a MAC matched.
bool SameMac(std::string_view a, std::string_view b);

}  // namespace merrowtide::remote
