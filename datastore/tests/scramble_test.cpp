/*
 * Checks the scrambling of a 32-byte value under a 96-byte key: that it can be undone, that each
 * key byte has an effect, and that the result equals a second computation done in Python. The last
 * test covers where the key comes from, either the built-in one or a file in hex. Byte blocks are
 * turned into hex text both to pass them to Python and to compare what it prints.
 */
#include "datastore/scramble.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

using namespace merrowtide;
using merrowtide::testing::TempRoot;

namespace {

std::string Hex(const BYTE* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// What a Python snippet prints, without the final line end.
std::string RunPython(const std::string& script) {
  // Error output is merged into the result so that a Python traceback shows up in the failure
  // message.
  base::RunResult run = base::RunProgram({"/usr/bin/python3", "-c", script}, {}, /*mergeStderr=*/true);
  EXPECT_TRUE(run.started && run.exitCode == 0) << run.error << run.output;
  std::string out = run.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(Scramble, RoundTripsAnyBlockUnderAnyKey) {
  // The fixed seed gives the same 500 keys and values on each run, so a failing iteration number
  // can be reproduced.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 500; ++i) {
    BYTE key[96], plain[32], stored[32], back[32];
    for (BYTE& b : key) b = BYTE(rng());
    for (BYTE& b : plain) b = BYTE(rng());
    ScrambleValue(plain, stored, key);
    UnscrambleValue(stored, back, key);
    ASSERT_EQ(0, std::memcmp(plain, back, 32)) << "iteration " << i;
    ASSERT_NE(0, std::memcmp(plain, stored, 32));
  }
}

TEST(Scramble, EmptyPasswordIsNotStoredAsZeros) {
  BYTE plain[32] = {}, stored[32], zeros[32] = {};
  ScrambleValue(plain, stored, DefaultScrambleKey());
  EXPECT_NE(0, std::memcmp(stored, zeros, 32));
}

TEST(Scramble, EveryKeyByteMatters) {
  BYTE plain[32];
  for (int i = 0; i < 32; ++i) plain[i] = BYTE('a' + i % 26);
  BYTE base[32];
  ScrambleValue(plain, base, DefaultScrambleKey());
  for (int i = 0; i < 96; ++i) {
    BYTE key[96], stored[32];
    // The key is copied afresh for each round, so exactly one bit differs from the default key and
    // flips don't add up.
    std::memcpy(key, DefaultScrambleKey(), 96);
    key[i] ^= 0x01;
    ScrambleValue(plain, stored, key);
    EXPECT_NE(0, std::memcmp(base, stored, 32)) << "key byte " << i;
  }
}

// An independent implementation of the same network, in Python with hashlib, agrees byte for byte.
TEST(Scramble, MatchesAnIndependentImplementation) {
  BYTE plain[32] = {};
  // The text has 30 characters, so the last two bytes of the block stay zero.
  std::memcpy(plain, "correct horse battery staple!!", 30);
  BYTE stored[32];
  ScrambleValue(plain, stored, DefaultScrambleKey());
  // Four rounds alternate between the 48-byte key halves K1 and K2, each XORing a 16-byte MD5
  // digest into one half of the value. The output is T4 then T3: undoing starts from T3, which
  // gives f(T3,K2) and so T2 back from T4.
  std::string script =
      "import hashlib\n"
      "k=bytes.fromhex(\"" + Hex(DefaultScrambleKey(), 96) + "\")\n"
      "p=bytes.fromhex(\"" + Hex(plain, 32) + "\")\n"
      "x=lambda a,b: bytes(i^j for i,j in zip(a,b))\n"
      "f=lambda h,rk: hashlib.md5(h+rk).digest()\n"
      "K1,K2=k[:48],k[48:]\n"
      "L,R=p[:16],p[16:]\n"
      "T1=x(R,f(L,K1)); T2=x(L,f(T1,K2)); T3=x(T1,f(T2,K1)); T4=x(T2,f(T3,K2))\n"
      "print((T4+T3).hex())\n";
  EXPECT_EQ(RunPython(script), Hex(stored, 32));
}

TEST(Scramble, KeyFileReplacesTheBuiltInKey) {
  TempRoot root;
  BYTE key[96];
  ASSERT_TRUE(LoadScrambleKey(key));
  EXPECT_EQ(0, std::memcmp(key, DefaultScrambleKey(), 96)) << "no file: the built-in key";

  std::filesystem::create_directories(std::filesystem::path(ScrambleKeyPath()).parent_path());
  std::string hex;
  for (int i = 0; i < 96; ++i) hex += "a5";
  // The 192 digits are split after 100, so the file is accepted only if line ends within the hex
  // are skipped.
  merrowtide::testing::WriteFile(ScrambleKeyPath(), hex.substr(0, 100) + "\n" + hex.substr(100) + "\n");
  ASSERT_TRUE(LoadScrambleKey(key));
  for (BYTE b : key) ASSERT_EQ(0xa5, b);

  // An existing file that is empty, too short or not hex is an error, with no fallback to the
  // built-in key as for a missing file.
  for (const char* bad : {"", "a5a5", "zz"}) {
    SCOPED_TRACE(bad);
    merrowtide::testing::WriteFile(ScrambleKeyPath(), bad);
    std::string err;
    EXPECT_FALSE(LoadScrambleKey(key, &err));
    EXPECT_NE(std::string::npos, err.find(ScrambleKeyPath()));
  }
}
