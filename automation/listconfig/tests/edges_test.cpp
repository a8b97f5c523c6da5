// The configuration component's contract at its edges: registration and unloading, error codes
// and texts, value conversions, the keyed saves of the items, and the faults it must not have
// (lost setting writes reported as success, rewound send marks, rows pointing at texts that were
// never stored, out-of-range dates, list names that could leave their folder).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "automation/listconfig/tests/config_fixture.h"
#include "datastore/message.h"
#include "datastore/settings.h"
#include "testing/temp_root.h"
#include "platform/registry/reg_key.h"

namespace ruddock_test {
namespace {

using merrowtide::testing::ScopedEnv;
using merrowtide::testing::TempDir;

std::string ReadClasses(const std::string& key, const std::string& name = "") {
  std::string data;
  DWORD type = REG_NONE;
  if (merrowtide::registry::ReadString(HKEY_CLASSES_ROOT, key, name, &data, &type) != ERROR_SUCCESS)
    return "<none>";
  return data;
}

bool ClassesKeyExists(const std::string& key) {
  merrowtide::registry::Key k;
  return k.Open(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS;
}

HRESULT CanUnloadNow() {
  void* h = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return E_FAIL;
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllCanUnloadNow"));
  HRESULT hr = fn ? fn() : E_FAIL;
  dlclose(h);
  return hr;
}

DATE Local(int y, int mo, int d, int h, int mi, int s) {
  SystemTime st{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0, static_cast<uint16_t>(d),
                static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
  DATE out;
  EXPECT_TRUE(merrowtide::com::DateFromSystemTime(st, &out));
  return out;
}

class EdgesTest : public ConfigTest {
 protected:
  // A saved list "Chat" (area 2) and users ann (1) and bob (2).
  void MakeListAndUsers() {
    ASSERT_TRUE(db.AddUser("ann@example.org"));
    ASSERT_TRUE(db.AddUser("bob@example.org"));
    ComPtr<IDispatch> list = Item(cfg.get(), "NewListItem");
    ASSERT_TRUE(list);
    Put(list.get(), "Name", Variant("Chat"));
    ASSERT_TRUE(IsTrue(Call(list.get(), "Save")));
  }
  ComPtr<IDispatch> NewRequestFile(const std::string& descr, const std::string& text) {
    ComPtr<IDispatch> r = Item(cfg.get(), "NewRequestListItem");
    Put(r.get(), "Description", Variant(descr));
    Put(r.get(), "Text", Variant(text));
    EXPECT_TRUE(IsTrue(Call(r.get(), "Save")));
    return r;
  }
};

TEST_F(EdgesTest, RegistrationKeysAndUnloading) {
  const std::string clsid = merrowtide::com::GuidToString(CLSID_ListServerConfig);
  EXPECT_EQ(ReadClasses("Ruddock.ListServerConfig.1"), "ListServerConfig Class");
  EXPECT_EQ(ReadClasses("Ruddock.ListServerConfig.1\\CLSID"), clsid);
  EXPECT_EQ(ReadClasses("Ruddock.ListServerConfig"), "ListServerConfig Class");
  EXPECT_EQ(ReadClasses("Ruddock.ListServerConfig\\CLSID"), clsid);
  EXPECT_EQ(ReadClasses("Ruddock.ListServerConfig\\CurVer"), "Ruddock.ListServerConfig.1");
  EXPECT_EQ(ReadClasses("CLSID\\" + clsid), "ListServerConfig Class");
  EXPECT_EQ(ReadClasses("CLSID\\" + clsid + "\\ProgID"), "Ruddock.ListServerConfig.1");
  EXPECT_EQ(ReadClasses("CLSID\\" + clsid + "\\VersionIndependentProgID"), "Ruddock.ListServerConfig");
  EXPECT_TRUE(ClassesKeyExists("CLSID\\" + clsid + "\\Programmable"));
  EXPECT_EQ(ReadClasses("CLSID\\" + clsid + "\\InprocServer32"), LibraryPath());
  EXPECT_EQ(ReadClasses("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  const std::string typeLib = "TypeLib\\" + merrowtide::com::GuidToString(LIBID_RUDDOCKLib) + "\\1.0";
  EXPECT_EQ(ReadClasses(typeLib), "Ruddock 2.0 Type Library");

  // The class object serves this class only.
  void* h = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(h, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(IListItem::kIID, IClassFactory::kIID, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  dlclose(h);

  // Error information is promised for IListServerConfig only.
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(merrowtide::com::QueryInto(cfg.get(), &sei), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IListServerConfig::kIID), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IListItem::kIID), S_FALSE);

  // An item keeps the library loaded after the configuration object is gone.
  sei = nullptr;
  ComPtr<IDispatch> item = Item(cfg.get(), "NewUser");
  cfg = nullptr;
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  item = nullptr;
  EXPECT_EQ(CanUnloadNow(), S_OK);

  ASSERT_EQ(merrowtide::com::UnregisterServerLibrary(LibraryPath()), S_OK);
  EXPECT_FALSE(ClassesKeyExists("Ruddock.ListServerConfig"));
  EXPECT_FALSE(ClassesKeyExists("Ruddock.ListServerConfig.1"));
  EXPECT_FALSE(ClassesKeyExists("CLSID\\" + clsid));
  EXPECT_TRUE(ClassesKeyExists("CLSID"));
  EXPECT_EQ(ReadClasses(typeLib), "Ruddock 2.0 Type Library");  // the type library stays
  EXPECT_EQ(merrowtide::com::UnregisterServerLibrary(LibraryPath()), S_OK);  // twice is fine
}

// A failure carries its code, its text and the versioned ProgID; results are null.
TEST_F(EdgesTest, FailuresCarryTheirCodeAndText) {
  MakeListAndUsers();
  struct Case {
    const char* member;
    std::vector<Variant> args;
    HRESULT hr;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"GetListItem", {Variant("nosuch")}, RUDDOCK_E_LISTNOTFOUND, "List not found."},
      {"GetListItem", {Variant()}, RUDDOCK_E_LISTNOTFOUND, "List not found."},  // null = ""
      {"GetListItemId", {Variant(int32_t{99})}, RUDDOCK_E_LISTNOTFOUND, "List not found."},
      {"GetRequestListItem", {Variant("nosuch")}, RUDDOCK_E_REQUESTNOTFOUND, "Request list item not found."},
      {"GetRequestListItemId", {Variant(int32_t{99})}, RUDDOCK_E_REQUESTNOTFOUND, "Request list item not found."},
      {"GetListSubscriber", {Variant("ann@example.org"), Variant("Chat")}, RUDDOCK_E_SUBSCRIBERNOTFOUND, "List subscriber not found."},
      {"NewListSubscriber", {Variant("nobody@example.org"), Variant("Chat")}, RUDDOCK_E_NOUSER, "User does not exist."},
      {"NewListSubscriber", {Variant("ann@example.org"), Variant("nosuch")}, RUDDOCK_E_NOLIST, "List does not exist."},
      {"GetUser", {Variant("nobody@example.org")}, RUDDOCK_E_USERNOTFOUND, "User not found."},
      {"GetUser", {Variant()}, RUDDOCK_E_USERNOTFOUND, "User not found."},
      {"GetUserId", {Variant(int32_t{99})}, RUDDOCK_E_USERNOTFOUND, "User not found."},
      {"GetAlias", {Variant("nosuch")}, DISP_E_EXCEPTION, "Alias not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Outcome o = Invoke(cfg.get(), DISPATCH_METHOD, c.member, c.args);
    EXPECT_EQ(o.hr, c.hr);
    EXPECT_EQ(o.description, c.text);
    EXPECT_EQ(o.source, kListServerConfigProgId1);
    EXPECT_TRUE(o.value.IsEmpty());
  }
  // Through the vtable: the result is set to null, and a null result pointer is E_POINTER.
  ComPtr<IListServerConfig> direct;
  ASSERT_EQ(merrowtide::com::QueryInto(cfg.get(), &direct), S_OK);
  IDispatch* item = reinterpret_cast<IDispatch*>(16);
  EXPECT_EQ(direct->GetListItem("nosuch", &item), RUDDOCK_E_LISTNOTFOUND);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(direct->GetListItem("Chat", nullptr), E_POINTER);
  EXPECT_EQ(direct->get_DatabaseType(nullptr), E_POINTER);

  // Deletes of what is not there succeed and change nothing; a missing alias is false.
  for (const char* member : {"DeleteListItem", "DeleteRequestListItem", "DeleteUser"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(Invoke(cfg.get(), DISPATCH_METHOD, member, {Variant("nosuch")}).hr, S_OK);
  }
  EXPECT_EQ(Invoke(cfg.get(), DISPATCH_METHOD, "DeleteListSubscriber",
                   {Variant("nosuch@x"), Variant("Chat")}).hr, S_OK);
  EXPECT_EQ(Count("listname"), 1);
  EXPECT_EQ(Count("users"), 2);
  EXPECT_TRUE(IsFalse(Call(cfg.get(), "DeleteAlias", {Variant("nosuch")})));
}

TEST_F(EdgesTest, AliasNamesAreUniqueIgnoringCaseAcrossUsers) {
  MakeListAndUsers();
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "AddAlias", {Variant(int32_t{1}), Variant("O'Brien")})));
  EXPECT_TRUE(IsFalse(Call(cfg.get(), "AddAlias", {Variant(int32_t{2}), Variant("o'BRIEN")})));
  EXPECT_EQ(Value("select alias_name || ':' || user_id from alias"), "O'Brien:1");
  EXPECT_EQ(Count("alias"), 1);
  // The user id is not looked up, as the interface has it.
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "AddAlias", {Variant(int32_t{77}), Variant("ghost")})));
  EXPECT_EQ(Call(cfg.get(), "GetAlias", {Variant("GHOST")}).AsInt64(), 77);
}

// A setting the registry does not take is a failure, never S_OK, and the stored value stays.
TEST_F(EdgesTest, SettingWriteFailureIsReported) {
  Put(cfg.get(), "ControlName", Variant("control"));
  Put(cfg.get(), "POP3Server", Variant("pop.example.org"));

  // Longer than its value keeps: refused with the reason before anything is written.
  Outcome tooLong = Invoke(cfg.get(), DISPATCH_PROPERTYPUT, "ControlName", {Variant(std::string(90, 'x'))});
  EXPECT_EQ(tooLong.hr, E_INVALIDARG);
  EXPECT_EQ(tooLong.description, "Invalid ControlName: The text is too long (at most 79 characters).");
  EXPECT_EQ(tooLong.source, kListServerConfigProgId1);
  std::string stored;
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, MERROWTIDE_PRODUCT_KEY,
                                             "ControlUserName", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, "control");

