// Fixture of the subscriber, user and request-file page tests: the program's page fixture with
// one list and a folder for files, the component bound only where a test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admin/tests/admin_fixture.h"
#include "platform/base/atomic_file.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace merrowtide::admin::test {

using merrowtide::testing::ReadFile;

class DataPagesTest : public AdminTest {
 protected:
  void SetUp() override {
    OpenDatabase();
    if (HasFatalFailure()) return;
    CListRecord list(&db);
    list.m_Name = "tools";
    ASSERT_TRUE(list.Add());
    listId = list.m_AreaId;
    folder = std::make_unique<merrowtide::testing::TempDir>();
  }

  // A file of the test's folder with this content.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = folder->path() + "/" + name;
    std::string error;
    EXPECT_TRUE(base::WriteFileAtomically(path, content, 0644, &error)) << error;
    return path;
  }

  int32_t listId = 0;
  std::unique_ptr<merrowtide::testing::TempDir> folder;
};

}  // namespace merrowtide::admin::test
