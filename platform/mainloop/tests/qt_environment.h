// One QApplication for a whole test binary, on the offscreen platform (tests have no display),
// made before any test and destroyed after the last. Register it once per binary:
//   const auto* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment("name"));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include <memory>
#include <string>

namespace merrowtide::testing {

class QtEnvironment : public ::testing::Environment {
 public:
  explicit QtEnvironment(std::string name) : m_name(std::move(name)) {}
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    m_argv[0] = m_name.data();
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
  }
  void TearDown() override { m_app.reset(); }

 private:
  std::string m_name;
  int m_argc = 1;
  char* m_argv[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> m_app;
};

}  // namespace merrowtide::testing