  // The hive's folder replaced by a file: no write can land, even as root.
  const std::filesystem::path folder = std::filesystem::path(instance_->Root()) / "etc/registry";
  const std::filesystem::path aside = folder.string() + ".aside";
  std::filesystem::rename(folder, aside);
  { std::ofstream(folder.string()) << "not a folder"; }
  Outcome o = Invoke(cfg.get(), DISPATCH_PROPERTYPUT, "POP3Server", {Variant("other.example.org")});
  Outcome flag = Invoke(cfg.get(), DISPATCH_PROPERTYPUT, "MessagesToList", {Variant(VARIANT_TRUE)});
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_EQ(o.hr, E_FAIL);
  EXPECT_EQ(o.description, "Unable to write setting.");
  EXPECT_EQ(flag.hr, E_FAIL);
  ASSERT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, MERROWTIDE_PRODUCT_KEY,
                                             "POP3Server", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, "pop.example.org");
}

// The password settings keep 32 characters: a longer one is refused, not served whole by one
// object and cut by the next.
TEST_F(EdgesTest, PasswordSettingsLongerThanTheirBlockAreRefused) {
  for (const char* property : {"ControlPassword", "ProbePassword", "DBPassword"}) {
    SCOPED_TRACE(property);
    const Variant before = Get(cfg.get(), property);
    const std::string fits(32, 'p');
    Outcome tooLong = Invoke(cfg.get(), DISPATCH_PROPERTYPUT, property, {Variant(fits + "q")});
    EXPECT_EQ(tooLong.hr, E_INVALIDARG);
    EXPECT_EQ(tooLong.description, std::string("Invalid ") + property + ": The text is too long (at most 32 characters).");
    EXPECT_EQ(Get(cfg.get(), property).AsString(), before.AsString());
    EXPECT_EQ(Get(NewConfig().get(), property).AsString(), before.AsString());
    Put(cfg.get(), property, Variant(fits));
    EXPECT_EQ(Get(NewConfig().get(), property).AsString(), fits);
    Put(cfg.get(), property, before);
  }
}

