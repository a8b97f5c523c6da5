#include "datastore/settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "datastore/scramble.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

using merrowtide::testing::TempRoot;
namespace reg = merrowtide::registry;

namespace {

const char* P = MERROWTIDE_PRODUCT_KEY;
const char* S = MERROWTIDE_SMTP_KEY;

std::map<std::string, reg::ValueInfo> ValuesOf(const char* key) {
  std::map<std::string, reg::ValueInfo> out;
  reg::Key k;
  if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) != ERROR_SUCCESS) return out;
  reg::ValueInfo v;
  for (DWORD i = 0; reg::EnumValue(k.get(), i, &v) == ERROR_SUCCESS; ++i) out[v.name] = v;
  return out;
}

void Put(const char* key, const std::string& name, DWORD type, const std::string& data) {
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, reg::SetValue(k.get(), name, type, data));
}

void PutText(const char* key, const std::string& name, const std::string& text) {
  Put(key, name, REG_SZ, text + std::string(1, '\0'));
}

void PutNumber(const char* key, const std::string& name, uint32_t v) {
  Put(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4));
}

void Delete(const char* key, const std::string& name) {
  reg::Key k;
  ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, key, KEY_WRITE));
  ASSERT_EQ(ERROR_SUCCESS, reg::DeleteValue(k.get(), name));
}

std::string Stored(const char* key, const std::string& name) {
  auto values = ValuesOf(key);
  auto it = values.find(name);
  return it == values.end() ? "<missing>" : it->second.data;
}

// Runs fn in a forked copy of the test (another writer of the same registry, with its own
// settings object) and waits for it; fn's failures fail the test.
template <typename Fn>
void InOtherProcess(Fn fn) {
  merrowtide::testing::ForkedChild child([&fn] {
    fn();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(0, child.Result());
  ASSERT_EQ(0, child.Finish());
}

}  // namespace

class SettingsTest : public ::testing::Test {
 protected:
  TempRoot root;
};

// A new installation gets exactly the values that have a default, with that default.
TEST_F(SettingsTest, FirstConstructionWritesTheDefaults) {
  CListSettings s;
  auto p = ValuesOf(P);
  auto smtp = ValuesOf(S);
  std::set<std::string> names;
  for (auto& [n, v] : p) names.insert(n);
  EXPECT_EQ((std::set<std::string>{"POP3Server", "ControlUserName", "ControlPassword", "SMTPServer",
                                   "ControlWait", "MaintWait", "PopWaitFactor", "SendWaitFactor",
                                   "MessageTemplatePath", "MaxHistoryCount", "ConfirmationHours",
                                   "ProbePassword", "MessagesFromList", "ReplyToList",
                                   "MessagesToList"}),
            names);
  EXPECT_EQ(2u, smtp.size());

  struct Text {
    const char* key;
    const char* name;
    std::string value;
  };
  const Text texts[] = {
      {P, "POP3Server", "localhost"},
      {P, "SMTPServer", "localhost"},
      {P, "ControlUserName", "Merrowtide"},
      {P, "MessageTemplatePath", root.path() + "/etc/merrowtide/templates"},
      {S, "LocalStorage", root.path() + "/var/spool/merrowtide"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.value + std::string(1, '\0'), Stored(t.key, t.name));
    EXPECT_EQ(REG_SZ, (t.key == P ? p : smtp)[t.name].type);
  }
  const std::pair<const char*, uint32_t> numbers[] = {
      {"ControlWait", 300000}, {"MaintWait", 86400000}, {"PopWaitFactor", 300000},
      {"SendWaitFactor", 300000}, {"MaxHistoryCount", 100}, {"ConfirmationHours", 48},
      {"MessagesFromList", 0}, {"ReplyToList", 1}, {"MessagesToList", 1}};
  for (auto [name, value] : numbers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(REG_DWORD, p[name].type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&value), 4), p[name].data);
  }
  EXPECT_EQ(std::string("\x1e\0\0\0", 4), smtp["SendThreads"].data);

  // The two mailbox passwords: random, scrambled, and what the object serves.
  EXPECT_EQ(REG_BINARY, p["ControlPassword"].type);
  EXPECT_EQ(32u, p["ControlPassword"].data.size());
  std::string control = s.GetControlPassword(), probe = s.GetProbePassword();
  EXPECT_GE(control.size(), 16u);
  EXPECT_NE(control, probe);
  EXPECT_EQ(std::string::npos, p["ControlPassword"].data.find(control));
  EXPECT_EQ("", s.GetDBPassword());
  EXPECT_EQ("", s.GetControlDomainName());

  // A second object reads the same passwords back instead of making new ones.
  CListSettings again;
  EXPECT_EQ(control, again.GetControlPassword());
  EXPECT_EQ(probe, again.GetProbePassword());
  TempRoot other;
  CListSettings elsewhere;
  EXPECT_NE(control, elsewhere.GetControlPassword());
}

