// Every foundation test process runs in a private instance root, so the log file, the registry
// hive and the storage directory of the code under test never touch the machine's own.
#include <gtest/gtest.h>

#include <memory>

#include "testing/temp_root.h"

namespace {

class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override { m_root = std::make_unique<merrowtide::testing::TempRoot>(); }
  void TearDown() override { m_root.reset(); }

 private:
  std::unique_ptr<merrowtide::testing::TempRoot> m_root;
};

[[maybe_unused]] ::testing::Environment* const g_root =
    ::testing::AddGlobalTestEnvironment(new PrivateRoot);

}  // namespace