// Values the servers could never use are refused where they come in, with the reason, and
// nothing of them is stored: addresses with blanks or line ends, POP3 names and passwords with
// line ends (they go into POP3 commands), descriptions with line ends, and empty keys.
TEST_F(EdgesTest, ValuesTheServersCouldNeverUseAreRefused) {
  MakeListAndUsers();
  ComPtr<IDispatch> list = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  ComPtr<IDispatch> user = Item(cfg.get(), "NewUser");
  ComPtr<IDispatch> request = Item(cfg.get(), "NewRequestListItem");
  const std::string crlf = "x\r\nRCPT TO:<y@example.org>";
  const struct {
    IDispatch* item;
    const char* property;
    std::string value;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {list.get(), "Moderator", "mod @example.org", "Blanks are not allowed."},
      {list.get(), "Moderator", crlf, "Control characters are not allowed."},
      {list.get(), "Moderator", "", nullptr},  // a list without a moderator
      {list.get(), "ErrorsTo", "a@example.org,b@example.org", "Only one address is allowed"},
      {list.get(), "ErrorsTo", crlf, "Control characters are not allowed."},
      {list.get(), "Administrator", crlf, "Control characters are not allowed."},
      {list.get(), "Password", "pw\r\nDELE 1", "Control characters are not allowed."},
      {list.get(), "Password", "pass word", nullptr},  // a remote server's password may hold a blank
      {list.get(), "PopName", "chat\nx", "Control characters are not allowed."},
      {list.get(), "PopName", std::string(80, 'n'), "The text is too long (at most 79 characters)."},
      {user.get(), "email", "ann smith@example.org", "Blanks are not allowed."},
      {user.get(), "email", crlf, "Control characters are not allowed."},
      // 8-bit addresses: plain SMTP carries none, so mail to them could never be delivered.
      {user.get(), "email", "zo\xeb@example.org", "Only ASCII characters are allowed"},
      {list.get(), "Moderator", "mod\xc3\xa9@example.org", "Only ASCII characters are allowed"},
      {user.get(), "Password", "pw\r\n", "Control characters are not allowed."},
      {request.get(), "Description", "Info\r\nmore", "Control characters are not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + ::testing::PrintToString(c.value));
    Outcome o = Invoke(c.item, DISPATCH_PROPERTYPUT, c.property, {Variant(c.value)});
    if (c.why == nullptr) {
      EXPECT_EQ(o.hr, S_OK) << o.description;
      continue;
    }
    EXPECT_EQ(o.hr, E_INVALIDARG);
    EXPECT_EQ(o.description.rfind(std::string("Invalid ") + c.property + ": " + c.why, 0), 0u) << o.description;
    EXPECT_EQ(o.source, kListServerConfigProgId1);
    EXPECT_NE(Get(c.item, c.property).AsString(), c.value);
  }
  EXPECT_TRUE(IsTrue(Call(list.get(), "Save")));
  EXPECT_EQ(Value("select coalesce(moderator, '') || ':' || coalesce(errors_to, '') || ':' || "
                  "coalesce(popname, '') || ':' || coalesce(password, '') from listname"),
            ":::pass word");

  // Keys that may not be empty: a user's address, a request file's description, an alias.
  EXPECT_TRUE(IsFalse(Call(user.get(), "Save")));
  EXPECT_EQ(Count("users"), 2);
  Put(request.get(), "Text", Variant("text\n"));
  EXPECT_TRUE(IsFalse(Call(request.get(), "Save")));
  EXPECT_EQ(Count("listfile"), 0);
  for (const std::string& alias : {std::string(), std::string("two words"), std::string("x\r\ny")}) {
    SCOPED_TRACE(::testing::PrintToString(alias));
    Outcome o = Invoke(cfg.get(), DISPATCH_METHOD, "AddAlias", {Variant(int32_t{1}), Variant(alias)});
    EXPECT_EQ(o.hr, E_INVALIDARG);
    EXPECT_EQ(o.description.rfind("Invalid alias: ", 0), 0u) << o.description;
  }
  EXPECT_EQ(Count("alias"), 0);
}

// The settings are held to the administration program's rules, so a script cannot store what the
// servers could not use: an interval that wraps to 49 days, thousands of send threads, a probe
// name that is a whole address, a line end inside a text. A refused value names the property and
// why, and the stored one stays.
TEST_F(EdgesTest, SettingsTheServersCannotUseAreRefused) {
  auto text = [](const Variant& v) {
    Variant s;
    return SUCCEEDED(v.ChangeType(VT_BSTR, &s)) ? s.AsString() : std::string("<not text>");
  };
  const struct {
    const char* property;
    Variant value;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {"ControlWait", Variant(int32_t{-5}), "The value must be between 10000 and 864000000."},
      {"ControlWait", Variant(int32_t{9999}), "The value must be between 10000 and 864000000."},
      {"ControlWait", Variant(int32_t{10000}), nullptr},
      {"MaintWait", Variant(int32_t{864000001}), "The value must be between 10000 and 864000000."},
      {"MaintWait", Variant(int32_t{864000000}), nullptr},
      {"PopWaitFactor", Variant(int32_t{999}), "The value must be between 1000 and 864000000."},
      {"SendWaitFactor", Variant(int32_t{-1}), "The value must be between 1000 and 864000000."},
      {"SendWaitFactor", Variant(int32_t{1000}), nullptr},
      {"TotalSendThreads", Variant(int32_t{5000}), "The value must be between 1 and 1000."},
      {"TotalSendThreads", Variant(int32_t{-1}), "The value must be between 1 and 1000."},
      {"TotalSendThreads", Variant(int32_t{0}), "The value must be between 1 and 1000."},
      {"TotalSendThreads", Variant(int32_t{1000}), nullptr},
      {"ConfirmationHours", Variant(int32_t{-1}), "The value must be between 0 and 2147483647."},
      {"ConfirmationHours", Variant(int32_t{0}), nullptr},
      {"MaxHistoryCount", Variant(int32_t{-1}), "The value must be between 0 and 2147483647."},
      {"ProbeEmailAddress", Variant("probe@lists.example.org"), "Illegal characters."},
      {"ProbeEmailAddress", Variant("probe"), nullptr},
      {"ProbeEmailAddress", Variant(""), nullptr},  // no probes are sent
      {"ControlName", Variant("control\r\nx"), "Control characters are not allowed."},
      {"ControlDomain", Variant("lists example.org"), "Illegal characters."},
      {"ControlDomain", Variant("lists.example.org"), nullptr},
      {"LocalDomain", Variant("caf\xc3\xa9.example.org"), "Only ASCII characters are allowed"},
      {"AdminEmail", Variant("owner"), "Invalid email address."},
      {"AdminEmail", Variant("ow ner@example.org"), "Illegal characters in email address."},
      {"AdminEmail", Variant("owner@example.org\r\n"), "Control characters are not allowed."},
      {"AdminEmail", Variant("owner@example.org"), nullptr},
      {"POP3Server", Variant("pop example.org"), "No spaces allowed."},
      {"POP3Server", Variant("127.0.0.1:110"), nullptr},
      {"SMTPServer", Variant("smtp\r\nQUIT"), "Control characters are not allowed."},
      {"MailDirectory", Variant("/var/spool\n/x"), "Control characters are not allowed."},
      {"MessageTemplatePath", Variant("/etc/t\tx"), "Control characters are not allowed."},
      {"ControlPopName", Variant("pop\rname"), "Control characters are not allowed."},
      {"ControlPassword", Variant("pw\r\nDELE 1"), "Control characters are not allowed."},
      {"DBUserName", Variant("user\n"), "Control characters are not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + ::testing::PrintToString(text(c.value)));
    const Variant before = Get(NewConfig().get(), c.property);
    Outcome o = Invoke(cfg.get(), DISPATCH_PROPERTYPUT, c.property, {c.value});
    const Variant after = Get(NewConfig().get(), c.property);
    if (c.why == nullptr) {
      EXPECT_EQ(o.hr, S_OK) << o.description;
      EXPECT_EQ(text(after), text(c.value));
      continue;
    }
    EXPECT_EQ(o.hr, E_INVALIDARG);
    EXPECT_EQ(o.description.rfind(std::string("Invalid ") + c.property + ": " + c.why, 0), 0u) << o.description;
    EXPECT_EQ(o.source, kListServerConfigProgId1);
    EXPECT_EQ(text(after), text(before));
  }
}

// Without a usable database the settings still work; database members answer 512 and try again
// on the next call. (SQLite: the database file is not a file; PostgreSQL: the password is wrong.)
TEST_F(EdgesTest, NoDatabaseThenRetry) {
  const std::string file = instance_->DatabaseName();
  const std::string aside = file + ".aside";
  const Variant password = Get(cfg.get(), "DBPassword");
  auto breakDatabase = [&] {
    if (IsPostgres()) {
      Put(cfg.get(), "DBPassword", Variant("wrong-password"));
    } else {
      std::filesystem::rename(file, aside);
      std::filesystem::create_directory(file);
    }
  };
  auto mendDatabase = [&] {
    if (IsPostgres()) {
      Put(cfg.get(), "DBPassword", password);
    } else {
      std::filesystem::remove(file);
      std::filesystem::rename(aside, file);
    }
  };
  breakDatabase();
  ComPtr<IDispatch> fresh = NewConfig();
  ASSERT_TRUE(fresh);
  Put(fresh.get(), "SMTPServer", Variant("mail.example.org"));
  EXPECT_EQ(Get(fresh.get(), "SMTPServer").AsString(), "mail.example.org");
  EXPECT_EQ(Get(fresh.get(), "DatabaseType").AsString(), "SQL");
  EXPECT_TRUE(IsFalse(Call(fresh.get(), "DatabaseOpen", {Variant(VARIANT_FALSE)})));
  for (const char* member : {"GetListItem", "DeleteListItem", "GetUser", "NewListItem", "GetAlias",
                             "AddAlias"}) {
    SCOPED_TRACE(member);
    std::vector<Variant> args;
    if (std::string(member) == "AddAlias") args.push_back(Variant(int32_t{1}));
    if (std::string(member) != "NewListItem") args.push_back(Variant("x"));
    Outcome o = Invoke(fresh.get(), DISPATCH_METHOD, member, args);
    EXPECT_EQ(o.hr, RUDDOCK_E_DBNOTOPEN);
    EXPECT_EQ(o.description, "Database not open.");
    EXPECT_EQ(o.source, kListServerConfigProgId1);
  }
  mendDatabase();
  Outcome o = Invoke(fresh.get(), DISPATCH_METHOD, "GetListItem", {Variant("x")});
  EXPECT_EQ(o.hr, RUDDOCK_E_LISTNOTFOUND);
}

TEST_F(EdgesTest, DatabaseOpenResetUsesTheCredentialsNowStored) {
  const Variant password = Get(cfg.get(), "DBPassword");
  ASSERT_TRUE(IsTrue(Call(cfg.get(), "DatabaseOpen", {Variant(VARIANT_FALSE)})));
  Put(cfg.get(), "DBPassword", Variant("wrong-password"));
  // Without a reset the open connection stays in use.
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "DatabaseOpen", {Variant(VARIANT_FALSE)})));
  EXPECT_EQ(Invoke(cfg.get(), DISPATCH_METHOD, "GetListItem", {Variant("x")}).hr, RUDDOCK_E_LISTNOTFOUND);
  // Only -1 is a reset.
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "DatabaseOpen", {Variant(static_cast<VARIANT_BOOL>(1))})));
  Variant reopened = Call(cfg.get(), "DatabaseOpen", {Variant(VARIANT_TRUE)});
  if (IsPostgres()) {
    EXPECT_TRUE(IsFalse(reopened));
    EXPECT_EQ(Invoke(cfg.get(), DISPATCH_METHOD, "GetListItem", {Variant("x")}).hr, RUDDOCK_E_DBNOTOPEN);
  } else {
    EXPECT_TRUE(IsTrue(reopened));  // SQLite has no login
  }
  Put(cfg.get(), "DBPassword", password);
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "DatabaseOpen", {Variant(VARIANT_TRUE)})));
  EXPECT_EQ(Invoke(cfg.get(), DISPATCH_METHOD, "GetListItem", {Variant("x")}).hr, RUDDOCK_E_LISTNOTFOUND);
}

