#include "platform/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::base {
namespace {

TEST(Process, RunCollectsOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, true, 128 + SIGTERM, ""},
      // standard input is /dev/null: cat ends at once
      {{"/bin/cat"}, true, 0, ""},
      // no shell and no PATH lookup: a bare name or a missing program is not run
      {{"sh", "-c", "exit 0"}, false, -1, ""},
      {{"/no/such/program"}, false, -1, ""},
      {{}, false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    RunResult r = RunProgram(c.argv);
    EXPECT_EQ(r.started, c.started) << r.error;
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
    if (!c.started) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(Process, ArgumentsAndEnvironmentReachTheProgramUnchanged) {
  SpawnOptions options;
  options.env = {"MT_PROCESS_TEST=over ridden", "HOME=/nowhere"};
  RunResult r = RunProgram({"/bin/sh", "-c", "printf '%s|%s|%s' \"$1\" \"$MT_PROCESS_TEST\" \"$HOME\"",
                            "sh", "a; rm -rf / $(x) `y`"},
                           options, false);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "a; rm -rf / $(x) `y`|over ridden|/nowhere");

  options.clearEnvironment = true;
  options.env = {"ONLY=1"};
  options.workingDir = "/";
  r = RunProgram({"/usr/bin/env"}, options);
  EXPECT_EQ(r.output, "ONLY=1\n");
}

TEST(Process, IgnoredSignalsAreRestoredForTheChild) {
  // The servers ignore SIGPIPE; a program they run must not inherit that.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  RunResult r = RunProgram({"/bin/sh", "-c", "yes | head -1 >/dev/null; kill -PIPE $$"});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.exitCode, 128 + SIGPIPE);
}

TEST(Process, TheOwnerKillsAndReapsARunningChild) {
  pid_t pid;
  {
    Process p;
    std::string error;
    ASSERT_TRUE(p.Spawn({"/bin/sleep", "60"}, {}, &error)) << error;
    pid = p.pid();
    EXPECT_EQ(p.WaitFor(std::chrono::milliseconds(50)), -1);
    EXPECT_TRUE(p.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped, not a zombie
}

TEST(Process, DetachedProgramsAreNotOurChildren) {
  testing::TempDir dir;
  std::string out = dir / "out";
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::string error;
  pid_t pid = SpawnDetached({"/bin/sh", "-c", "echo $PPID $(ps -o sid= -p $$)"},
                            {"PATH=/usr/bin:/bin"}, fd.get(), &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ReadFile(out).empty(); }));
  std::string text = testing::ReadFile(out);
  EXPECT_NE(text.substr(0, text.find(' ')), std::to_string(::getpid())) << text;
  EXPECT_EQ(SpawnDetached({"/no/such/program"}, {}, -1, &error), 0);
  EXPECT_NE(error.find("/no/such/program"), std::string::npos) << error;
}

// The program's failed exec and the middle process's report of its pid come on pipes of their
// own: on one pipe the failure, when it came first, was read as the pid and the pid as the error.
TEST(Process, AProgramThatCannotRunIsReportedWithItsReasonEveryTime) {
  for (int i = 0; i < 200; ++i) {
    std::string error;
    ASSERT_EQ(SpawnDetached({"/no/such/program"}, {}, -1, &error), 0) << "start " << i;
    ASSERT_EQ(error, "/no/such/program: No such file or directory") << "start " << i;
  }
}

TEST(Process, ChildProcessReadsLinesWithALimit) {
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "echo first; echo ready now; read x; echo got $x"}));
  EXPECT_EQ(child.WaitLine("ready"), "ready now");
  std::string line;
  EXPECT_FALSE(child.ReadLine(&line, std::chrono::milliseconds(100)));  // waits for input
  child.CloseInput();
  EXPECT_EQ(child.WaitLine("got"), "got");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace merrowtide::base
