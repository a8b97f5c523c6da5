// The installer library's exports for files, programs, registry values and the uninstall record,
// called through dlopen as an installation script calls them, with their effects read back from
// the files, the registry and the ACLs themselves.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "datastore/scramble.h"
#include "install/instaid/command_line.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/tests/instaid_api.h"
#include "platform/base/process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

namespace {

using merrowtide::testing::Eventually;
using merrowtide::testing::ReadFile;
using merrowtide::testing::TempDir;
using merrowtide::testing::TempRoot;
using merrowtide::testing::WriteFile;
namespace registry = merrowtide::registry;

const InstaidApi& Api() { return InstaidApi::Get(); }

TEST(InstaidExports, EveryExportResolves) {
  // Get() throws naming the first export that dlsym cannot find.
  EXPECT_NO_THROW(Api());
}

class InstaidFiles : public ::testing::Test {
 protected:
  void TearDown() override { Api().SetUninstallINI(""); }
  TempRoot root_;
  TempDir dir_;
};

// --- uninstall record of executed applications ---

TEST_F(InstaidFiles, UninstallExecuteApplicationFillsFreeSlotsInOrder) {
  std::string ini = dir_ / "setup.INI";
  Api().SetUninstallINI("");
  EXPECT_FALSE(Api().UninstallExecuteApplication("/bin/true", "x"));
  EXPECT_FALSE(std::filesystem::exists(ini));

  Api().SetUninstallINI(ini.c_str());
  EXPECT_TRUE(Api().UninstallExecuteApplication("/usr/bin/merrowtide-dbinit", "--drop"));
  EXPECT_TRUE(Api().UninstallExecuteApplication("/opt/my tools/clean", "a \"b c\""));
  using merrowtide::install::ReadProfileString;
  EXPECT_EQ(ReadProfileString(ini, "Executed Applications", "Program0", ""), "/usr/bin/merrowtide-dbinit --drop");
  // A program path with blanks is quoted, so the uninstaller reads the same program back.
  EXPECT_EQ(ReadProfileString(ini, "Executed Applications", "Program1", ""), "\"/opt/my tools/clean\" a \"b c\"");

  // Up to Program254; then a key removed by hand is the first free one.
  merrowtide::install::ProfileIni full;
  ASSERT_TRUE(full.Load(ini, nullptr));
  for (int n = 2; n <= 254; ++n) full.Set("Executed Applications", "Program" + std::to_string(n), "/bin/true");
  ASSERT_TRUE(full.Save(ini, nullptr));
  EXPECT_FALSE(Api().UninstallExecuteApplication("/bin/true", "one too many"));
  ASSERT_TRUE(full.Remove("Executed Applications", "Program7"));
  ASSERT_TRUE(full.Save(ini, nullptr));
  EXPECT_TRUE(Api().UninstallExecuteApplication("/bin/echo", "seven"));
  EXPECT_EQ(ReadProfileString(ini, "Executed Applications", "Program7", ""), "/bin/echo seven");
  // A command line that would write lines of its own is refused.
  ASSERT_TRUE(full.Load(ini, nullptr));
  ASSERT_TRUE(full.Remove("Executed Applications", "Program8"));
  ASSERT_TRUE(full.Save(ini, nullptr));
  EXPECT_FALSE(Api().UninstallExecuteApplication("/bin/true", "x\n[Executed Programs Remove]\n/bin/rm=-rf /"));
  EXPECT_TRUE(merrowtide::install::ReadProfileKeys(ini, "Executed Programs Remove").empty());
}

TEST_F(InstaidFiles, UninstallRecordNamesTheSameProgramItWasGiven) {
  // The uninstaller runs the record as root: whatever the path holds, it must read back as that
  // one program, or not be recorded at all.
  std::string ini = dir_ / "setup.INI";
  Api().SetUninstallINI(ini.c_str());
  const struct {
    std::string program;
    bool recorded;
  } cases[] = {
      {"/opt/a\" /tmp/evil", true},          // a quote and a blank: escaped inside the quotes
      {"/opt/say\"hi\"", true},              // quotes without a blank
      {"/opt/tools\\/clean up", true},       // a backslash that stays a backslash
      {"/opt/dir with blank\\", false},     // a backslash before the closing quote cannot be written
  };
  int slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(Api().UninstallExecuteApplication(c.program.c_str(), "--purge") != 0, c.recorded);
    if (!c.recorded) continue;
    std::string line = merrowtide::install::ReadProfileString(ini, "Executed Applications",
                                                              "Program" + std::to_string(slot++), "");
    std::vector<std::string> argv = merrowtide::install::SplitCommandLine(line);
    EXPECT_EQ(argv, (std::vector<std::string>{c.program, "--purge"})) << line;
  }
  EXPECT_EQ(merrowtide::install::ReadProfileString(ini, "Executed Applications", "Program" + std::to_string(slot), ""),
            "");
}

