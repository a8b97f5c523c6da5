// Fixture of the subscriber, user and request-file page tests: the process's private instance
// (root, registry, data source and database on the engine of the run), fresh tables, one list,
// the configuration component bound through HKCR as the program binds it, a recording prompter
// and the program's context over them.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "admin/component.h"
#include "admin/tests/recording_prompter.h"
#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "platform/base/atomic_file.h"
#include "platform/base/testsupport/support.h"
#include "platform/base/testsupport/temp_root.h"
#include "platform/com/activation.h"

namespace merrowtide::admin::test {

inline std::string RuddockPath() {
  char resolved[PATH_MAX];
  std::string built = merrowtide::testing::BinaryPath("automation/listconfig/libRuddock.so");
  if (realpath(built.c_str(), resolved) == nullptr) return "";
  return resolved;
}

class DataPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    ASSERT_TRUE(db.Open());
    (void)db.DropAllTables();  // left by an earlier test of this process; fails on a new database
    ASSERT_TRUE(db.CreateAllTables());
    CListRecord list(&db);
    list.m_Name = "tools";
    ASSERT_TRUE(list.Add());
    listId = list.m_AreaId;
    folder = std::make_unique<merrowtide::testing::TempDir>();
  }

  // Binds the component as the program does (HKCR, ProgID); the request-file tests need it.
  void BindComponent() {
    std::string library = RuddockPath();
    ASSERT_FALSE(library.empty());
    ASSERT_EQ(com::RegisterServerLibrary(library), S_OK);
    HRESULT hr = S_OK;
    ASSERT_TRUE(BindListServerConfig(kComponentText, &config, &hr)) << std::hex << hr;
    context.config = config.get();
  }

  bool IsPostgres() const {
    return merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::PostgreSQL;
  }

  // A file of the test's folder with this content.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = folder->path() + "/" + name;
    std::string error;
    EXPECT_TRUE(base::WriteFileAtomically(path, content, 0644, &error)) << error;
    return path;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The first value of a query run through the engine's own client ("" when no row).
  std::string Value(const std::string& sql) const {
    merrowtide::testenv::Rows rows;
    std::string error;
    EXPECT_TRUE(instance_->Query(sql, &rows, &error)) << sql << ": " << error;
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }
  long Count(const std::string& table, const std::string& where = "") const {
    return std::stol("0" + Value("select count(*) from " + table + (where.empty() ? "" : " where " + where)));
  }

  merrowtide::testenv::Instance* instance_ = nullptr;
  CMerrowtideDatabaseManager db;
  RecordingPrompter prompter;
  com::ComPtr<IListServerConfig> config;
  AdminContext context{db, nullptr, prompter};
  int32_t listId = 0;
  std::unique_ptr<merrowtide::testing::TempDir> folder;
};

}  // namespace merrowtide::admin::test
