// Unit files: the text "install" writes (checked by systemd's own verifier when it is there),
// words that survive the round trip through ExecStart= and Environment=, names and values that
// could leave the unit directory or add directives of their own, and the unit directory setting.
#include "platform/service/unit_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/process.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

namespace {

using namespace merrowtide::service;
using merrowtide::testing::TempRoot;

UnitConfig ListServer() {
  UnitConfig c;
  c.name = "Merrowtide";
  c.displayName = "Korvane Merrowtide";
  c.program = "/usr/sbin/merrowtide";
  return c;
}

TEST(UnitFile, TextForDemandAndAutomaticStart) {
  UnitConfig demand = ListServer();
  demand.dependencies = {kGatewayServiceName};
  EXPECT_EQ(FormatUnit(demand),
            "[Unit]\n"
            "Description=Korvane Merrowtide\n"
            "Requires=merrowtide-gateway.service\n"
            "After=merrowtide-gateway.service\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/sbin/merrowtide\"\n");

  UnitConfig automatic = ListServer();
  automatic.autoStart = true;
  automatic.dependencies = {kGatewayServiceName, "postgresql", "network-online.target"};
  automatic.environment = {{"MERROWTIDE_ROOT", "/srv/list one"}};
  EXPECT_EQ(FormatUnit(automatic),
            "[Unit]\n"
            "Description=Korvane Merrowtide\n"
            "Requires=merrowtide-gateway.service postgresql.service network-online.target\n"
            "After=merrowtide-gateway.service postgresql.service network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/sbin/merrowtide\"\n"
            "Environment=\"MERROWTIDE_ROOT=/srv/list one\"\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, WordsSurviveTheRoundTrip) {
  UnitConfig c = ListServer();
  c.displayName = "Korvane 100% Merrowtide";
  c.program = "/opt/Korvane Mail/bin/merrow\"tide\\x";
  c.arguments = {"-x", "", "100%", "$HOME", "it's", "tab\there"};
  c.autoStart = true;
  c.dependencies = {"Foo"};
  c.environment = {{"A", "b c"}, {"PATHS", "/a:$x:%y"}};
  // (a tab is a control character and is refused in paths and arguments; take it out here)
  c.arguments.pop_back();
  std::string error;
  ASSERT_TRUE(ValidateUnit(c, &error)) << error;
  UnitConfig back;
  back.name = c.name;
  ASSERT_TRUE(ParseUnit(FormatUnit(c), &back, &error)) << error;
  EXPECT_EQ(back.displayName, c.displayName);
  EXPECT_EQ(back.program, c.program);
  EXPECT_EQ(back.arguments, c.arguments);
  EXPECT_TRUE(back.autoStart);
  EXPECT_EQ(back.dependencies, std::vector<std::string>{"Foo.service"});
  EXPECT_EQ(back.environment, c.environment);
}

TEST(UnitFile, SplitsWordsAsTheUnitSyntaxDoes) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/bin/x a  b", {"/bin/x", "a", "b"}},
      {"\"/bin/x y\" 'q \"r\"' \"\"", {"/bin/x y", "q \"r\"", ""}},
      {"\"a\\\"b\\\\c\" 100%% $$v", {"a\"b\\c", "100%", "$v"}},
      {"ab\"c d\"e", {"abc de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words;
    ASSERT_TRUE(SplitUnitWords(c.line, &words));
    EXPECT_EQ(words, c.words);
  }
  std::vector<std::string> words;
  EXPECT_FALSE(SplitUnitWords("\"/bin/x", &words)) << "unclosed quote";
}

TEST(UnitFile, RefusesWhatCouldEscapeOrInjectDirectives) {
  struct Case {
    const char* what;
    void (*change)(UnitConfig&);
  };
  const Case cases[] = {
      {"name with a slash", [](UnitConfig& c) { c.name = "../../etc/x"; }},
      {"empty name", [](UnitConfig& c) { c.name = ""; }},
      {"name with a blank", [](UnitConfig& c) { c.name = "Merrow tide"; }},
      {"name of 248 characters", [](UnitConfig& c) { c.name = std::string(248, 'a'); }},
      {"relative program", [](UnitConfig& c) { c.program = "merrowtide"; }},
      {"newline in the program",
       [](UnitConfig& c) { c.program = "/usr/sbin/x\nExecStartPre=/bin/rm"; }},
      {"newline in the display name",
       [](UnitConfig& c) { c.displayName = "x\n[Service]\nUser=root"; }},
      {"dependency with a blank", [](UnitConfig& c) { c.dependencies = {"a b"}; }},
      {"dependency with a newline", [](UnitConfig& c) { c.dependencies = {"a\nUser=root"}; }},
      {"dependency of 253 characters",
       [](UnitConfig& c) { c.dependencies = {std::string(253, 'd')}; }},
      {"environment key with =", [](UnitConfig& c) { c.environment = {{"A=B", "c"}}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    UnitConfig c = ListServer();
    k.change(c);
    std::string error;
    EXPECT_FALSE(ValidateUnit(c, &error));
    EXPECT_FALSE(error.empty());
  }
  UnitConfig longest = ListServer();
  longest.name = std::string(247, 'a');
  longest.dependencies = {std::string(247, 'd')};
  EXPECT_TRUE(ValidateUnit(longest, nullptr));
}

// systemd's own verifier reads what we write (when systemd is installed).
TEST(UnitFile, SystemdVerifierAcceptsTheUnits) {
  const char* verifier = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(verifier)) GTEST_SKIP() << "systemd-analyze is not installed";
  TempRoot root;
  std::filesystem::path dir = root.path();
  // The units it depends on must exist for the verifier; stand-ins will do.
  for (const char* dep : {"merrowtide-gateway.service", "postgresql.service"}) {
    std::ofstream(dir / dep) << "[Service]\nExecStart=/bin/true\n";
  }
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "auto" : "demand");
    UnitConfig c = ListServer();
    c.program = "/bin/sleep";  // must exist and be executable
    c.arguments = {"100% sure", "$HOME"};
    c.autoStart = automatic;
    c.dependencies = {kGatewayServiceName};
    if (automatic) c.dependencies.push_back("postgresql");
    c.environment = {{"MERROWTIDE_ROOT", "/srv/a b"}};
    std::filesystem::path unit = dir / "Merrowtide.service";
    std::ofstream(unit) << FormatUnit(c);
    merrowtide::base::SpawnOptions options;
    options.env = {"SYSTEMD_UNIT_PATH=" + dir.string() + ":"};
    merrowtide::base::RunResult r =
        merrowtide::base::RunProgram({verifier, "verify", unit.string()}, options);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "") << "the verifier warned";
  }
}