TEST_F(InstaidFiles, LongUninstallRecordPathIsKeptWhole) {
  // A path past the old 259-character buffer must name the same file, not a cut one.
  std::string deep = dir_.path();
  while (deep.size() < 300) deep += "/" + std::string(40, 'd');
  std::filesystem::create_directories(deep);
  std::string ini = deep + "/setup.INI";
  Api().SetUninstallINI(ini.c_str());
  EXPECT_TRUE(Api().UninstallExecuteApplication("/bin/true", ""));
  EXPECT_EQ(merrowtide::install::ReadProfileString(ini, "Executed Applications", "Program0", ""), "/bin/true");
}

// --- FileReplaceString ---

TEST_F(InstaidFiles, FileReplaceStringRewritesEveryLine) {
  const struct {
    const char* name;
    std::string before, find, replace, after;
  } cases[] = {
      {"no final line end", "a=OLD\nb=OLD", "OLD", "new", "a=new\r\nb=new\r\n"},
      {"CR LF not doubled", "x OLD y\r\nOLDOLD\r\n", "OLD", "N", "x N y\r\nNN\r\n"},
      {"empty find replaces nothing", "keep\n", "", "zzz", "keep\r\n"},
      {"replacement holds the find text", "aa\n", "a", "aa", "aaaa\r\n"},
      {"empty file", "", "a", "b", ""},
      {"empty lines kept", "\n\nx\n", "x", "y", "\r\n\r\ny\r\n"},
      {"a 5000-byte line stays one line", std::string(4000, 'x') + "OLD" + std::string(997, 'y') + "\n", "OLD",
       "NEW", std::string(4000, 'x') + "NEW" + std::string(997, 'y') + "\r\n"},
      {"a find text past 2048 bytes", std::string(2046, 'x') + "OLD\n", "OLD", "N", std::string(2046, 'x') + "N\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "file.txt";
    WriteFile(path, c.before);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_TRUE(Api().FileReplaceString(path.c_str(), c.find.c_str(), c.replace.c_str()));
    EXPECT_EQ(ReadFile(path), c.after);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  }
  // Nothing is left behind in the folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1u);
}

TEST_F(InstaidFiles, FileReplaceStringReportsFailureAndKeepsTheFile) {
  EXPECT_FALSE(Api().FileReplaceString((dir_ / "missing.txt").c_str(), "a", "b"));
  EXPECT_FALSE(Api().FileReplaceString(dir_.path().c_str(), "a", "b")) << "a folder is not a text file";

  // A folder in which nothing can be created or renamed (immutable): the rewrite fails and the
  // original stays as it was.
  std::string folder = dir_ / "locked";
  std::filesystem::create_directory(folder);
  std::string path = folder + "/config.txt";
  WriteFile(path, "value=OLD\n");
  auto chattr = merrowtide::base::RunProgram({"/usr/bin/chattr", "+i", folder});
  if (!chattr.started || chattr.exitCode != 0) GTEST_SKIP() << "chattr +i not possible here: " << chattr.output;
  int result = Api().FileReplaceString(path.c_str(), "OLD", "NEW");
  (void)merrowtide::base::RunProgram({"/usr/bin/chattr", "-i", folder});
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadFile(path), "value=OLD\n");
}

