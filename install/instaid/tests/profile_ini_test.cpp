// The uninstall record's INI format: case-insensitive names, file order kept, values replaced in
// place, refusal of texts that would forge other entries, and the file replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/instaid/command_line.h"
#include "install/instaid/profile_ini.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using merrowtide::install::ProfileIni;
using merrowtide::testing::ReadFile;
using merrowtide::testing::TempDir;
using merrowtide::testing::WriteFile;

TEST(ProfileIni, ReadsWindowsFilesIgnoringCaseAndKeepsOrder) {
  ProfileIni ini;
  ini.Parse("; written by hand\r\n[ODBC Remove]\r\nDataSource2 = b;two\r\nDataSource1=a;one\r\n\r\n"
            "[Service Remove]\nMerrowtide=NTSERVICE\n");
  EXPECT_EQ(ini.Get("odbc remove", "DATASOURCE1", "x"), "a;one");
  EXPECT_EQ(ini.Get("ODBC Remove", "DataSource2", "x"), "b;two");
  EXPECT_EQ(ini.Get("ODBC Remove", "DataSource3", "@!%NODATA%!@"), "@!%NODATA%!@");
  EXPECT_EQ(ini.Get("Missing", "DataSource1", ""), "");
  EXPECT_EQ(ini.Keys("odbc REMOVE"), (std::vector<std::string>{"DataSource2", "DataSource1"}));
  EXPECT_TRUE(ini.Keys("Nothing").empty());

  // A new key goes after the section's last entry, before the blank line; an existing one keeps
  // its place; the comment survives.
  ini.Set("ODBC REMOVE", "DataSource3", "c;three");
  ini.Set("odbc remove", "datasource2", "B;TWO");
  ini.Set("Virtual Roots Remove", "/Merrowtide,", "IIS30ROOT");
  EXPECT_EQ(ini.Text(),
            "; written by hand\r\n[ODBC Remove]\r\nDataSource2=B;TWO\r\nDataSource1=a;one\r\n"
            "DataSource3=c;three\r\n\r\n[Service Remove]\r\nMerrowtide=NTSERVICE\r\n"
            "[Virtual Roots Remove]\r\n/Merrowtide,=IIS30ROOT\r\n");
  EXPECT_TRUE(ini.Remove("odbc remove", "DATASOURCE1"));
  EXPECT_FALSE(ini.Remove("odbc remove", "DATASOURCE1"));
}

TEST(ProfileIni, WritesThroughAReplacedFileAndRefusesForgedEntries) {
  TempDir dir;
  std::string path = dir / "setup.INI";
  // A missing file reads as empty and is created 0600.
  EXPECT_EQ(merrowtide::install::ReadProfileString(path, "S", "K", "none"), "none");
  ASSERT_TRUE(merrowtide::install::WriteProfileString(path, "Executed Applications", "Program0", "/bin/true a"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(merrowtide::install::WriteProfileString(path, "Executed Applications", "Program1", "/bin/true b"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(path), "[Executed Applications]\r\nProgram0=/bin/true a\r\nProgram1=/bin/true b\r\n");

  // A line end in a value would add a record of its own; "=" in a key or "]" in a section name
  // would read back as something else.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } forged[] = {{"Executed Applications", "Program2", "/bin/true\r\n[Executed Programs Remove]\r\n/bin/rm=-rf /"},
                {"Executed Applications", "Program2=x", "y"},
                {"Executed Applications]\n[x", "Program2", "y"},
                {"Executed Applications", "", "y"}};
  for (const auto& f : forged) {
    SCOPED_TRACE(f.value);
    EXPECT_FALSE(merrowtide::install::WriteProfileString(path, f.section, f.key, f.value));
  }
  EXPECT_EQ(merrowtide::install::ReadProfileKeys(path, "Executed Applications"),
            (std::vector<std::string>{"Program0", "Program1"}));
  EXPECT_TRUE(merrowtide::install::ReadProfileKeys(path, "Executed Programs Remove").empty());
}

TEST(CommandLine, SplitsLikeAWindowsCommandLine) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  /usr/bin/prog   a  b ", {"/usr/bin/prog", "a", "b"}},
      {"\"/opt/my app/run\" -x \"two words\"", {"/opt/my app/run", "-x", "two words"}},
      {"prog \"\" end", {"prog", "", "end"}},
      {"prog say\\\"hi\\\" C:\\dir\\file", {"prog", "say\"hi\"", "C:\\dir\\file"}},
      {"prog a\tb", {"prog", "a", "b"}},
      {"prog ab\"c d\"e", {"prog", "abc de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(merrowtide::install::SplitCommandLine(c.line), c.words);
  }
}

}  // namespace