// Saving an existing list keeps the send marks the database holds now.
TEST_F(EdgesTest, SavingAListKeepsTheCurrentSendMarks) {
  MakeListAndUsers();
  ComPtr<IDispatch> list = Item(cfg.get(), "GetListItem", {Variant("chat")});
  ASSERT_TRUE(list);
  const std::string before = Value("select lhmp from listname where area_id = 2");
  // The list server sends two postings meanwhile.
  EXPECT_EQ(Value("update listname set lhmp = lhmp + 2, dhmp = dhmp + 1 where area_id = 2"), "");
  Put(list.get(), "Moderator", Variant("new-mod@example.org"));
  ASSERT_TRUE(IsTrue(Call(list.get(), "Save")));
  EXPECT_EQ(Value("select lhmp from listname where area_id = 2"), std::to_string(std::stol(before) + 2));
  EXPECT_EQ(Value("select dhmp from listname where area_id = 2"), std::to_string(std::stol(before) + 1));
  EXPECT_EQ(Value("select moderator from listname where area_id = 2"), "new-mod@example.org");
}

TEST_F(EdgesTest, NewListWithoutTextsStoresEmptyTexts) {
  MakeListAndUsers();
  for (const char* column : {"wel_id", "head_id", "foot_id"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Value(std::string("select count(*) from messages m, listname l where m.message_id = l.") +
                    column + " and m.area_id = l.area_id and m.msg_data like '%list%'"), "0");
  }
  ComPtr<IDispatch> list = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  EXPECT_EQ(Get(list.get(), "Welcome").AsString(), "");
  EXPECT_EQ(Get(list.get(), "ListType").AsInt64(), 'U');
  EXPECT_EQ(Get(list.get(), "DigestType").AsInt64(), 'M');
  // A new item keeps inserting: its second save is a duplicate.
  ComPtr<IDispatch> again = Item(cfg.get(), "NewListItem");
  Put(again.get(), "Name", Variant("Other"));
  ASSERT_TRUE(IsTrue(Call(again.get(), "Save")));
  EXPECT_TRUE(IsFalse(Call(again.get(), "Save")));
  EXPECT_EQ(Count("listname"), 2);
}