TEST_F(InstaidFiles, FileReplaceStringThroughALinkRewritesTheTarget) {
  std::string target = dir_ / "real.txt", link = dir_ / "link.txt";
  WriteFile(target, "a OLD\n");
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(Api().FileReplaceString(link.c_str(), "OLD", "NEW"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "a NEW\r\n");
}

// --- programs ---

TEST_F(InstaidFiles, ExecuteApplicationRunsAnArgumentVector) {
  uint32_t code = 99;
  EXPECT_TRUE(Api().ExecuteApplication("/bin/sh", "-c \"exit 3\"", 1, &code));
  EXPECT_EQ(code, 3u);
  // Arguments reach the program as words, never through a shell: ";" and "$" stay text.
  std::string out = dir_ / "out.txt";
  std::string args = "-c \"printf '%s|' \\\"$@\\\" > " + out + "\" sh \"a b\" \"x; rm -rf /\" $HOME";
  EXPECT_TRUE(Api().ExecuteApplication("/bin/sh", args.c_str(), 1, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ReadFile(out), "a b|x; rm -rf /|$HOME|");
  // A bare program name is found on the search path.
  EXPECT_TRUE(Api().ExecuteApplication("true", "", 1, &code));
  EXPECT_EQ(code, 0u);

  code = 7;
  EXPECT_FALSE(Api().ExecuteApplication((dir_ / "no-such-program").c_str(), "", 1, &code));
  EXPECT_FALSE(Api().ExecuteApplication("no-such-program-anywhere", "", 1, &code));
  EXPECT_EQ(code, 7u) << "no exit code for a program that never ran";

  // Without wait the program runs on by itself.
  std::string flag = dir_ / "flag";
  EXPECT_TRUE(Api().ExecuteApplication("/usr/bin/touch", flag.c_str(), 0, nullptr));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(flag); }));
}

TEST_F(InstaidFiles, GetHostNameIsTheSystemsName) {
  char name[260];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(Api().GetHostName(name), 0);
  char expected[256] = "";
  ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
  EXPECT_STREQ(name, expected);
}

// --- registry values ---

class InstaidRegistry : public InstaidFiles {
 protected:
  void SetUp() override {
    registry::Key key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide"), ERROR_SUCCESS);
  }
};