TEST(UnitFile, UnitDirectoryIsASetting) {
  TempRoot root;
  EXPECT_EQ(UnitDirectory(), root.path() + "/etc/systemd/system");
  merrowtide::registry::Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide"), ERROR_SUCCESS);
  const std::string dir = root.path() + "/units";
  // What is stored decides: a string names the folder, anything else leaves the default.
  const struct {
    const char* what;
    DWORD type;
    std::string data;
    std::string expected;
  } cases[] = {
      {"text", REG_SZ, dir + std::string(1, '\0'), dir},
      {"expandable text", REG_EXPAND_SZ, dir + std::string(1, '\0'), dir},
      {"empty text", REG_SZ, std::string(1, '\0'), root.path() + "/etc/systemd/system"},
      {"a number", REG_DWORD, std::string("\1\0\0\0", 4), root.path() + "/etc/systemd/system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(merrowtide::registry::SetValue(key.get(), "UnitDirectory", c.type, c.data),
              ERROR_SUCCESS);
    EXPECT_EQ(UnitDirectory(), c.expected);
  }
  EXPECT_EQ(UnitPath(dir, "Merrowtide"), dir + "/Merrowtide.service");
}

// A unit that cannot be read whole is no unit: reading one in part could start the program with
// arguments missing.
TEST(UnitFile, AUnitThatCannotBeReadIsReported) {
  TempRoot root;
  std::filesystem::create_directories(std::filesystem::path(root.path()) / "Merrowtide.service");
  UnitConfig out;
  std::string error;
  EXPECT_FALSE(ReadUnit(root.path(), "Merrowtide", &out, &error));
  EXPECT_NE(error.find("cannot read " + root.path() + "/Merrowtide.service"), std::string::npos)
      << error;
  EXPECT_FALSE(ReadUnit(root.path(), "Missing", &out, &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
}

}  // namespace
