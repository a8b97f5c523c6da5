// The program itself as a process: a second copy started while the first runs asks the first to
// come forward and ends at once, without a window of its own.
#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <filesystem>
#include <string>

#include "admin/single_instance.h"
#include "admin/tests/admin_fixture.h"
#include "testing/child_process.h"
#include "testing/support.h"

namespace merrowtide::admin::test {
namespace {

using namespace std::chrono_literals;
using ProgramTest = AdminTest;

TEST_F(ProgramTest, ASecondCopyHandsOverToTheFirst) {
  const std::string program = merrowtide::testing::BinaryPath("admin/MerrowtideSetup");
  const std::string socket =
      (std::filesystem::path(QDir::tempPath().toStdString()) / SingleInstance::DefaultName().toStdString())
          .string();
  merrowtide::testing::ChildProcess first;
  std::string error;
  ASSERT_TRUE(first.Start({program}, {"QT_QPA_PLATFORM=offscreen"}, true, &error)) << error;
  ASSERT_TRUE(merrowtide::testing::Eventually([&] { return std::filesystem::exists(socket) || !first.Running(); }));
  ASSERT_FALSE(first.HasExited()) << first.ReadAll(1s);

  merrowtide::testing::ChildProcess second;
  ASSERT_TRUE(second.Start({program}, {"QT_QPA_PLATFORM=offscreen"}, true, &error)) << error;
  EXPECT_EQ(second.Wait(10s), 0) << second.ReadAll(1s);
  EXPECT_FALSE(first.HasExited()) << "the first copy must keep running";
  first.Stop();
}

}  // namespace
}  // namespace merrowtide::admin::test
