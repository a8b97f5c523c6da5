// merrowtide-settings run as a program: "set" writes one REG_SZ value of this instance's machine
// or user hive, creating its key, and refuses a key of no hive, a value with a control character
// and a command line of another shape, writing nothing then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/tests/support/testenv.h"
#include "platform/registry/reg_key.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using merrowtide::testing::TempRoot;

std::string Stored(HKEY root, const char* key, const char* name) {
  std::string value;
  if (merrowtide::registry::ReadString(root, key, name, &value) != ERROR_SUCCESS) return "<none>";
  return value;
}

TEST(SettingsTool, SetWritesOneValueAndRefusesWhatItCannotWrite) {
  TempRoot root;  // this process's instance (the tool gets the same root and user hive)
  const std::string tool = merrowtide::testing::BinaryPath("datastore/tools/merrowtide-settings");
  const char kSendMail[] = "Software\\Korvane Software\\Quaywork\\Zint Web\\SendMail";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"machine hive, key made", {"set", std::string("HKLM\\") + kSendMail, "SMTPServer", "127.0.0.1:2525"}, 0},
      {"user hive, long name", {"set", "HKEY_CURRENT_USER\\Software\\Korvane\\Merrowtide\\Monitor", "Server",
                                "listhost"}, 0},
      {"a line end", {"set", std::string("HKLM\\") + kSendMail, "SMTPServer", "x\r\nQUIT"}, 1},
      {"no hive", {"set", kSendMail, "SMTPServer", "other:25"}, 2},
      {"missing value", {"set", std::string("HKLM\\") + kSendMail, "SMTPServer"}, 2},
      {"unknown verb", {"put", std::string("HKLM\\") + kSendMail, "SMTPServer", "other:25"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(merrowtide::testenv::Run(argv, &out), c.status) << out;
  }
  EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, kSendMail, "SMTPServer"), "127.0.0.1:2525");
  EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Software\\Korvane\\Merrowtide\\Monitor", "Server"), "listhost");
}

}  // namespace