// Eleven getter calls serve the cache; the twelfth reloads and sees another process's change.
TEST_F(SettingsTest, TwelfthGetterCallReloads) {
  CListSettings s;
  ASSERT_EQ(300000u, s.GetControlWait());  // call 1
  InOtherProcess([] {
    CListSettings writer;
    ASSERT_TRUE(writer.SetControlWait(1234));
    ASSERT_TRUE(writer.SetSMTPServer("mail.example.org"));
  });
  for (int call = 2; call <= 11; ++call) ASSERT_EQ(300000u, s.GetControlWait()) << call;
  EXPECT_EQ(1234u, s.GetControlWait());  // call 12
  EXPECT_EQ("mail.example.org", s.GetSMTPServer());
  // GetSMTPServer above was call 1 after that reload. Setters do not count as calls.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.SetReplyToList(0));
  for (int call = 2; call <= 10; ++call) s.GetReplyToList();
  PutNumber(P, "ReplyToList", 1);
  EXPECT_EQ(0u, s.GetReplyToList());  // call 11
  EXPECT_EQ(1u, s.GetReplyToList());  // call 12
}

TEST_F(SettingsTest, MissingValuesAfterConstruction) {
  PutText(P, "ControlDomainName", "lists.example.org");
  CListSettings s;
  Delete(P, "ControlWait");
  Delete(P, "ControlDomainName");
  Delete(P, "MessageTemplatePath");
  Delete(P, "POP3Server");
  for (int i = 0; i < 12; ++i) s.GetMaintWait();  // the twelfth reloads
  // Numbers and the template path come back on every load; forced texts only at construction.
  EXPECT_EQ(std::string("\xe0\x93\x04\0", 4), Stored(P, "ControlWait"));
  EXPECT_EQ(root.path() + "/etc/merrowtide/templates" + std::string(1, '\0'),
            Stored(P, "MessageTemplatePath"));
  EXPECT_EQ("<missing>", Stored(P, "POP3Server"));
  EXPECT_EQ("localhost", s.GetPOP3Server());
  EXPECT_EQ("lists.example.org", s.GetControlDomainName());
  CListSettings fresh;
  EXPECT_EQ("", fresh.GetControlDomainName());
  EXPECT_EQ("localhost", fresh.GetPOP3Server());
}

// Stored texts at and over their limits, and values of the wrong type.
TEST_F(SettingsTest, StoredValuesOverTheLimitOrOfTheWrongTypeCountAsMissing) {
  PutText(P, "ControlUserName", std::string(79, 'u'));
  PutText(P, "SMTPServer", std::string(255, 's'));
  {
    CListSettings s;
    EXPECT_EQ(std::string(79, 'u'), s.GetControlUserName());
    EXPECT_EQ(std::string(255, 's'), s.GetSMTPServer());
  }
  PutText(P, "ControlUserName", std::string(80, 'u'));
  PutText(P, "SMTPServer", std::string(256, 's'));
  PutText(P, "ControlWait", "5");
  PutNumber(P, "POP3Server", 7);
  CListSettings s;
  EXPECT_EQ("Merrowtide", s.GetControlUserName());
  EXPECT_EQ("localhost", s.GetSMTPServer());
  EXPECT_EQ(300000u, s.GetControlWait());
  EXPECT_EQ("localhost", s.GetPOP3Server());
  EXPECT_EQ(std::string("Merrowtide\0", 11), Stored(P, "ControlUserName"));
  EXPECT_EQ(std::string("\xe0\x93\x04\0", 4), Stored(P, "ControlWait"));
}