// A list name that could become a path outside its folder, or split a header, is refused.
TEST_F(EdgesTest, ListNamesFollowTheNameRule) {
  MakeListAndUsers();
  const std::vector<std::string> bad = {"",    "../evil", "a/b",      "a\\b", "x\r\nBcc: y", ".",
                                        "..",  "a b",     "a@b",      "O'Brien", std::string(80, 'n'),
                                        std::string("nul\0x", 5), "caf\xe9", "caf\xc3\xa9"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(::testing::PrintToString(name));
    ComPtr<IDispatch> list = Item(cfg.get(), "NewListItem");
    Put(list.get(), "Name", Variant(name));
    EXPECT_TRUE(IsFalse(Call(list.get(), "Save")));
  }
  EXPECT_EQ(Count("listname"), 1);
  EXPECT_EQ(Count("areas"), 2);
  // Renaming an existing list is held to the same rule.
  ComPtr<IDispatch> chat = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  Put(chat.get(), "Name", Variant("../../etc/x"));
  EXPECT_TRUE(IsFalse(Call(chat.get(), "Save")));
  EXPECT_EQ(Value("select name from listname"), "Chat");
  ComPtr<IDispatch> good = Item(cfg.get(), "NewListItem");
  Put(good.get(), "Name", Variant(std::string("dev-list_2.x") + std::string(67, 'z')));
  EXPECT_TRUE(IsTrue(Call(good.get(), "Save")));
}

