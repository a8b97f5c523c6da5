// The direct backend with a real service program: install, start (which waits for READY=1),
// query, stop by SIGTERM through the program's stop control, remove; a program that ends or
// never gets ready; a pid file that names somebody else, who must never be signalled; what a
// unit requires started before it and stopped after it; and a service that ignores SIGTERM,
// whose unit is not removed from under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/atomic_file.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/service/service_manager.h"

namespace {

using namespace merrowtide::service;
using merrowtide::testing::Eventually;
using merrowtide::testing::TempRoot;
using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path) {
  return merrowtide::testing::ReadFile(path.string());
}

bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Zombies of the helper are reaped by whoever adopted them; a zombie counts as gone here.
bool ProcessEnded(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

// Live (not zombie) processes whose command line holds arg.
int LiveProcessesWith(const std::string& arg) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = merrowtide::testing::ReadFile((entry.path() / "cmdline").string());
    if (cmdline.find(arg) != std::string::npos && !ProcessEnded(std::stoi(name))) ++count;
  }
  return count;
}

int FailPidFileWrite(merrowtide::base::AtomicFile::Step step, const std::string& target) {
  bool pidFile = target.size() > 4 && target.compare(target.size() - 4, 4, ".pid") == 0;
  return step == merrowtide::base::AtomicFile::Step::Write && pidFile ? ENOSPC : 0;
}

class DirectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_record = std::filesystem::path(m_root.path()) / "record.txt";
    m_manager = std::make_unique<DirectServiceManager>(UnitDirectory());
  }
  UnitConfig Helper(const std::string& mode, const std::string& name = "MerrowtideDemo",
                    std::vector<std::string> dependencies = {}) {
    UnitConfig c;
    c.name = name;
    c.displayName = "Korvane Merrowtide Demo";
    c.program = NOTIFY_HELPER;
    c.arguments = {mode, m_record.string()};
    c.dependencies = std::move(dependencies);
    c.environment = {{"MERROWTIDE_ROOT", m_root.path()}};
    return c;
  }

  TempRoot m_root;
  std::filesystem::path m_record;
  std::unique_ptr<DirectServiceManager> m_manager;
};