// Texts are REG_SZ values read up to their first zero byte; a REG_EXPAND_SZ value is not one.
TEST_F(SettingsTest, StoredTextsAreReadUpToTheirFirstZero) {
  Put(P, "ControlDomainName", REG_SZ, std::string("lists\0junk\0", 11));
  Put(P, "ListAdminEmailAddress", REG_SZ, "admin@example.org");  // stored without its terminator
  Put(P, "SMTPServer", REG_EXPAND_SZ, std::string("mail.example.org\0", 17));
  Put(P, MERROWTIDE_REMOTE_VALUE, REG_SZ, std::string("\0elsewhere\0", 11));
  CListSettings s;
  EXPECT_EQ("lists", s.GetControlDomainName());
  EXPECT_EQ("admin@example.org", s.GetListAdminEmailAddress());
  EXPECT_EQ("localhost", s.GetSMTPServer());
  EXPECT_EQ(std::string("localhost\0", 10), Stored(P, "SMTPServer")) << "a forced default replaces it";
  EXPECT_EQ("", s.RemoteComputerName());
}

// A setter refuses a text that the next load would throw away, and changes nothing.
TEST_F(SettingsTest, SettersRefuseTextsTheLoadWouldDiscard) {
  CListSettings s;
  struct Case {
    const char* label;
    bool (CListSettings::*set)(const std::string&);
    std::string (CListSettings::*get)();
    size_t limit;
  };
  const Case cases[] = {
      {"ControlUserName", &CListSettings::SetControlUserName, &CListSettings::GetControlUserName, 80},
      {"MessageTemplatePath", &CListSettings::SetMessageTemplatePath,
       &CListSettings::GetMessageTemplatePath, 256},
      {"SMTPServer", &CListSettings::SetSMTPServer, &CListSettings::GetSMTPServer, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string before = (s.*c.get)();
    std::string storedBefore = Stored(P, c.label);
    EXPECT_FALSE((s.*c.set)(std::string(c.limit, 'x')));
    EXPECT_FALSE((s.*c.set)(std::string("a\0b", 3)));
    EXPECT_EQ(before, (s.*c.get)());
    EXPECT_EQ(storedBefore, Stored(P, c.label));
    EXPECT_TRUE((s.*c.set)(std::string(c.limit - 1, 'y')));
    CListSettings reader;
    EXPECT_EQ(std::string(c.limit - 1, 'y'), (reader.*c.get)());
  }
}

TEST_F(SettingsTest, PasswordsKeepThirtyTwoCharacters) {
  CListSettings s;
  const std::string p32(32, 'k'), p40 = std::string(32, 'a') + "EXTRA!!!";
  ASSERT_TRUE(s.SetDBPassword(p32));
  ASSERT_TRUE(s.SetControlPassword(p40));
  ASSERT_TRUE(s.SetProbePassword(""));
  EXPECT_EQ(p40, s.GetControlPassword());  // the setting object serves all 40 until it reloads
  CListSettings reader;
  EXPECT_EQ(p32, reader.GetDBPassword());
  EXPECT_EQ(p40.substr(0, 32), reader.GetControlPassword());
  EXPECT_EQ("", reader.GetProbePassword());
  EXPECT_NE(std::string(32, '\0'), Stored(P, "ProbePassword"));
  for (int i = 0; i < 12; ++i) s.GetMaintWait();
  EXPECT_EQ(p40.substr(0, 32), s.GetControlPassword());
  // Stored short (written by another tool): the rest reads as zeros.
  Put(P, "DBUserPassword", REG_BINARY, "short");
  CListSettings shortReader;
  EXPECT_LE(shortReader.GetDBPassword().size(), 32u);
  EXPECT_EQ("short", Stored(P, "DBUserPassword"));
}

// With the instance's own key file, passwords written under the built-in key no longer read;
// a damaged key file stops password reads and writes instead of overwriting anything.
TEST_F(SettingsTest, ScrambleKeyFile) {
  std::string control;
  {
    CListSettings s;
    control = s.GetControlPassword();
  }
  const std::string stored = Stored(P, "ControlPassword");
  std::filesystem::create_directories(std::filesystem::path(merrowtide::ScrambleKeyPath()).parent_path());
  merrowtide::testing::WriteFile(merrowtide::ScrambleKeyPath(), "not a key\n");
  {
    CListSettings s;
    EXPECT_EQ("", s.GetControlPassword());
    EXPECT_FALSE(s.SetControlPassword("new"));
    EXPECT_EQ(stored, Stored(P, "ControlPassword"));
  }
  std::string hex;
  for (int i = 0; i < 96; ++i) hex += "3c";
  merrowtide::testing::WriteFile(merrowtide::ScrambleKeyPath(), hex + "\n");
  CListSettings s;
  EXPECT_NE(control, s.GetControlPassword());
  ASSERT_TRUE(s.SetControlPassword("under-the-file-key"));
  CListSettings reader;
  EXPECT_EQ("under-the-file-key", reader.GetControlPassword());
}

TEST_F(SettingsTest, InstallSetStringValue) {
  InstallSetStringValue("ignored", 0);
  EXPECT_EQ(15u, ValuesOf(P).size());
  EXPECT_EQ(2u, ValuesOf(S).size());

  InstallSetStringValue("listuser", 2);  // the forced load already stored the product name
  EXPECT_EQ(std::string("Merrowtide\0", 11), Stored(P, "ControlUserName"));
  PutText(P, "ControlUserName", "@#BLANK#@");
  InstallSetStringValue("listuser", 2);
  EXPECT_EQ(std::string("listuser\0", 9), Stored(P, "ControlUserName"));

  InstallSetStringValue("probe@example.org", 9);
  EXPECT_EQ(std::string("probe@example.org\0", 18), Stored(P, "ProbeEmailAddress"));
  InstallSetStringValue("other@example.org", 9);
  EXPECT_EQ(std::string("probe@example.org\0", 18), Stored(P, "ProbeEmailAddress"));
  PutText(P, "ProbeEmailAddress", "@#BLANK#@");
  InstallSetStringValue("other@example.org", 9);
  EXPECT_EQ(std::string("other@example.org\0", 18), Stored(P, "ProbeEmailAddress"));

  const std::pair<int, std::string> direct[] = {{1, "ControlDomainName"}, {4, "ListAdminEmailAddress"},
                                                {7, "DBUserLoginName"}};
  for (auto& [which, name] : direct) {
    InstallSetStringValue(("v" + std::to_string(which)).c_str(), which);
    EXPECT_EQ("v" + std::to_string(which) + std::string(1, '\0'), Stored(P, name.c_str()));
  }
  InstallSetStringValue("mail.example.org", 5);
  InstallSetStringValue("/srv/spool", 6);
  EXPECT_EQ(std::string("/srv/spool\0", 11), Stored(S, "LocalStorage"));
  InstallSetStringValue("secret-db", 8);
  InstallSetStringValue("secret-control", 3);
  CListSettings s;
  EXPECT_EQ("mail.example.org", s.GetSMTPLocalDomainName());
  EXPECT_EQ("secret-db", s.GetDBPassword());
  EXPECT_EQ("secret-control", s.GetControlPassword());
}

// The remote value: unusable forms mean the local registry; a named computer that cannot be
// reached leaves numbers and the template path at their defaults and nothing written locally.
TEST_F(SettingsTest, RemoteComputerValue) {
  PutText(P, MERROWTIDE_REMOTE_VALUE, std::string(100, 'r'));
  EXPECT_EQ("", CListSettings().RemoteComputerName());
  Put(P, MERROWTIDE_REMOTE_VALUE, REG_EXPAND_SZ, std::string("host\0", 5));
  EXPECT_EQ("", CListSettings().RemoteComputerName());

  PutText(P, MERROWTIDE_REMOTE_VALUE, std::string(99, 'r'));
  EXPECT_EQ(std::string(99, 'r'), CListSettings().RemoteComputerName());

  PutText(P, MERROWTIDE_REMOTE_VALUE, "unreachable-host");
  PutNumber(P, "ControlWait", 42);
  PutText(P, "ControlDomainName", "local.example.org");
  CListSettings s;
  EXPECT_EQ("unreachable-host", s.RemoteComputerName());
  EXPECT_EQ(300000u, s.GetControlWait());
  EXPECT_EQ("", s.GetControlDomainName());
  EXPECT_FALSE(s.SetControlWait(7));
  EXPECT_EQ(std::string("\x2a\0\0\0", 4), Stored(P, "ControlWait"));
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_BAD_NETPATH, s.GetRegistryKey(&k, S));
  EXPECT_EQ(nullptr, k);
}

