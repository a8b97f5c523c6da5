// Every foundation test process runs in a private instance root, so the log file, the registry
// hive and the storage directory of the code under test never touch the machine's own.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/tests/peers.h"

namespace {

class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    m_dir = std::make_unique<peers::TempDir>();
    m_env = std::make_unique<peers::ScopedEnv>("MERROWTIDE_ROOT", m_dir->Path());
  }
  void TearDown() override {
    m_env.reset();
    m_dir.reset();
  }

 private:
  std::unique_ptr<peers::TempDir> m_dir;
  std::unique_ptr<peers::ScopedEnv> m_env;
};

[[maybe_unused]] ::testing::Environment* const g_root =
    ::testing::AddGlobalTestEnvironment(new PrivateRoot);

}  // namespace