TEST_F(InstaidRegistry, ScrambledValuesRoundTripAndMatchTheSettingsLibrary) {
  const char* key = "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Merrowtide";
  const uint8_t* k = merrowtide::DefaultScrambleKey();
  std::string longText = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 characters
  ASSERT_TRUE(Api().RegSetVeskEncryptedValue(key, "DBUserPassword", longText.c_str(), k));

  char text[64];
  ASSERT_TRUE(Api().RegGetVeskEncryptedValue(key, "DBUserPassword", text, sizeof text, k));
  EXPECT_EQ(std::string(text), longText.substr(0, 32));

  // Stored as the 32 scrambled bytes the settings library reads.
  registry::Key opened;
  ASSERT_EQ(opened.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide"), ERROR_SUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(registry::QueryValue(opened.get(), "DBUserPassword", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(data.size(), 32u);
  BYTE plain[32];
  merrowtide::UnscrambleValue(reinterpret_cast<const BYTE*>(data.data()), plain, k);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 32), longText.substr(0, 32));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 32).find(longText.substr(0, 4)), 0u);

  // Another key gives something else; a small buffer gets a cut, terminated text.
  uint8_t other[96];
  std::memcpy(other, k, 96);
  other[5] ^= 0x55;
  ASSERT_TRUE(Api().RegGetVeskEncryptedValue(key, "DBUserPassword", text, sizeof text, other));
  EXPECT_NE(std::string(text), longText.substr(0, 32));
  char small[5];
  ASSERT_TRUE(Api().RegGetVeskEncryptedValue(key, "DBUserPassword", small, sizeof small, k));
  EXPECT_STREQ(small, "0123");
  // No room at all: nothing is written.
  char guard[2] = {'g', 'g'};
  EXPECT_FALSE(Api().RegGetVeskEncryptedValue(key, "DBUserPassword", guard, 0, k));
  EXPECT_EQ(guard[0], 'g');

  // Missing values and keys, and paths without a root name.
  EXPECT_FALSE(Api().RegGetVeskEncryptedValue(key, "NoSuchValue", text, sizeof text, k));
  EXPECT_FALSE(Api().RegSetVeskEncryptedValue("HKEY_LOCAL_MACHINE\\Software\\NoSuchKey", "V", "x", k));
  for (const char* bad : {"Software\\Korvane\\Merrowtide", "HKLM\\Software\\Korvane\\Merrowtide",
                          "HKEY_USERS\\Software", "HKEY_LOCAL_MACHINE"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Api().RegSetVeskEncryptedValue(bad, "V", "x", k));
    EXPECT_FALSE(Api().RegGetVeskEncryptedValue(bad, "DBUserPassword", text, sizeof text, k));
    EXPECT_FALSE(Api().RegCopyKey(bad, key));
    EXPECT_FALSE(Api().RegCopyKey(key, bad));
  }
}