TEST_F(SettingsTest, ResetStatisticsAndDirectReads) {
  CListSettings s;
  s.ResetStatistics("LIST");
  EXPECT_TRUE(ValuesOf(MERROWTIDE_STATISTICS_KEY).empty());
  reg::Key k;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, k.Open(HKEY_LOCAL_MACHINE, MERROWTIDE_STATISTICS_KEY, KEY_READ))
      << "the statistics key is not created";
  Put(MERROWTIDE_STATISTICS_KEY, "LIST", REG_BINARY, "stats");
  Put(MERROWTIDE_STATISTICS_KEY, "OTHER", REG_BINARY, "stats");
  s.ResetStatistics("LIST");
  auto values = ValuesOf(MERROWTIDE_STATISTICS_KEY);
  EXPECT_EQ(1u, values.size());
  EXPECT_EQ(1u, values.count("OTHER"));

  PutNumber(P, "AllowDupes", 1);
  uint32_t v = 0;
  EXPECT_TRUE(s.GetRegistry("AllowDupes", REG_DWORD, &v, 4, P));
  EXPECT_EQ(1u, v);
  char small[2];
  EXPECT_FALSE(s.GetRegistry("POP3Server", REG_SZ, small, sizeof small, P));
  EXPECT_FALSE(s.GetRegistry("AllowDupes", REG_BINARY, &v, 4, P));
  EXPECT_FALSE(s.GetRegistry("AllowDupes", REG_DWORD, &v, 4, "Software\\Nowhere"));
  Put(MERROWTIDE_SMTP_KEY "\\AllowRelay", "127.0.0.1", REG_SZ, std::string("\0", 1));
  ASSERT_EQ(ERROR_SUCCESS, s.GetRegistryKey(k.put(), MERROWTIDE_SMTP_KEY "\\AllowRelay"));
  DWORD type = REG_NONE;
  std::string data;
  EXPECT_EQ(ERROR_SUCCESS, reg::QueryValue(k.get(), "127.0.0.1", &type, &data));
  EXPECT_EQ(REG_SZ, type);
}

