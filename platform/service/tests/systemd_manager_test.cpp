// The systemd backend. systemd does not run here, so systemctl is stood in for by a script that
// records its arguments and answers like systemctl; this checks what is asked of systemd, not
// systemd itself. The state mapping is checked as a table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/service/service_manager.h"

namespace {

using namespace merrowtide::service;
using merrowtide::testing::TempRoot;

TEST(SystemdManager, StateFromShow) {
  const struct {
    const char* output;
    State state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", State::Running},
      {"LoadState=loaded\nActiveState=reloading\n", State::Running},
      {"LoadState=loaded\nActiveState=activating\n", State::StartPending},
      {"LoadState=loaded\nActiveState=deactivating\n", State::StopPending},
      {"LoadState=loaded\nActiveState=inactive\n", State::Stopped},
      {"LoadState=loaded\nActiveState=failed\n", State::Stopped},
      {"LoadState=not-found\nActiveState=inactive\n", State::NotInstalled},
      {"LoadState=masked\nActiveState=inactive\n", State::NotInstalled},
      {"", State::NotInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(SystemdServiceManager::StateFromShow(c.output), c.state);
  }
}

// systemd is asked only about units in its own folders: a private instance's units (make run's)
// are run by the direct backend even where systemd runs.
TEST(SystemdManager, ReadsUnitsOnlyFromItsOwnFolders) {
  const struct {
    const char* dir;
    bool systemd;
  } cases[] = {
      {"/etc/systemd/system", true},          {"/etc/systemd/system/", true},
      {"/etc//systemd/./system", true},       {"/run/systemd/system", true},
      {"/usr/lib/systemd/system", true},      {"/lib/systemd/system", true},
      {"/home/me/merrowtide/.instance/etc/systemd/system", false},
      {"/tmp/merrowtide-x/etc/systemd/system", false},
      {"/etc/systemd/system/extra", false},   {"/etc/systemd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(SystemdReadsUnitsFrom(c.dir), c.systemd);
  }
  // Here systemd does not run: every folder gets the direct backend.
  if (!SystemdRuns()) {
    TempRoot root;
    EXPECT_STREQ(CreateServiceManager()->Kind(), "direct");
  }
}

TEST(SystemdManager, AsksSystemctlWithoutAShell) {
  TempRoot root;
  std::filesystem::path dir = root.path();
  std::filesystem::path log = dir / "argv.log";
  std::filesystem::path fake = dir / "systemctl";
  // Records each call; "start" of a unit named Broken fails as systemctl would.
  std::ofstream(fake) << "#!/bin/sh\n"
                         "printf '%s|' \"$@\" >> '" << log.string() << "'\n"
                         "echo >> '" << log.string() << "'\n"
                         "case \"$*\" in\n"
                         "  'start Broken.service') echo 'Job failed.' >&2; exit 1;;\n"
                         "  show*) printf 'LoadState=loaded\\nActiveState=active\\n';;\n"
                         "esac\n";
  ::chmod(fake.c_str(), 0755);
  SystemdServiceManager manager((dir / "units").string(), fake.string());

  UnitConfig c;
  c.name = "Merrowtide";
  c.displayName = "Korvane Merrowtide";
  c.program = "/usr/sbin/merrowtide";
  c.autoStart = true;
  c.dependencies = {kGatewayServiceName, "my service; rm -rf"};
  std::string error;
  EXPECT_FALSE(manager.Install(c, &error)) << "an invalid dependency reaches nothing";
  EXPECT_FALSE(std::filesystem::exists(log));

  c.dependencies = {kGatewayServiceName};
  ASSERT_TRUE(manager.Install(c, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "units" / "Merrowtide.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "systemd and its tools read units as other users";
  ASSERT_TRUE(manager.Start("Merrowtide", &error)) << error;
  EXPECT_EQ(manager.Query("Merrowtide"), State::Running);
  ASSERT_TRUE(manager.Stop("Merrowtide", false, &error)) << error;
  ASSERT_TRUE(manager.Stop("Merrowtide", true, &error)) << error;
  ASSERT_TRUE(manager.Remove("Merrowtide", &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "units" / "Merrowtide.service"));
  EXPECT_FALSE(manager.Start("Broken", &error));
  EXPECT_NE(error.find("Job failed."), std::string::npos) << error;

  EXPECT_EQ(merrowtide::testing::ReadFile(log.string()),
            "daemon-reload|\n"
            "enable|Merrowtide.service|\n"
            "start|Merrowtide.service|\n"
            "show|-p|LoadState|-p|ActiveState|Merrowtide.service|\n"
            "stop|--no-block|Merrowtide.service|\n"
            "stop|Merrowtide.service|\n"
            "disable|Merrowtide.service|\n"
            "daemon-reload|\n"
            "start|Broken.service|\n");
}

}  // namespace