// A text that cannot be stored fails the save and takes the whole save back: no row is left
// pointing at a text that is not there.
TEST_F(EdgesTest, TextsThatCannotBeStoredFailTheWholeSave) {
  MakeListAndUsers();
  const std::string huge(kMaxStoredMessage + 10, 'x');
  const long messages = Count("messages");

  ComPtr<IDispatch> req = Item(cfg.get(), "NewRequestListItem");
  Put(req.get(), "Description", Variant("Big"));
  Put(req.get(), "Text", Variant(huge));
  EXPECT_TRUE(IsFalse(Call(req.get(), "Save")));
  EXPECT_EQ(Count("listfile"), 0);
  EXPECT_EQ(Count("messages"), messages);

  ComPtr<IDispatch> list = Item(cfg.get(), "NewListItem");
  Put(list.get(), "Name", Variant("Big"));
  Put(list.get(), "Footer", Variant(huge));
  EXPECT_TRUE(IsFalse(Call(list.get(), "Save")));
  EXPECT_EQ(Count("listname"), 1);
  EXPECT_EQ(Count("areas"), 2);
  EXPECT_EQ(Count("messages"), messages);

  // Existing items: the row change goes back with the failed text.
  ComPtr<IDispatch> info = NewRequestFile("Info", "Small\n");
  ComPtr<IDispatch> infoAgain = Item(cfg.get(), "GetRequestListItem", {Variant("Info")});
  Put(infoAgain.get(), "Description", Variant("Renamed"));
  Put(infoAgain.get(), "Text", Variant(huge));
  EXPECT_TRUE(IsFalse(Call(infoAgain.get(), "Save")));
  EXPECT_EQ(Value("select descr from listfile"), "Info");
  EXPECT_EQ(Count("messages", "msg_data like '%Small%'"), 1);

  ComPtr<IDispatch> chat = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  Put(chat.get(), "Moderator", Variant("m@example.org"));
  Put(chat.get(), "Welcome", Variant(huge));
  EXPECT_TRUE(IsFalse(Call(chat.get(), "Save")));
  EXPECT_EQ(Value("select moderator from listname"), "");
}

