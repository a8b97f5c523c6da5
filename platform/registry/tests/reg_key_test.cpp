// The key owner and the string read. A handle keeps its hive alive, so the hive's use count shows
// exactly how many handles are open: a key closed twice or never shows up there (and a double
// close is a use after free that the sanitizer build reports).
#include "platform/registry/reg_key.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "testing/temp_root.h"

namespace {

using merrowtide::testing::TempRoot;
namespace reg = merrowtide::registry;

class RegKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      reg::Key k;
      ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide"));
      ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP"));
    }
    hive_ = reg::LocalHive(HKEY_LOCAL_MACHINE);
    base_ = hive_.use_count();
  }
  // Handles open on the local machine hive.
  long OpenHandles() const { return hive_.use_count() - base_; }

  TempRoot root_;
  std::shared_ptr<reg::Hive> hive_;
  long base_ = 0;
};

TEST_F(RegKeyTest, ClosesExactlyOnceThroughMovesAndRefills) {
  {
    reg::Key a;
    ASSERT_EQ(ERROR_SUCCESS, a.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide"));
    EXPECT_EQ(1, OpenHandles());
    HKEY held = a.get();

    reg::Key b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(held, b.get());
    EXPECT_EQ(1, OpenHandles());

    // Assigning over a key closes the one it held.
    reg::Key c;
    ASSERT_EQ(ERROR_SUCCESS, c.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP"));
    EXPECT_EQ(2, OpenHandles());
    c = std::move(b);
    EXPECT_EQ(1, OpenHandles());
    EXPECT_EQ(held, c.get());

    // put() closes the old key before the call fills the slot.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\SMTP", 0,
                                          KEY_READ, c.put()));
    EXPECT_EQ(1, OpenHandles());
    EXPECT_NE(nullptr, c.get());

    // A failed open leaves the slot empty, the old key closed.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.Open(HKEY_LOCAL_MACHINE, "Software\\Missing"));
    EXPECT_FALSE(c);
    EXPECT_EQ(0, OpenHandles());

    ASSERT_EQ(ERROR_SUCCESS, c.Connect(nullptr, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(1, OpenHandles());
  }
  EXPECT_EQ(0, OpenHandles());

  // release() hands the handle over unclosed; the new owner closes it.
  HKEY raw = nullptr;
  {
    reg::Key k;
    ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane"));
    raw = k.release();
    EXPECT_FALSE(k);
  }
  EXPECT_EQ(1, OpenHandles());
  reg::Key adopted(raw);
  adopted.reset();
  EXPECT_EQ(0, OpenHandles());
  // Predefined keys are never closed, and holding one costs nothing.
  reg::Key predefined(HKEY_LOCAL_MACHINE);
  predefined.reset();
  EXPECT_EQ(0, OpenHandles());
}

TEST_F(RegKeyTest, QueryStringTakesStringTypesWithoutTheirTerminator) {
  const struct {
    const char* what;
    DWORD type;
    std::string stored;
    LONG rc;
    std::string text;  // expected text when rc is ERROR_SUCCESS
  } cases[] = {
      {"terminated text", REG_SZ, std::string("C:\\MAIL\0", 8), ERROR_SUCCESS, "C:\\MAIL"},
      {"text without its zero", REG_SZ, "abc", ERROR_SUCCESS, "abc"},
      {"several trailing zeros", REG_SZ, std::string("x\0\0\0", 4), ERROR_SUCCESS, "x"},
      {"inner zero is kept", REG_SZ, std::string("a\0b\0", 4), ERROR_SUCCESS,
       std::string("a\0b", 3)},
      {"empty text", REG_SZ, std::string("\0", 1), ERROR_SUCCESS, ""},
      {"8-bit text", REG_SZ, std::string("caf\xe9\0", 5), ERROR_SUCCESS, "caf\xe9"},
      {"expandable", REG_EXPAND_SZ, std::string("$HOME/x\0", 8), ERROR_SUCCESS, "$HOME/x"},
      {"dword", REG_DWORD, std::string("\1\0\0\0", 4), ERROR_UNSUPPORTED_TYPE, ""},
      {"binary", REG_BINARY, "abc", ERROR_UNSUPPORTED_TYPE, ""},
      {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5), ERROR_UNSUPPORTED_TYPE, ""},
  };
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide",
                                  KEY_ALL_ACCESS));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), c.what, c.type, c.stored));
    std::string out = "untouched";
    DWORD type = 0xffff;
    EXPECT_EQ(c.rc, reg::QueryString(k.get(), c.what, &out, &type));
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(c.text, out);
      EXPECT_EQ(c.type, type);
    } else {
      EXPECT_EQ("untouched", out);
      EXPECT_EQ(0xffffu, type);
    }
    // ReadString opens the key itself and gives the same answer.
    out = "untouched";
    EXPECT_EQ(c.rc, reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", c.what,
                                    &out));
    EXPECT_EQ(c.rc == ERROR_SUCCESS ? c.text : "untouched", out);
  }
  EXPECT_EQ(1, OpenHandles()) << "ReadString left a key open";

  std::string out;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg::QueryString(k.get(), "no such value", &out));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", "none", &out));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            reg::ReadString(HKEY_LOCAL_MACHINE, "Software\\No\\Such\\Key", "x", &out));
  EXPECT_EQ(1, OpenHandles());
}

}  // namespace