// Threads sharing one object: the object's own lock keeps reloads and reads apart.
TEST_F(SettingsTest, SharedBetweenThreads) {
  CListSettings s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 20 == 0) (void)s.SetSMTPServer("host" + std::to_string(i));
        std::string v = s.GetSMTPServer();
        EXPECT_TRUE(v == "localhost" || v.rfind("host", 0) == 0) << v;
      }
    });
  }
  for (auto& th : threads) th.join();
}

// A remote computer value that names a running gateway: every value is read from and written to
// that computer's registry, and nothing to the local one.
TEST_F(SettingsTest, RemoteComputerThroughItsGateway) {
  const std::string remoteRoot = root.path() + "/remote";
  const std::string secret = "shared-secret-of-both-computers-of-this-test";
  auto writeSecret = [&](const std::string& instance) {
    std::string path = instance + "/etc/merrowtide/gateway.secret";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    merrowtide::testing::WriteFile(path, secret + "\n");  // mode 0600, as the gateway requires
  };
  writeSecret(root.path());
  writeSecret(remoteRoot);
  setenv("MERROWTIDE_ROOT", remoteRoot.c_str(), 1);
  PutText("Software\\Korvane\\Merrowtide\\Gateway", "Listen", "127.0.0.1:0");
  PutNumber(P, "ControlWait", 4321);
  PutText(P, "SMTPServer", "remote.example");
  setenv("MERROWTIDE_ROOT", root.path().c_str(), 1);

  merrowtide::testing::ChildProcess gateway;
  ASSERT_TRUE(gateway.Start({merrowtide::testing::BinaryPath("platform/remote/merrowtide-gateway")},
                            {"MERROWTIDE_ROOT=" + remoteRoot}, /*mergeStderr=*/true));
  std::string line = gateway.WaitLine("listening on ");
  ASSERT_FALSE(line.empty());
  const std::string address = line.substr(std::string("listening on ").size());
  PutText(P, MERROWTIDE_REMOTE_VALUE, address);

  CListSettings s;
  EXPECT_EQ(address, s.RemoteComputerName());
  EXPECT_EQ(4321u, s.GetControlWait());
  EXPECT_EQ("remote.example", s.GetSMTPServer());
  ASSERT_TRUE(s.SetControlDomainName("lists.remote.example"));
  EXPECT_EQ("<missing>", Stored(P, "ControlDomainName"));
  EXPECT_EQ("<missing>", Stored(P, "ControlWait"));
  setenv("MERROWTIDE_ROOT", remoteRoot.c_str(), 1);
  EXPECT_EQ(std::string("lists.remote.example\0", 21), Stored(P, "ControlDomainName"));
  EXPECT_EQ(32u, Stored(P, "ControlPassword").size()) << "defaults land on the remote computer";
  setenv("MERROWTIDE_ROOT", root.path().c_str(), 1);
  gateway.Signal(SIGTERM);
  gateway.Wait();
}
