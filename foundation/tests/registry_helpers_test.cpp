/*
 * Checks that values written through the registry helpers read back unchanged, and that a read or
 * write that cannot be honoured returns false. The registry tests share one key and keep apart by
 * value name. The last test covers the trailing separator helpers, which work on plain strings.
 */
#include "foundation/runtime/registry_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {
constexpr const char* kKey = "Software\\Korvane\\Merrowtide\\HelperTest";
}

TEST(RegistryHelpersTest, StringAndBinaryRoundTripAndTypesMustMatch) {
  ASSERT_TRUE(SetRegistryString("WindowPosition", "10 20 300 200 1", kKey));
  char text[64];
  ASSERT_TRUE(GetRegistryString("WindowPosition", text, sizeof text, kKey));
  EXPECT_STREQ(text, "10 20 300 200 1");

  // The pattern starts with a zero byte and wraps past 255 (element 86 is 258 - 256 = 2), so a
  // copy that stopped at a NUL would fail the compare.
  unsigned char record[124];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 3);
  ASSERT_TRUE(SetRegistryBinary("Stats", record, sizeof record, kKey));
  unsigned char back[124] = {};
  ASSERT_TRUE(GetRegistryBinary("Stats", back, sizeof back, kKey));
  EXPECT_EQ(memcmp(record, back, sizeof record), 0);

  // A value of another type, a buffer too small, a missing value or key: all false.
  EXPECT_FALSE(GetRegistryString("Stats", text, sizeof text, kKey));
  EXPECT_FALSE(GetRegistryBinary("WindowPosition", back, sizeof back, kKey));
  // The text needs 16 bytes with its NUL and the record 124, so neither fits; a truncated copy
  // must not pass as success.
  EXPECT_FALSE(GetRegistryString("WindowPosition", text, 5, kKey));
  EXPECT_FALSE(GetRegistryBinary("Stats", back, 100, kKey));
  EXPECT_FALSE(GetRegistryString("Missing", text, sizeof text, kKey));
  EXPECT_FALSE(GetRegistryString("WindowPosition", text, sizeof text, "Software\\Nowhere"));
}

TEST(RegistryHelpersTest, AStoredStringWithoutItsNulIsTerminatedOrRefused) {
  ASSERT_EQ(SetRegistryValue(kKey, "Bare", REG_SZ, "abcd", 4), ERROR_SUCCESS);
  char text[8];
  // Without the fill, a stray zero after the text could hide a terminator that was never written.
  memset(text, 'x', sizeof text);
  ASSERT_TRUE(GetRegistryString("Bare", text, sizeof text, kKey));
  EXPECT_STREQ(text, "abcd");
  char exact[4];
  EXPECT_FALSE(GetRegistryString("Bare", exact, sizeof exact, kKey));  // no room for the NUL
}

// The value write itself fails here (the hive cannot grow past the file size limit) while the
// key opens fine: the failure must be reported, not hidden behind the close.
TEST(RegistryHelpersTest, AFailedValueWriteIsReported) {
  ASSERT_TRUE(SetRegistryString("Small", "x", kKey));
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the oversized write fail with an error.
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Leaves 64 bytes of growth for a 65536-byte value. Only the soft limit drops, so it can be
  // raised again.
  small.rlim_cur = std::filesystem::file_size(std::string(getenv("MERROWTIDE_ROOT")) + "/etc/registry/HKLM.reg") + 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<unsigned char> big(64 * 1024, 0x5A);
  LONG rc = SetRegistryValue(kKey, "Big", REG_BINARY, big.data(), static_cast<DWORD>(big.size()));
  bool binaryOk = SetRegistryBinary("Big", big.data(), static_cast<DWORD>(big.size()), kKey);
  // Restored before the checks, because the limit covers the whole process, later tests included.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_NE(rc, ERROR_SUCCESS);
  EXPECT_FALSE(binaryOk);
  std::vector<unsigned char> back(big.size());
  EXPECT_FALSE(GetRegistryBinary("Big", back.data(), static_cast<DWORD>(back.size()), kKey));
}

TEST(RegistryHelpersTest, TrailingSeparatorHelpers) {
  struct Case {
    std::string in, stripped, appended;
  };
  // The separator is '/', whatever the helper names say. An empty path stays empty instead of
  // becoming the root.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"/var/spool", "/var/spool", "/var/spool/"},
      {"/var/spool/", "/var/spool", "/var/spool/"},
      {"/var/spool//", "/var/spool/", "/var/spool//"},  // only one separator goes
      {"/", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripTrailingBackslash(c.in), c.stripped);
    EXPECT_EQ(AppendBackslash(c.in), c.appended);
  }
}
