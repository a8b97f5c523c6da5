// Writing an instance's data source definition: both ini files replaced whole, with the mode a
// plain create would give them under the process's umask (merrowtide-dbinit narrows it to 077).
#include "datastore/tools/datasource_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "testing/support.h"
#include "testing/temp_root.h"

namespace dbsetup = merrowtide::dbsetup;

// Each mask gets a fresh folder and two writes with different database paths, so the second write
// meets files that already exist and must leave its own text complete.
TEST(DataSourceSetup, IniFilesReplacedWholeWithTheUmaskMode) {
  // The mode is 0666 with the mask's bits cleared: 0666 & ~027 = 0640, while 077 leaves 0600.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {027, 0640}};
  for (const auto& [mask, mode] : cases) {
    SCOPED_TRACE(mask);
    merrowtide::testing::TempDir dir("merrowtide-dsn");
    const std::string folder = dir / "etc/merrowtide";
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the function early and pass the mask on to later tests.
    mode_t saved = umask(mask);
    std::string error;
    bool first = dbsetup::WriteIniFiles(folder, dbsetup::SqliteDataSource("Merrowtide", "/a.db"), &error);
    bool second = dbsetup::WriteIniFiles(folder, dbsetup::SqliteDataSource("Merrowtide", "/b.db"), &error);
    umask(saved);
    ASSERT_TRUE(first && second) << error;

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"odbc.ini", "odbcinst.ini"})) << "a temporary file was left";
    EXPECT_EQ(merrowtide::testing::ReadFile(folder + "/odbc.ini"), dbsetup::SqliteDataSource("Merrowtide", "/b.db"));
    EXPECT_EQ(merrowtide::testing::ReadFile(folder + "/odbcinst.ini"), dbsetup::DriversIni());
    struct stat st = {};
    for (const char* name : {"/odbc.ini", "/odbcinst.ini"}) {
      ASSERT_EQ(stat((folder + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    // Unlike the files, the folder is 0700 under each of the masks; following 022 it would be
    // 0755.
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder";
  }
}
