// Fixture of the configuration component's tests: the process's private instance (root, registry,
// data source and database on the engine of the run), libRuddock.so registered and loaded the
// way a client loads it (HKCR, dlopen, class factory), fresh tables, and helpers that call members
// by name through IDispatch and read the database through a second connection.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "interfaces/list_server_config.h"
#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "testing/support.h"
#include "platform/com/tests/late_bound_call.h"

namespace ruddock_test {

using merrowtide::com::ComPtr;
using merrowtide::com::ExcepInfo;
using merrowtide::com::Variant;

inline const char kLibrary[] = "automation/listconfig/libRuddock.so";

inline std::string LibraryPath() {
  char resolved[PATH_MAX];
  if (realpath(merrowtide::testing::BinaryPath(kLibrary).c_str(), resolved) == nullptr) return "";
  return resolved;
}

using merrowtide::com::test::Outcome;

inline Outcome Invoke(IDispatch* obj, WORD flags, const std::string& member,
                      std::vector<Variant> args) {
  return merrowtide::com::test::InvokeByName(obj, flags, member, std::move(args));
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    ASSERT_FALSE(LibraryPath().empty());
    ASSERT_EQ(merrowtide::com::RegisterServerLibrary(LibraryPath()), S_OK);
    ASSERT_TRUE(db.Open());
    (void)db.DropAllTables();  // left by an earlier test of this process; fails on a new database
    ASSERT_TRUE(db.CreateAllTables());
    cfg = NewConfig();
    ASSERT_TRUE(cfg);
  }

  static ComPtr<IDispatch> NewConfig() {
    CLSID clsid;
    ComPtr<IDispatch> obj;
    if (merrowtide::com::CLSIDFromProgID(kListServerConfigProgId, &clsid) != S_OK) return obj;
    if (merrowtide::com::CreateInstance(clsid, CLSCTX_INPROC_SERVER, &obj) != S_OK) obj = nullptr;
    return obj;
  }

  bool IsPostgres() const {
    return merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::PostgreSQL;
  }

  // Member calls that must succeed.
  Variant Get(IDispatch* obj, const std::string& member, std::vector<Variant> args = {}) {
    Outcome o = Invoke(obj, DISPATCH_PROPERTYGET, member, std::move(args));
    EXPECT_EQ(o.hr, S_OK) << "get " << member << ": " << o.description;
    return o.value;
  }
  void Put(IDispatch* obj, const std::string& member, Variant value) {
    Outcome o = Invoke(obj, DISPATCH_PROPERTYPUT, member, {std::move(value)});
    EXPECT_EQ(o.hr, S_OK) << "put " << member << ": " << o.description;
  }
  Variant Call(IDispatch* obj, const std::string& member, std::vector<Variant> args = {}) {
    Outcome o = Invoke(obj, DISPATCH_METHOD, member, std::move(args));
    EXPECT_EQ(o.hr, S_OK) << "call " << member << ": " << o.description;
    return o.value;
  }
  ComPtr<IDispatch> Item(IDispatch* obj, const std::string& member, std::vector<Variant> args = {}) {
    Variant v = Call(obj, member, std::move(args));
    ComPtr<IDispatch> item;
    if (v.vt() == VT_DISPATCH && v.AsDispatch() != nullptr) item = v.AsDispatch();
    return item;
  }
  static bool IsTrue(const Variant& v) { return v.vt() == VT_BOOL && v.AsInt64() == -1; }
  static bool IsFalse(const Variant& v) { return v.vt() == VT_BOOL && v.AsInt64() == 0; }

  // The first value of a query run through the engine's own client ("" when no row).
  std::string Value(const std::string& sql) const {
    merrowtide::testenv::Rows rows;
    std::string error;
    EXPECT_TRUE(instance_->Query(sql, &rows, &error)) << sql << ": " << error;
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }
  long Count(const std::string& table, const std::string& where = "") const {
    return std::stol("0" + Value("select count(*) from " + table +
                                 (where.empty() ? "" : " where " + where)));
  }

  merrowtide::testenv::Instance* instance_ = nullptr;
  CMerrowtideDatabaseManager db;
  ComPtr<IDispatch> cfg;
};

}  // namespace ruddock_test
