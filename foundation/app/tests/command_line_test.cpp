// The service command line: switches with "-" or "/" in any case, one action at most, "depend"
// with its argument, and everything else ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/app/com_server_app.h"

namespace {

using Action = ServiceCommandLine::Action;

ServiceCommandLine Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseServiceCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(ServiceCommandLine, Switches) {
  const struct {
    std::vector<std::string> args;
    Action action;
    bool autoStart;
    const char* dependency;
    const char* error;
  } cases[] = {
      // written with "/" and in mixed case it is the same switch
      {{"/usr/sbin/merrowtide", "/RegServer"}, Action::Register, false, "", ""},
      {{"/usr/sbin/merrowtide", "-regserver"}, Action::Register, false, "", ""},
      {{"x", "-UNREGSERVER"}, Action::Unregister, false, "", ""},
      {{"x", "/remove"}, Action::Unregister, false, "", ""},
      {{"x", "-Service"}, Action::Install, false, "", ""},
      {{"x", "/install", "-auto", "-depend", "postgresql"}, Action::Install, true, "postgresql", ""},
      // auto and depend without an action change nothing: the program starts normally
      {{"x", "-auto", "-depend", "Foo"}, Action::None, true, "Foo", ""},
      // the program path is not a switch, even when it looks like one
      {{"/regserver"}, Action::None, false, "", ""},
      // other words are ignored, also a switch name without its prefix
      {{"x", "regserver", "--regserver", "-", "/", ""}, Action::None, false, "", ""},
      // the word after depend is its argument, whatever it looks like
      {{"x", "-depend", "-install"}, Action::None, false, "-install", ""},
      {{"x", "-install", "-regserver"}, Action::Install, false, "",
       "May only specify one action on command line"},
      {{"x", "-service", "-install"}, Action::Install, false, "",
       "May only specify one action on command line"},
      {{"x", "-install", "-depend"}, Action::Install, false, "", "-depend requires argument"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    ServiceCommandLine got = Parse(c.args);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.action, c.action);
    if (got.error.empty()) {
      EXPECT_EQ(got.autoStart, c.autoStart);
      EXPECT_EQ(got.dependency, c.dependency);
    }
  }
}

TEST(ServiceCommandLine, ExitStatusOfAResult) {
  const struct {
    int result, status;
  } cases[] = {{0, 0}, {1, 1}, {100, 100}, {103, 103}, {108, 108}, {114, 114}, {255, 255},
               {-1, 255}, {256, 255}, {1066, 255}, {-255, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(ExitStatusOf(c.result), c.status);
  }
}

}  // namespace