TEST_F(EdgesTest, RequestFileDescriptionsAreUniqueIgnoringCase) {
  NewRequestFile("Info", "Info text\n");
  NewRequestFile("Rules", "Rules text\n");
  const long messages = Count("messages");

  ComPtr<IDispatch> dup = Item(cfg.get(), "NewRequestListItem");
  Put(dup.get(), "Description", Variant("INFO"));
  Put(dup.get(), "Text", Variant("dup\n"));
  EXPECT_TRUE(IsFalse(Call(dup.get(), "Save")));
  EXPECT_EQ(Count("listfile"), 2);
  EXPECT_EQ(Count("messages"), messages);  // the refused file's text went with it

  ComPtr<IDispatch> rules = Item(cfg.get(), "GetRequestListItem", {Variant("rules")});
  Put(rules.get(), "Description", Variant("info"));
  Put(rules.get(), "Text", Variant("overwritten\n"));
  EXPECT_TRUE(IsFalse(Call(rules.get(), "Save")));
  EXPECT_EQ(Value("select count(*) from listfile where descr in ('Info', 'Rules')"), "2");
  EXPECT_EQ(Count("messages", "msg_data like '%overwritten%'"), 0);
  EXPECT_EQ(Count("messages", "msg_data like '%Rules text%'"), 1);
}