TEST_F(DirectManagerTest, InstallStartQueryStopRemove) {
  std::string error;
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::NotInstalled);
  ASSERT_TRUE(m_manager->Install(Helper("ready"), &error)) << error;
  EXPECT_TRUE(m_manager->IsInstalled("MerrowtideDemo"));
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Stopped);

  ASSERT_TRUE(m_manager->Start("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Running);
  int pid = m_manager->RunningPid("MerrowtideDemo");
  ASSERT_GT(pid, 0);
  // Started as systemd would: its own session, working directory "/", the unit's environment.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(ReadAll(m_record).find("pid=" + std::to_string(pid) + " cwd=/ root=" + m_root.path()),
            std::string::npos)
      << ReadAll(m_record);

  EXPECT_FALSE(m_manager->Start("MerrowtideDemo", &error));
  EXPECT_NE(error.find("already running"), std::string::npos) << error;

  ASSERT_TRUE(m_manager->Stop("MerrowtideDemo", true, &error)) << error;
  EXPECT_TRUE(ProcessGone(pid) || ProcessEnded(pid));
  EXPECT_NE(ReadAll(m_record).find("stopped"), std::string::npos) << "stop control not reached";
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Stopped);
  EXPECT_FALSE(std::filesystem::exists(DirectServiceManager::PidFilePath("MerrowtideDemo")));
  EXPECT_TRUE(m_manager->Stop("MerrowtideDemo", true, &error)) << "stopping a stopped service";

  ASSERT_TRUE(m_manager->Remove("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::NotInstalled);
  EXPECT_TRUE(m_manager->Remove("MerrowtideDemo", &error)) << "removing twice";
  EXPECT_FALSE(m_manager->Start("MerrowtideDemo", &error));
  EXPECT_NE(error.find("not installed"), std::string::npos) << error;
}

TEST_F(DirectManagerTest, FailedStartsAreReported) {
  std::string error;
  // Ends before it is ready.
  ASSERT_TRUE(m_manager->Install(Helper("exit"), &error)) << error;
  EXPECT_FALSE(m_manager->Start("MerrowtideDemo", &error));
  EXPECT_NE(error.find("ended before it was ready"), std::string::npos) << error;
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Stopped);

  // Never ready: the start times out and the program is told to stop.
  ASSERT_TRUE(m_manager->Install(Helper("never"), &error)) << error;
  m_manager->SetTimeouts(300, 10000);
  EXPECT_FALSE(m_manager->Start("MerrowtideDemo", &error));
  EXPECT_NE(error.find("did not report ready"), std::string::npos) << error;
  EXPECT_TRUE(Eventually([&] { return ReadAll(m_record).find("stopped") != std::string::npos; }))
      << ReadAll(m_record);

  // A program that cannot be run.
  UnitConfig missing = Helper("ready");
  missing.program = m_root.path() + "/no-such-program";
  ASSERT_TRUE(m_manager->Install(missing, &error)) << error;
  EXPECT_FALSE(m_manager->Start("MerrowtideDemo", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(DirectManagerTest, APidFileNamingSomebodyElseIsNeverSignalled) {
  std::string error;
  ASSERT_TRUE(m_manager->Install(Helper("ready"), &error)) << error;
  // Our own pid, with a start time that is not ours: a dead service's pid reused by this test.
  std::ofstream(DirectServiceManager::PidFilePath("MerrowtideDemo")) << ::getpid() << " 1\n";
  EXPECT_EQ(m_manager->RunningPid("MerrowtideDemo"), 0);
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Stopped);
  EXPECT_TRUE(m_manager->Stop("MerrowtideDemo", true, &error)) << error;  // we are still alive
  // Garbage in the pid file is no pid either.
  std::ofstream(DirectServiceManager::PidFilePath("MerrowtideDemo")) << "-1 x\n";
  EXPECT_EQ(m_manager->RunningPid("MerrowtideDemo"), 0);
  // And the start goes ahead over the stale file.
  ASSERT_TRUE(m_manager->Start("MerrowtideDemo", &error)) << error;
  EXPECT_TRUE(m_manager->Stop("MerrowtideDemo", true, &error)) << error;
}

// A service whose pid cannot be recorded could be neither queried nor stopped: its start fails,
// the program is told to stop, and a later start goes ahead.
TEST_F(DirectManagerTest, AStartThatCannotRecordItsPidFailsAndStopsTheProgram) {
  std::string error;
  ASSERT_TRUE(m_manager->Install(Helper("ready"), &error)) << error;
  merrowtide::base::AtomicFile::SetFaultHookForTesting(FailPidFileWrite);
  bool started = m_manager->Start("MerrowtideDemo", &error);
  merrowtide::base::AtomicFile::SetFaultHookForTesting(nullptr);
  EXPECT_FALSE(started);
  EXPECT_NE(error.find("cannot be tracked"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(DirectServiceManager::PidFilePath("MerrowtideDemo")));
  EXPECT_TRUE(Eventually([&] { return LiveProcessesWith(m_record.string()) == 0; }))
      << "the untracked program still runs";
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Stopped);

  ASSERT_TRUE(m_manager->Start("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(LiveProcessesWith(m_record.string()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(DirectServiceManager::PidFilePath("MerrowtideDemo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(m_manager->Stop("MerrowtideDemo", true, &error)) << error;
}

// Requires= as systemd honours it: a start starts what the unit requires first (a chain of
// them, in order), and fails, starting nothing of its own, when a required service is missing
// or cannot start; a stop stops the running services that require the one stopped first. A
// target has no unit here and is passed over.
TEST_F(DirectManagerTest, WhatAUnitRequiresRunsBeforeItAndStopsAfterIt) {
  std::string error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Gate"), &error)) << error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Middle", {"Gate", "network-online.target"}), &error)) << error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Top", {"Middle.service"}), &error)) << error;
  ASSERT_TRUE(m_manager->Start("Top", &error)) << error;
  for (const char* name : {"Gate", "Middle", "Top"}) EXPECT_EQ(m_manager->Query(name), State::Running) << name;
  const int gate = m_manager->RunningPid("Gate"), middle = m_manager->RunningPid("Middle");
  const int top = m_manager->RunningPid("Top");
  // Started in order: each reported ready before the next began.
  const std::string record = ReadAll(m_record);
  EXPECT_LT(record.find("pid=" + std::to_string(gate)), record.find("pid=" + std::to_string(middle))) << record;
  EXPECT_LT(record.find("pid=" + std::to_string(middle)), record.find("pid=" + std::to_string(top))) << record;

  // Stopping what is required stops what requires it, and leaves the rest.
  ASSERT_TRUE(m_manager->Stop("Middle", true, &error)) << error;
  EXPECT_EQ(m_manager->Query("Top"), State::Stopped);
  EXPECT_EQ(m_manager->Query("Middle"), State::Stopped);
  EXPECT_EQ(m_manager->RunningPid("Gate"), gate);
  // A required service that runs already is used as it is.
  ASSERT_TRUE(m_manager->Start("Top", &error)) << error;
  EXPECT_EQ(m_manager->RunningPid("Gate"), gate);
  ASSERT_TRUE(m_manager->Stop("Gate", true, &error)) << error;
  for (const char* name : {"Gate", "Middle", "Top"}) EXPECT_EQ(m_manager->Query(name), State::Stopped) << name;

  // Two running services whose units were made to require each other afterwards stop, each once.
  ASSERT_TRUE(m_manager->Start("Middle", &error)) << error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Gate", {"Middle"}), &error)) << error;
  ASSERT_TRUE(m_manager->Stop("Gate", true, &error)) << error;
  EXPECT_EQ(m_manager->Query("Middle"), State::Stopped);
  EXPECT_EQ(m_manager->Query("Gate"), State::Stopped);
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Gate"), &error)) << error;

  // A required service that is not installed, or does not start: nothing starts.
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Orphan", {"Absent"}), &error)) << error;
  EXPECT_FALSE(m_manager->Start("Orphan", &error));
  EXPECT_NE(error.find("requires Absent.service, which is not installed"), std::string::npos) << error;
  EXPECT_EQ(m_manager->Query("Orphan"), State::Stopped);
  ASSERT_TRUE(m_manager->Install(Helper("exit", "Broken"), &error)) << error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "OnBroken", {"Broken"}), &error)) << error;
  EXPECT_FALSE(m_manager->Start("OnBroken", &error));
  EXPECT_NE(error.find("requires Broken.service: service Broken ended before it was ready"), std::string::npos)
      << error;
  EXPECT_EQ(m_manager->Query("OnBroken"), State::Stopped);
  // Two units that require each other never start.
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Ping", {"Pong"}), &error)) << error;
  ASSERT_TRUE(m_manager->Install(Helper("ready", "Pong", {"Ping"}), &error)) << error;
  EXPECT_FALSE(m_manager->Start("Ping", &error));
  EXPECT_NE(error.find("which requires it in turn"), std::string::npos) << error;
  EXPECT_EQ(m_manager->Query("Pong"), State::Stopped);
  EXPECT_EQ(m_manager->Query("Ping"), State::Stopped);
}

