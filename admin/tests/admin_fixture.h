// Fixture of the program's page tests: the process's private instance (root, registry, data
// source and database on the engine of the run), fresh tables, the configuration component bound
// through HKCR as the program binds it, a recording prompter and the program's context.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "admin/admin_context.h"
#include "admin/component.h"
#include "admin/tests/recording_prompter.h"
#include "datastore/merrowtidedb.h"
#include "datastore/settings.h"
#include "datastore/tests/support/testenv.h"
#include "testing/support.h"
#include "platform/com/activation.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::admin::test {

inline std::string RuddockLibrary() {
  char resolved[PATH_MAX];
  std::string built = merrowtide::testing::BinaryPath("automation/listconfig/libRuddock.so");
  if (realpath(built.c_str(), resolved) == nullptr) return "";
  return resolved;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenDatabase();
    if (HasFatalFailure()) return;
    BindComponent();
  }

  // The instance and its database with fresh tables.
  void OpenDatabase() {
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    ASSERT_TRUE(db.Open());
    (void)db.DropAllTables();  // left by an earlier test of this process; fails on a new database
    ASSERT_TRUE(db.CreateAllTables());
  }

  // Binds the component as the program does (HKCR, ProgID).
  void BindComponent() {
    std::string library = RuddockLibrary();
    ASSERT_FALSE(library.empty());
    ASSERT_EQ(com::RegisterServerLibrary(library), S_OK);
    HRESULT hr = S_OK;
    ASSERT_TRUE(BindListServerConfig(kComponentText, &config, &hr)) << std::hex << hr;
    context.config = config.get();
  }

  bool IsPostgres() const {
    return merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::PostgreSQL;
  }

  // A text setting as the registry holds it ("" when missing).
  static std::string Setting(const char* key, const char* name) {
    std::string v;
    if (registry::ReadString(HKEY_LOCAL_MACHINE, key, name, &v) != ERROR_SUCCESS) return "";
    return v;
  }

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
};

}  // namespace merrowtide::admin::test