TEST_F(EdgesTest, UserAddressesAndMembershipsAreKeyed) {
  MakeListAndUsers();
  ComPtr<IDispatch> bob = Item(cfg.get(), "GetUser", {Variant("bob@example.org")});
  Put(bob.get(), "email", Variant("ANN@example.org"));
  EXPECT_TRUE(IsFalse(Call(bob.get(), "Save")));
  EXPECT_EQ(Value("select email_addr from users where user_id = 2"), "bob@example.org");

  ComPtr<IDispatch> dupUser = Item(cfg.get(), "NewUser");
  Put(dupUser.get(), "email", Variant("Bob@Example.org"));
  EXPECT_TRUE(IsFalse(Call(dupUser.get(), "Save")));
  EXPECT_EQ(Count("users"), 2);

  ComPtr<IDispatch> quoted = Item(cfg.get(), "NewUser");
  Put(quoted.get(), "email", Variant("o'brien@example.org"));
  Put(quoted.get(), "Password", Variant("it's"));
  EXPECT_TRUE(IsTrue(Call(quoted.get(), "Save")));
  ComPtr<IDispatch> back = Item(cfg.get(), "GetUser", {Variant("O'BRIEN@example.org")});
  EXPECT_EQ(Get(back.get(), "Password").AsString(), "it's");

  // AddUser acts at once. An address without a user, or a list name not yet saved, adds nobody,
  // and says so rather than answer a success; a member already is no error.
  ComPtr<IDispatch> list = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  Outcome nobody = Invoke(list.get(), DISPATCH_METHOD, "AddUser", {Variant("nobody@example.org")});
  EXPECT_EQ(nobody.hr, MAKE_HRESULT(1, FACILITY_ITF, 516));
  EXPECT_EQ(nobody.description, "User does not exist.");
  EXPECT_EQ(nobody.source, kListServerConfigProgId1);
  EXPECT_EQ(Invoke(list.get(), DISPATCH_METHOD, "AddUser", {Variant("ann@example.org")}).hr, S_OK);
  EXPECT_EQ(Invoke(list.get(), DISPATCH_METHOD, "AddUser", {Variant("ANN@example.org")}).hr, S_OK);
  EXPECT_EQ(Count("subscrib"), 1);
  Call(cfg.get(), "DeleteListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  Put(list.get(), "Name", Variant("Unsaved"));
  Outcome unsaved = Invoke(list.get(), DISPATCH_METHOD, "AddUser", {Variant("ann@example.org")});
  EXPECT_EQ(unsaved.hr, MAKE_HRESULT(1, FACILITY_ITF, 517));
  EXPECT_EQ(unsaved.description, "List does not exist.");
  EXPECT_EQ(Count("subscrib"), 0);
  EXPECT_EQ(Count("users"), 3);

  // A membership saved twice as new is a duplicate; an existing one rewrites its row.
  ComPtr<IDispatch> sub = Item(cfg.get(), "NewListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  ASSERT_TRUE(IsTrue(Call(sub.get(), "Save")));
  EXPECT_TRUE(IsFalse(Call(sub.get(), "Save")));
  ComPtr<IDispatch> existing = Item(cfg.get(), "GetListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  EXPECT_TRUE(IsTrue(Call(cfg.get(), "DatabaseOpen", {Variant(VARIANT_FALSE)})));
  Call(cfg.get(), "DeleteListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  EXPECT_TRUE(IsFalse(Call(existing.get(), "Save")));  // the row is gone
}

// Dates are local calendar times; one that the stored form cannot hold changes nothing.
TEST_F(EdgesTest, DatesRoundTripAndOutOfRangeLeavesThemUnchanged) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  MakeListAndUsers();
  ASSERT_TRUE(db.AddSubscriber("ann@example.org", "Chat"));
  ComPtr<IDispatch> sub = Item(cfg.get(), "GetListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  const std::vector<DATE> ok = {Local(2025, 1, 15, 9, 30, 0), Local(2025, 7, 1, 0, 0, 1),
                                Local(2025, 10, 26, 2, 30, 0),  // the repeated autumn hour
                                Local(1970, 1, 2, 0, 0, 0), Local(2037, 12, 31, 23, 59, 59)};
  for (DATE d : ok) {
    SCOPED_TRACE(merrowtide::com::FormatDate(d));
    Put(sub.get(), "SubscribedDate", Variant(d));
    ASSERT_TRUE(IsTrue(Call(sub.get(), "Save")));
    ComPtr<IDispatch> again = Item(cfg.get(), "GetListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
    EXPECT_EQ(Get(again.get(), "SubscribedDate").AsDouble(), d.value);
  }
  const DATE kept = Local(2025, 1, 15, 9, 30, 0);
  Put(sub.get(), "SubscribedDate", Variant(kept));
  ASSERT_TRUE(IsTrue(Call(sub.get(), "Save")));
  const std::vector<double> bad = {0.0, -1.0, -700000.0, 1e7, Local(2150, 1, 1, 0, 0, 0).value,
                                   Local(1960, 5, 5, 5, 5, 5).value};
  for (double d : bad) {
    SCOPED_TRACE(d);
    Put(sub.get(), "SubscribedDate", Variant(DATE{d}));
    EXPECT_EQ(Get(sub.get(), "SubscribedDate").AsDouble(), kept.value);
    ASSERT_TRUE(IsTrue(Call(sub.get(), "Save")));
  }
  ComPtr<IDispatch> stored = Item(cfg.get(), "GetListSubscriber", {Variant("ann@example.org"), Variant("Chat")});
  EXPECT_EQ(Get(stored.get(), "SubscribedDate").AsDouble(), kept.value);
  tzset();
}

// Items hold their configuration object: releasing it first leaves them working.
TEST_F(EdgesTest, ItemsOutliveTheirConfigurationObject) {
  MakeListAndUsers();
  ComPtr<IDispatch> list = Item(cfg.get(), "GetListItem", {Variant("Chat")});
  ComPtr<IDispatch> user = Item(cfg.get(), "NewUser");
  cfg = nullptr;
  Put(list.get(), "ErrorsTo", Variant("late@example.org"));
  EXPECT_TRUE(IsTrue(Call(list.get(), "Save")));
  Call(list.get(), "AddUser", {Variant("bob@example.org")});
  Put(user.get(), "email", Variant("late@example.org"));
  EXPECT_TRUE(IsTrue(Call(user.get(), "Save")));
  EXPECT_EQ(Value("select errors_to from listname"), "late@example.org");
  EXPECT_EQ(Count("subscrib"), 1);
  EXPECT_EQ(Count("users"), 3);
}

}  // namespace
}  // namespace ruddock_test