// Removing a running service stops it first; one that ignores SIGTERM keeps its unit, so it can
// still be queried and stopped, instead of running on untracked.
TEST_F(DirectManagerTest, ARunningServiceIsStoppedBeforeItsUnitGoes) {
  std::string error;
  m_manager->SetTimeouts(20000, 300);
  ASSERT_TRUE(m_manager->Install(Helper("ready"), &error)) << error;
  ASSERT_TRUE(m_manager->Start("MerrowtideDemo", &error)) << error;
  const int pid = m_manager->RunningPid("MerrowtideDemo");
  ASSERT_TRUE(m_manager->Remove("MerrowtideDemo", &error)) << error;
  EXPECT_TRUE(ProcessGone(pid) || ProcessEnded(pid));
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::NotInstalled);

  ASSERT_TRUE(m_manager->Install(Helper("deaf"), &error)) << error;
  ASSERT_TRUE(m_manager->Start("MerrowtideDemo", &error)) << error;
  const int deaf = m_manager->RunningPid("MerrowtideDemo");
  ASSERT_GT(deaf, 0);
  EXPECT_FALSE(m_manager->Remove("MerrowtideDemo", &error));
  EXPECT_NE(error.find("is still running"), std::string::npos) << error;
  EXPECT_TRUE(m_manager->IsInstalled("MerrowtideDemo"));
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::Running);
  EXPECT_EQ(m_manager->RunningPid("MerrowtideDemo"), deaf);
  ASSERT_EQ(::kill(deaf, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return m_manager->RunningPid("MerrowtideDemo") == 0; }, 10s));
  EXPECT_TRUE(m_manager->Remove("MerrowtideDemo", &error)) << error;
  EXPECT_EQ(m_manager->Query("MerrowtideDemo"), State::NotInstalled);
}

}  // namespace