TEST_F(InstaidRegistry, RegCopyKeyCopiesTheWholeTree) {
  {
    registry::Key src, child, grandchild;
    ASSERT_EQ(src.Create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Source"), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(src.get(), "Name", REG_SZ, std::string("Merrowtide\0", 11)), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(src.get(), "Path", REG_EXPAND_SZ, std::string("%ROOT%\\x\0", 10)), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(src.get(), "Port", REG_DWORD, std::string("\x19\x00\x00\x00", 4)), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(src.get(), "Blob", REG_BINARY, std::string("\x00\xff\x10", 3)), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(src.get(), "", REG_SZ, std::string("default\0", 8)), ERROR_SUCCESS);
    ASSERT_EQ(child.Create(src.get(), "Lists", KEY_ALL_ACCESS, nullptr, "ListClass"), ERROR_SUCCESS);
    ASSERT_EQ(registry::SetValue(child.get(), "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)), ERROR_SUCCESS);
    ASSERT_EQ(grandchild.Create(child.get(), "Deep\\Deeper"), ERROR_SUCCESS);
    registry::Key dest;
    ASSERT_EQ(dest.Create(HKEY_CURRENT_USER, "Software\\Copy"), ERROR_SUCCESS);
  }
  // A destination that does not exist: nothing is created.
  EXPECT_FALSE(Api().RegCopyKey("HKEY_LOCAL_MACHINE\\Software\\Korvane\\Source", "HKEY_CURRENT_USER\\Software\\Missing"));
  registry::Key probe;
  EXPECT_NE(probe.Open(HKEY_CURRENT_USER, "Software\\Missing"), ERROR_SUCCESS);
  // A destination inside the source would never end.
  EXPECT_FALSE(Api().RegCopyKey("HKEY_LOCAL_MACHINE\\Software\\Korvane\\Source",
                                "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Source\\Lists"));

  ASSERT_TRUE(Api().RegCopyKey("HKEY_LOCAL_MACHINE\\Software\\Korvane\\Source", "HKEY_CURRENT_USER\\Software\\Copy"));
  registry::Key copy;
  ASSERT_EQ(copy.Open(HKEY_CURRENT_USER, "Software\\Copy"), ERROR_SUCCESS);
  const struct {
    const char* name;
    DWORD type;
    std::string data;
  } values[] = {{"Name", REG_SZ, std::string("Merrowtide\0", 11)},
                {"Path", REG_EXPAND_SZ, std::string("%ROOT%\\x\0", 10)},
                {"Port", REG_DWORD, std::string("\x19\x00\x00\x00", 4)},
                {"Blob", REG_BINARY, std::string("\x00\xff\x10", 3)},
                {"", REG_SZ, std::string("default\0", 8)}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(registry::QueryValue(copy.get(), v.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(data, v.data);
  }
  std::string name, keyClass;
  ASSERT_EQ(registry::EnumKey(copy.get(), 0, &name, &keyClass), ERROR_SUCCESS);
  EXPECT_EQ(name, "Lists");
  EXPECT_EQ(keyClass, "ListClass");
  registry::Key lists, deeper;
  ASSERT_EQ(lists.Open(copy.get(), "Lists"), ERROR_SUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(registry::QueryValue(lists.get(), "Multi", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(data, std::string("a\0b\0\0", 5));
  EXPECT_EQ(deeper.Open(copy.get(), "Lists\\Deep\\Deeper"), ERROR_SUCCESS);
}

// --- browser ---

TEST_F(InstaidFiles, GetBrowserPathFollowsTheHtmAssociation) {
  if (::access("/usr/bin/xdg-mime", X_OK) == 0) GTEST_SKIP() << "a desktop association answers first here";
  char path[260];
  // Nothing registered: no path.
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(Api().GetBrowserPath(path), 0);
  EXPECT_STREQ(path, "");

  std::string folder = dir_ / "Web Browser";
  std::filesystem::create_directory(folder);
  std::string browser = folder + "/browse r";
  WriteFile(browser, "#!/bin/sh\n");
  registry::Key htm, command;
  ASSERT_EQ(htm.Create(HKEY_CLASSES_ROOT, ".htm"), ERROR_SUCCESS);
  ASSERT_EQ(registry::SetValue(htm.get(), "", REG_SZ, std::string("htmlfile\0", 9)), ERROR_SUCCESS);
  ASSERT_EQ(command.Create(HKEY_CLASSES_ROOT, "htmlfile\\shell\\open\\command"), ERROR_SUCCESS);
  const struct {
    std::string command;
    std::string expected;
  } cases[] = {
      {"\"" + browser + "\" -nohome %1", browser},  // quoted, with blanks
      {browser + " -nohome", browser},                // unquoted path with blanks, found by trying
      {"\"" + browser + "\"", ""},                    // no blank after the program: no path
      {dir_ / "missing -x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(registry::SetValue(command.get(), "", REG_SZ, c.command + std::string(1, '\0')), ERROR_SUCCESS);
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(Api().GetBrowserPath(path), 0);
    EXPECT_EQ(std::string(path), c.expected);
  }
}

// --- access rights ---

std::string Getfacl(const std::string& path) {
  auto run = merrowtide::base::RunProgram({"/usr/bin/getfacl", "-cp", path}, {}, false);
  return run.started && run.exitCode == 0 ? run.output : "getfacl failed: " + run.output;
}

bool AclsWork(const std::string& dir) {
  std::string probe = dir + "/acl-probe";
  WriteFile(probe, "");
  auto run = merrowtide::base::RunProgram({"/usr/bin/setfacl", "-m", "u:nobody:r", probe});
  std::filesystem::remove(probe);
  return run.started && run.exitCode == 0;
}

TEST_F(InstaidFiles, FileReplaceStringKeepsTheAclAndAttributes) {
  if (!AclsWork(dir_.path())) GTEST_SKIP() << "the file system of " << dir_.path() << " has no POSIX ACLs";
  std::string path = dir_ / "site.conf";
  WriteFile(path, "root=OLD\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Api().SetAccessPermission(path.c_str(), "nobody", 2, 0));
  const std::string acl = Getfacl(path);
  ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
  // A user attribute where the file system keeps them (tmpfs does only on recent kernels).
  bool attributes = ::setxattr(path.c_str(), "user.merrowtide.test", "kept", 4, 0) == 0;

  ASSERT_TRUE(Api().FileReplaceString(path.c_str(), "OLD", "NEW"));
  EXPECT_EQ(ReadFile(path), "root=NEW\r\n");
  EXPECT_EQ(Getfacl(path), acl) << "the grant made before the rewrite is still there";
  if (attributes) {
    char value[16] = "";
    EXPECT_EQ(::getxattr(path.c_str(), "user.merrowtide.test", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "kept");
  }
}

TEST_F(InstaidFiles, SetAccessPermissionEditsAndReplacesTheAcl) {
  if (!AclsWork(dir_.path())) GTEST_SKIP() << "the file system of " << dir_.path() << " has no POSIX ACLs";
  ASSERT_NE(::getpwnam("nobody"), nullptr);
  const char* group = ::getgrnam("nogroup") != nullptr ? "nogroup" : "users";
  std::string tree = dir_ / "www";
  std::filesystem::create_directories(tree + "/sub");
  WriteFile(tree + "/sub/page.htm", "x");
  WriteFile(tree + "/top.htm", "x");
  ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);

  // Read for an account on a folder named with a trailing slash: added to the folder only.
  EXPECT_TRUE(Api().SetAccessPermission((tree + "/").c_str(), "nobody", 1, 0));
  EXPECT_NE(Getfacl(tree).find("user:nobody:r-x"), std::string::npos) << Getfacl(tree);
  EXPECT_EQ(Getfacl(tree + "/top.htm").find("nobody"), std::string::npos);

  // Editing keeps the other entries; change gives write; a group account works too.
  EXPECT_TRUE(Api().SetAccessPermission(tree.c_str(), group, 2, 0));
  EXPECT_NE(Getfacl(tree).find("user:nobody:r-x"), std::string::npos);
  EXPECT_NE(Getfacl(tree).find(std::string("group:") + group + ":rwx"), std::string::npos) << Getfacl(tree);

  // Replace and recurse (flags 3): only the new entry stays, on the folder and all below it;
  // files get no execute right they did not have.
  EXPECT_TRUE(Api().SetAccessPermission(tree.c_str(), "nobody", 3, 3));
  std::string top = Getfacl(tree);
  EXPECT_NE(top.find("user:nobody:rwx"), std::string::npos) << top;
  EXPECT_EQ(top.find(std::string("group:") + group), std::string::npos) << top;
  EXPECT_NE(Getfacl(tree + "/sub/page.htm").find("user:nobody:rw-"), std::string::npos)
      << Getfacl(tree + "/sub/page.htm");
  EXPECT_NE(Getfacl(tree + "/top.htm").find("user:nobody:rw-"), std::string::npos);

  // None ("N") leaves an entry without rights.
  EXPECT_TRUE(Api().SetAccessPermission((tree + "/top.htm").c_str(), "nobody", 0, 0));
  EXPECT_NE(Getfacl(tree + "/top.htm").find("user:nobody:---"), std::string::npos);

  // Refused: unknown accounts (text that would have been a command included), access values
  // without a letter, missing paths. Nothing changes.
  std::string before = Getfacl(tree);
  EXPECT_FALSE(Api().SetAccessPermission(tree.c_str(), "no-such-account-here", 1, 0));
  EXPECT_FALSE(Api().SetAccessPermission(tree.c_str(), "nobody:F & rm -rf /", 1, 0));
  EXPECT_FALSE(Api().SetAccessPermission(tree.c_str(), "nobody", 4, 0));
  EXPECT_FALSE(Api().SetAccessPermission((dir_ / "missing").c_str(), "nobody", 1, 0));
  EXPECT_EQ(Getfacl(tree), before);
}

}  // namespace
