// Fixture of the tests that run on a real database: the process's private instance, a manager
// opened on the data source "Merrowtide" with an error log, and the eight tables freshly made.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_instance = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(m_instance, nullptr) << error;
    ASSERT_TRUE(db.Open()) << "cannot open the data source on " << EngineName();
    db.SetLogFilename(LogPath().c_str());
    (void)db.DropAllTables();  // left by an earlier test of this process; fails on a new database
    ASSERT_TRUE(db.CreateAllTables());
    ClearLog();
  }

  const char* EngineName() const { return merrowtide::testenv::EngineName(merrowtide::testenv::CurrentEngine()); }
  bool IsPostgres() const { return merrowtide::testenv::CurrentEngine() == merrowtide::testenv::Engine::PostgreSQL; }

  std::string LogPath() const { return m_instance->Root() + "/datastore-errors.log"; }
  void ClearLog() const { std::ofstream(LogPath(), std::ios::trunc).flush(); }
  std::vector<std::string> LogLines() const {
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string LogText() const {
    std::ostringstream all;
    for (const std::string& l : LogLines()) all << l << "\n";
    return all.str();
  }

  // Rows of a query run apart from the data store (the engine's own client).
  merrowtide::testenv::Rows Rows(const std::string& sql) const {
    merrowtide::testenv::Rows rows;
    std::string error;
    EXPECT_TRUE(m_instance->Query(sql, &rows, &error)) << sql << ": " << error;
    return rows;
  }
  // The single value a query gives ("" when it gives no row).
  std::string Value(const std::string& sql) const {
    merrowtide::testenv::Rows rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }
  long Count(const std::string& table, const std::string& where = "") const {
    return std::stol("0" + Value("select count(*) from " + table + (where.empty() ? "" : " where " + where)));
  }

  merrowtide::testenv::Instance* m_instance = nullptr;
  CMerrowtideDatabaseManager db;
};
