// Reversible keyed scrambler for the passwords kept in the registry: a four-round Feistel network
// over two 16-byte halves whose round function is MD5(half || round key).
//
// This is obfuscation, not encryption: anyone who can read both the registry and the key can undo
// it. The key comes from the instance's key file ($MERROWTIDE_ROOT/etc/merrowtide/scramble.key,
// 192 hex digits, mode 0600); when that file is absent the library's constant is used, so values
// stored with the constant stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/windows_types.h"

namespace merrowtide {

constexpr size_t kScrambleBlock = 32;
constexpr size_t kScrambleKey = 96;

void XorBytes(const BYTE* source, BYTE* target, size_t size);
void ScrambleRound(const BYTE half[16], const BYTE roundKey[48], const BYTE other[16], BYTE out[16]);
void ScrambleValue(const BYTE plain[32], BYTE stored[32], const BYTE key[96]);
void UnscrambleValue(const BYTE stored[32], BYTE plain[32], const BYTE key[96]);

// The library's built-in key.
const BYTE* DefaultScrambleKey();

// The key in force for this instance: the key file when present, else the built-in key.
// Returns false (and logs the file and the reason) when the key file exists but cannot be read or
// is malformed; then nothing must be scrambled or unscrambled with a guessed key.
[[nodiscard]] bool LoadScrambleKey(BYTE key[96], std::string* error = nullptr);

// Path of the key file of the current instance.
std::string ScrambleKeyPath();

}  // namespace merrowtide
