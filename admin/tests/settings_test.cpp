// The server settings pages against the real component and registry: what the General and
// Advanced pages show and store, their field checks and limits, a settings write that fails,
// Reset's defaults, the Message Headers dialog, the database login, the pack, and the pages that
// leaving a bad field keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/settings_controllers.h"
#include "admin/strings.h"
#include "admin/tests/admin_fixture.h"
#include "platform/base/atomic_file.h"
#include "platform/paths/paths.h"

namespace merrowtide::admin::test {
namespace {

// The tests work the page controllers without a window. A test fills a controller's fields, calls
// Save, Apply, Validate or Reset, and then compares up to three things: the registry value, the
// component's property and the texts the prompter recorded. A second controller is often built
// afterwards, because it has to load its fields afresh and so shows what was really stored. The
// fault hook and its counter outlive a test, so the code that sets them also clears them before it
// checks anything.
constexpr const char* P = MERROWTIDE_PRODUCT_KEY;
constexpr const char* SMTP = MERROWTIDE_SMTP_KEY;

// Writes a raw value under the product key, creating the key if it is absent. A REG_SZ gets its
// closing NUL here, so "/opt/merrowtide" (15 characters) is stored as 16 bytes. Other types go in
// byte for byte, so a REG_DWORD caller must pass exactly four bytes. A failing ASSERT leaves only
// this helper: the calling test goes on.
void SetValue(const char* name, DWORD type, const std::string& data) {
  registry::Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, P), ERROR_SUCCESS);
  std::string bytes = data;
  if (type == REG_SZ) bytes.push_back('\0');
  ASSERT_EQ(RegSetValueEx(key.get(), name, 0, type,
                                    reinterpret_cast<const BYTE*>(bytes.data()),
                                    static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// Does nothing when the key cannot be opened, so a test can ask for "no such value" without
// knowing whether the value, or even the key, was there before.
void DeleteValue(const char* name) {
  registry::Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, P, KEY_ALL_ACCESS) == ERROR_SUCCESS)
    (void)RegDeleteValue(key.get(), name);  // missing is fine
}

// Passes the General page's checks as it stands, so a case that changes one field can be refused
// only for that field. If the page gains a stricter check, these values must be made to satisfy it
// first, or the cases below would fail for the wrong reason.
GeneralFields ValidGeneral() {
  GeneralFields f;
  f.controlDomain = "lists.example.org";
  f.controlName = "control";
  f.controlPassword = "c0ntrol!pw";
  f.probeName = "probe";
  f.probePassword = "pr0be";
  f.adminEmail = "admin@example.org";
  f.pop3Server = "127.0.0.1:1110";
  f.smtpServer = "mail.example.org:2525";
  f.localDomain = "example.org";
  f.mailDirectory = "/var/spool/merrowtide-test";
  return f;
}

using SettingsTest = AdminTest;

TEST_F(SettingsTest, GeneralPageStoresEverySetting) {
  {
    // The block ends this page before anything is compared, so the checks below rest on stored
    // values and not on what was typed into its fields.
    GeneralController page(config.get(), prompter);
    page.fields = ValidGeneral();
    page.fields.controlPassword = std::string(32, 'k');  // the whole stored block
    ASSERT_TRUE(page.Save()) << ::testing::PrintToString(prompter.Errors());
  }
  EXPECT_EQ(Setting(P, "ControlDomainName"), "lists.example.org");
  EXPECT_EQ(Setting(P, "ControlUserName"), "control");
  EXPECT_EQ(Setting(P, "ListAdminEmailAddress"), "admin@example.org");
  EXPECT_EQ(Setting(P, "POP3Server"), "127.0.0.1:1110");
  EXPECT_EQ(Setting(P, "SMTPServer"), "mail.example.org:2525");
  EXPECT_EQ(Setting(P, "ProbeEmailAddress"), "probe");
  // These two settings live under the SMTP key and not under the product key, although the same
  // page stores them.
  EXPECT_EQ(Setting(SMTP, "LocalDomainName"), "example.org");
  EXPECT_EQ(Setting(SMTP, "LocalStorage"), "/var/spool/merrowtide-test");
  // The passwords are stored scrambled; a fresh page reads them back whole.
  EXPECT_EQ(Setting(P, "ControlPassword").find("kkkk"), std::string::npos);
  GeneralController again(config.get(), prompter);
  EXPECT_EQ(again.fields.controlPassword, std::string(32, 'k'));
  EXPECT_EQ(again.fields.probePassword, "pr0be");
  EXPECT_EQ(again.fields.adminEmail, "admin@example.org");
  // Looks at the whole event list and not just the errors: a Save that succeeds must show nothing.
  EXPECT_TRUE(prompter.events.empty());
}

TEST_F(SettingsTest, GeneralPageRefusesBadFieldsAndStoresNothing) {
  // change spoils a valid set of fields, field is the id that FailedField must then report, and
  // message is the expected text without its label, which the loop puts in front.
  struct Case {
    const char* name;
    std::function<void(GeneralFields&)> change;
    int field;
    std::string message;
  };
  // Length cases go one past the limit: 80 for 79, 33 for 32, and "/" plus 254 letters, 255 in
  // all, for 254. The probe name with a NUL is built with an explicit length of 5, because a plain
  // literal would end at the NUL and arrive as the harmless "pr".
  const std::vector<Case> cases = {
      {"blank control name", [](GeneralFields& f) { f.controlName = ""; }, kControlNameField, LoadString(109)},
      // A longer name would count as missing and be replaced by "Merrowtide" at the next load.
      {"control name over 79", [](GeneralFields& f) { f.controlName = std::string(80, 'n'); },
       kControlNameField, LoadString(108)},
      // Only 32 characters are stored: a longer password would be cut silently.
      {"control password over 32", [](GeneralFields& f) { f.controlPassword = std::string(33, 'p'); },
       kControlPasswordField, LoadString(108)},
      {"blank probe password", [](GeneralFields& f) { f.probePassword = ""; }, kProbePasswordField,
       LoadString(109)},
      {"password with a blank", [](GeneralFields& f) { f.controlPassword = "a b"; },
       kControlPasswordField, LoadString(104)},
      {"domain with an at sign", [](GeneralFields& f) { f.controlDomain = "a@b"; }, kControlDomainField,
       LoadString(107)},
      {"admin without at sign", [](GeneralFields& f) { f.adminEmail = "admin"; }, kAdminEmailField,
       LoadString(106)},
      {"admin with a blank", [](GeneralFields& f) { f.adminEmail = "ad min@x"; }, kAdminEmailField,
       LoadString(105)},
      {"admin with CR LF", [](GeneralFields& f) { f.adminEmail = "a@b\r\nx"; },
       kAdminEmailField, "Control characters are not allowed."},
      {"POP3 server with a tab", [](GeneralFields& f) { f.pop3Server = "pop\tx"; }, kPop3ServerField,
       LoadString(104)},
      {"SMTP server with LF", [](GeneralFields& f) { f.smtpServer = "smtp\nx"; }, kSmtpServerField,
       "Control characters are not allowed."},
      {"probe name with NUL", [](GeneralFields& f) { f.probeName = std::string("pr\0be", 5); },
       kProbeNameField, "Control characters are not allowed."},
      {"mail directory over 254", [](GeneralFields& f) { f.mailDirectory = "/" + std::string(254, 'd'); },
       kMailDirectoryField, LoadString(108)},
      // A full address as the probe name would send probes from "probe@x@x".
      {"probe name that is an address", [](GeneralFields& f) { f.probeName = "probe@example.org"; },
       kProbeNameField, LoadString(107)},
      {"blank probe name", [](GeneralFields& f) { f.probeName = ""; }, kProbeNameField, LoadString(109)},
      {"8-bit administrator address", [](GeneralFields& f) { f.adminEmail = "r\xc3\xa9sum\xc3\xa9@example.org"; },
       kAdminEmailField, "Only ASCII characters are allowed: mail to an address with 8-bit characters cannot be "
                         "delivered."},
  };
  // Each message names its field as the page labels it, whichever field has the focus.
  const std::map<int, std::string> labels = {
      {kControlDomainField, "Control domain"},   {kControlNameField, "Control name"},
      {kControlPasswordField, "Control password"}, {kProbeNameField, "Probe name"},
      {kProbePasswordField, "Probe password"},   {kAdminEmailField, "Administrator email"},
      {kPop3ServerField, "POP3 server"},         {kSmtpServerField, "SMTP server"},
      {kLocalDomainField, "Local domain name"},  {kMailDirectoryField, "Mail and log directory"}};
  // A marker that differs from the administrator address in ValidGeneral. AdminEmail is among the
  // first two settings that Save puts, as the failed write test below shows, so a Save that began
  // storing before it had checked every field would overwrite the marker.
  ASSERT_EQ(config->put_AdminEmail("before@example.org"), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error list is compared as a whole further down, so a message left from the previous case
    // would fail this one.
    prompter.Clear();
    GeneralController page(config.get(), prompter);
    page.fields = ValidGeneral();
    c.change(page.fields);
    EXPECT_FALSE(page.Save());
    EXPECT_EQ(page.FailedField(), c.field);
    // Exactly one error is expected, with the label in front: a blank control name gives "Control
    // name: " followed by string 109. The lookup throws for an id that has no label, so a case for
    // another field needs an entry in labels too.
    EXPECT_EQ(prompter.Errors(), std::vector<std::string>{labels.at(c.field) + ": " + c.message});
    EXPECT_EQ(Setting(P, "ListAdminEmailAddress"), "before@example.org") << "stored despite the check";
  }
}

// Every registry write after the first n fails, as a full disk would make it.
std::atomic<int> g_writesLeft{-1};
int FailRegistryWrites(base::AtomicFile::Step step, const std::string& target) {
  if (step != base::AtomicFile::Step::Write || target.find("HKLM.reg") == std::string::npos) return 0;
  if (g_writesLeft < 0) return 0;
  return g_writesLeft.fetch_sub(1) > 0 ? 0 : ENOSPC;
}

TEST_F(SettingsTest, AFailedSettingsWriteIsShownAndStopsThePuts) {
  GeneralController page(config.get(), prompter);
  page.fields = ValidGeneral();
  // The prefix makes these values ones that ValidGeneral alone never stores. Without it, a value
  // already in the registry could be taken for one that this Save wrote.
  for (std::string* f : {&page.fields.adminEmail, &page.fields.controlDomain, &page.fields.controlName,
                         &page.fields.pop3Server, &page.fields.probeName})
    f->insert(0, "fault-");
  // AdminEmail and ControlDomain land; ControlName fails; nothing after it is tried.
  g_writesLeft = 2;
  base::AtomicFile::SetFaultHookForTesting(FailRegistryWrites);
  // The result is kept in a variable so that the hook can be removed and the counter set back to
  // -1 before any check runs. The hook goes in only after the page is built and filled, so just
  // the writes made by Save are counted.
  bool saved = page.Save();
  base::AtomicFile::SetFaultHookForTesting(nullptr);
  g_writesLeft = -1;
  EXPECT_FALSE(saved);
  // The General page reports the failed put with its own string 110, and once only, even though
  // three of the changed settings were not stored.
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(110)});
  EXPECT_EQ(Setting(P, "ListAdminEmailAddress"), "fault-admin@example.org");
  EXPECT_EQ(Setting(P, "ControlDomainName"), "fault-lists.example.org");
  EXPECT_NE(Setting(P, "ControlUserName"), "fault-control");
  EXPECT_NE(Setting(P, "POP3Server"), "fault-127.0.0.1:1110");
  EXPECT_NE(Setting(P, "ProbeEmailAddress"), "fault-probe");

  // The Advanced page says so too, with the component's text.
  prompter.Clear();
  AdvancedController advanced(config.get(), prompter);
  advanced.fields.controlWait = "77";
  advanced.fields.controlPopName = "fault-pop-name";
  // Zero lets no write through: the first call already sees 0 and fails.
  g_writesLeft = 0;
  base::AtomicFile::SetFaultHookForTesting(FailRegistryWrites);
  saved = advanced.Save();
  base::AtomicFile::SetFaultHookForTesting(nullptr);
  g_writesLeft = -1;
  EXPECT_FALSE(saved);
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{"Unable to write setting."});
}

// The page works in seconds and the component in milliseconds, so loading divides by 1000 and
// saving multiplies. Apart from controlWait, the values are mostly the ends of the accepted
// ranges, to show that they survive the conversion and the trip through the signed properties.
TEST_F(SettingsTest, AdvancedPageShowsSecondsAndStoresMilliseconds) {
  ASSERT_EQ(config->put_ControlWait(15500), S_OK);
  ASSERT_EQ(config->put_MaxHistoryCount(100), S_OK);
  AdvancedController page(config.get(), prompter);
  EXPECT_EQ(page.fields.controlWait, "15");  // the division truncates
  page.fields.maintWait = "86400";
  page.fields.popWaitFactor = "1";
  // 864000 seconds become 864000000 milliseconds, which still fits a signed 32-bit value.
  page.fields.sendWaitFactor = "864000";
  page.fields.totalSendThreads = "1000";
  page.fields.maxHistory = "2147483647";
  page.fields.controlPopName = "ctl-pop";
  page.fields.probePopName = std::string(255, 'p');
  page.fields.templatePath = "/srv/templates";
  ASSERT_TRUE(page.Save()) << ::testing::PrintToString(prompter.Errors());
  int32_t v = 0;
  ASSERT_EQ(config->get_ControlWait(&v), S_OK);
  // The field was not edited, yet the stored value changed: 15500 was shown as 15 and went back as
  // 15 * 1000. Saving the page drops any part of a second.
  EXPECT_EQ(v, 15000);
  ASSERT_EQ(config->get_MaintWait(&v), S_OK);
  EXPECT_EQ(v, 86400000);
  ASSERT_EQ(config->get_PopWaitFactor(&v), S_OK);
  EXPECT_EQ(v, 1000);
  ASSERT_EQ(config->get_SendWaitFactor(&v), S_OK);
  EXPECT_EQ(v, 864000000);
  ASSERT_EQ(config->get_TotalSendThreads(&v), S_OK);
  EXPECT_EQ(v, 1000);
  ASSERT_EQ(config->get_MaxHistoryCount(&v), S_OK);
  EXPECT_EQ(v, 2147483647);
  EXPECT_EQ(Setting(P, "ControlPopName"), "ctl-pop");
  EXPECT_EQ(Setting(P, "ProbePopName"), std::string(255, 'p'));
  EXPECT_EQ(Setting(P, "MessageTemplatePath"), "/srv/templates");
}

// Only Validate is called, so nothing is stored here. Unlike the General cases, each of these
// starts from the settings the component holds, which must be valid themselves for the accepted
// cases to pass.
TEST_F(SettingsTest, AdvancedPageRanges) {
  struct Case {
    const char* name;
    std::function<void(AdvancedFields&)> change;
    int field;  // 0: accepted
  };
  // The cases sit next to the limits: 10 seconds passes and 9 does not, 1001 threads is one past
  // the 1000 stored above, and 2147483648 is one past the largest signed 32-bit value. "4x" shows
  // that a number followed by other text is refused and not read as 4.
  const std::vector<Case> cases = {
      {"control 10", [](AdvancedFields& f) { f.controlWait = "10"; }, 0},
      {"control 9", [](AdvancedFields& f) { f.controlWait = "9"; }, kControlWaitField},
      {"maintenance 864001", [](AdvancedFields& f) { f.maintWait = "864001"; }, kMaintWaitField},
      {"maintenance blank", [](AdvancedFields& f) { f.maintWait = ""; }, kMaintWaitField},
      {"poll factor 0", [](AdvancedFields& f) { f.popWaitFactor = "0"; }, kPopWaitField},
      {"send factor 1", [](AdvancedFields& f) { f.sendWaitFactor = "1"; }, 0},
      {"threads 0", [](AdvancedFields& f) { f.totalSendThreads = "0"; }, kTotalSendThreadsField},
      {"threads 1001", [](AdvancedFields& f) { f.totalSendThreads = "1001"; }, kTotalSendThreadsField},
      // Larger values would turn negative on their way through the signed property.
      {"history 2147483648", [](AdvancedFields& f) { f.maxHistory = "2147483648"; }, kMaxHistoryField},
      {"hours not a number", [](AdvancedFields& f) { f.confirmationHours = "4x"; }, kConfirmationHoursField},
      // The setting holds at most 255 characters; a longer one would count as missing.
      {"template path 256", [](AdvancedFields& f) { f.templatePath = std::string(256, 't'); }, kTemplatePathField},
      {"POP name with CR", [](AdvancedFields& f) { f.controlPopName = "ctl\rUSER x"; }, kControlPopNameField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter.Clear();
    AdvancedController page(config.get(), prompter);
    c.change(page.fields);
    EXPECT_EQ(page.Validate(), c.field == 0);
    if (c.field != 0) {
      EXPECT_EQ(page.FailedField(), c.field);
      // The wording is not compared here, only that the bad field gives one message and not
      // several.
      EXPECT_EQ(prompter.Errors().size(), 1u);
    }
  }
}

TEST_F(SettingsTest, ResetProposesTheDefaultsWithoutWriting) {
  // 20 seconds differs from the 300 that Reset proposes, so the check at the end of the test would
  // notice a Reset that stored its values.
  ASSERT_EQ(config->put_ControlWait(20000), S_OK);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
  };
  // Without an installation folder: the folder the servers read when no path is set.
  DeleteValue("MessageTemplatePath");
  // The expected folder is taken from the servers' own settings class, after the stored path is
  // gone, so the page and the servers are held to the same fallback. The next line pins down what
  // that fallback is.
  const std::string serversDefault = CListSettings().GetMessageTemplatePath();
  EXPECT_EQ(serversDefault, RootedPath("/etc/merrowtide/templates"));
  // InstallDir gives the template folder with one slash before "Templates", whether or not the
  // stored value ends in one. A value of the wrong type counts as no value at all: the four bytes
  // stored as REG_DWORD lead to the same folder as a missing InstallDir.
  const std::vector<Case> cases = {
      {"no InstallDir", [] { DeleteValue("InstallDir"); }, serversDefault},
      {"without a slash", [] { SetValue("InstallDir", REG_SZ, "/opt/merrowtide"); }, "/opt/merrowtide/Templates"},
      {"with a slash", [] { SetValue("InstallDir", REG_SZ, "/opt/merrowtide/"); }, "/opt/merrowtide/Templates"},
      {"wrong type", [] { SetValue("InstallDir", REG_DWORD, std::string(4, '\1')); }, serversDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the controller is built, so that the folder is in place whether the
    // constructor or Reset reads it.
    c.arrange();
    AdvancedController page(config.get(), prompter);
    page.Reset();
    const AdvancedFields& f = page.fields;
    EXPECT_EQ(f.controlWait, "300");
    EXPECT_EQ(f.maintWait, "86400");
    EXPECT_EQ(f.popWaitFactor, "300");
    EXPECT_EQ(f.sendWaitFactor, "300");
    EXPECT_EQ(f.maxHistory, "100");
    EXPECT_EQ(f.confirmationHours, "48");
    EXPECT_EQ(f.controlPopName, "");
    EXPECT_EQ(f.probePopName, "");
    EXPECT_EQ(f.totalSendThreads, "30");
    EXPECT_EQ(f.templatePath, c.path);
  }
  // The last case leaves a REG_DWORD behind under this name; it is removed so that it does not
  // outlive the test.
  DeleteValue("InstallDir");
  int32_t v = 0;
  ASSERT_EQ(config->get_ControlWait(&v), S_OK);
  EXPECT_EQ(v, 20000) << "Reset wrote before Apply";
}

TEST_F(SettingsTest, MessageHeadersDialog) {
  // A stored 2 is not VARIANT_TRUE: entry 0, written back as 0.
  registry::Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, P), ERROR_SUCCESS);
  // VARIANT_TRUE is -1 and VARIANT_FALSE is 0, so 2 is neither. It is written straight to the
  // registry and not through the component.
  DWORD two = 2;
  ASSERT_EQ(RegSetValueEx(key.get(), "MessagesFromList", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&two), sizeof two),
            ERROR_SUCCESS);
  // The component reads the hive when it is made: bind a new one, as the program would after
  // the value was stored, so the dialog sees the stored 2 and not what an earlier test left.
  context.config = nullptr;
  // The context and the fixture each have a pointer to the component. Both are cleared, so neither
  // goes on using the old one when the new one is bound.
  config = nullptr;
  BindComponent();
  // These puts have to follow the binding, since they go to the new component. Together with the
  // stored 2 they give the dialog one flag of each kind: odd, on and off.
  ASSERT_EQ(config->put_MessagesToList(VARIANT_TRUE), S_OK);
  ASSERT_EQ(config->put_ReplyToList(VARIANT_FALSE), S_OK);
  {
    // Cancel: the dialog is closed without Save.
    HeadersController dlg(config.get(), prompter);
    EXPECT_EQ(dlg.fromList, 0);
    EXPECT_EQ(dlg.toList, 1);
    EXPECT_EQ(dlg.replyToList, 0);
  }
  VARIANT_BOOL b = VARIANT_FALSE;
  // Only replyToList is changed before Save, so the other two flags must come through as they were
  // loaded.
  HeadersController dlg(config.get(), prompter);
  dlg.replyToList = 1;
  ASSERT_TRUE(dlg.Save());
  ASSERT_EQ(config->get_MessagesFromList(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  ASSERT_EQ(config->get_MessagesToList(&b), S_OK);
  // The dialog's entry 1 has to come back as VARIANT_TRUE, which is -1, so the entry number cannot
  // simply be stored as the flag.
  EXPECT_EQ(b, VARIANT_TRUE);
  ASSERT_EQ(config->get_ReplyToList(&b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
}

TEST_F(SettingsTest, DatabaseLoginIsStoredAndTheDatabaseReopened) {
  DatabaseSecurityController page(context);
  // The login that works is kept, because the last Apply needs it to open the database again.
  const std::string goodUser = page.userName;
  const std::string goodPassword = page.password;
  // Over 30 characters is refused before anything is written.
  page.userName = std::string(31, 'u');
  EXPECT_FALSE(page.Apply());
  EXPECT_EQ(page.FailedField(), kDbUserField);
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(108)});
  prompter.Clear();

  if (IsPostgres()) {
    // A wrong password: 133, the login stays stored, the database stays closed.
    page.userName = goodUser;
    // The semicolon and what follows belong to the password. It must be stored and read back as
    // one string, and opening the database with it must fail.
    page.password = "wrong;DATABASE=postgres";
    EXPECT_FALSE(page.Apply());
    EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(133)});
    EXPECT_FALSE(db.IsOpen());
    DatabaseSecurityController reread(context);
    EXPECT_EQ(reread.password, "wrong;DATABASE=postgres");
    prompter.Clear();
  }
  page.userName = goodUser;
  page.password = goodPassword;
  // Where the wrong password was tried, this Apply has to recover from a closed database;
  // otherwise it stores the login already in use. Either way the test ends with the database open.
  EXPECT_TRUE(page.Apply()) << ::testing::PrintToString(prompter.Errors());
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(prompter.Errors().empty());
  EXPECT_EQ(Setting(P, "DBUserLoginName"), goodUser);
}

// RunPack asks first, then runs the steps, passing each one's text to status, and closes with a
// single message: 148 when all went well, 149 after a failure.
TEST_F(SettingsTest, PackRunsEveryStepOrStopsAtTheFirstFailure) {
  std::vector<std::string> shown;
  auto status = [&shown](const std::string& s) { shown.push_back(s); };

  // No: nothing runs.
  prompter.answers = {false};
  EXPECT_FALSE(RunPack(prompter, PackSteps(db), status));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Ask), std::vector<std::string>{LoadString(135)});

  // The steps in their order over a database whose first table cannot be packed.
  CListRecord list(&db);
  list.m_Name = "keep";
  ASSERT_TRUE(list.Add());
  // The first step needs this table, so it fails. Its text, 136, is shown all the same, and no
  // text of a later step may follow.
  ASSERT_TRUE(db.ExecuteSQL("drop table users"));
  prompter.Clear();
  prompter.answers = {true};
  EXPECT_FALSE(RunPack(prompter, PackSteps(db), status));
  EXPECT_EQ(shown, std::vector<std::string>{LoadString(136)});
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform), std::vector<std::string>{LoadString(149)});
  EXPECT_EQ(Count("listname"), 1) << "a later step ran";
  // Back at 0, the busy state was undone on the failure path too; the maximum above 0 proves that
  // it had been set at all.
  EXPECT_EQ(prompter.busyDepth, 0);
  EXPECT_GT(prompter.maxBusyDepth, 0);

  // A whole database: every step runs, in order, the rows stay, and 148 ends it.
  (void)db.DropAllTables();
  // The tables are built anew because users was dropped above. The first "keep" list went with
  // them, so it is added again.
  ASSERT_TRUE(db.CreateAllTables());
  CListRecord again(&db);
  again.m_Name = "keep";
  ASSERT_TRUE(again.Add());
  shown.clear();
  prompter.Clear();
  prompter.answers = {true};
  std::vector<std::string> expected;
  // Twelve texts, 136 to 147, one for each step in order. A step added to PackSteps or moved
  // within it must keep to this run of ids, or the loop has to change with it.
  for (unsigned id = 136; id <= 147; ++id) expected.push_back(LoadString(id));
  EXPECT_TRUE(RunPack(prompter, PackSteps(db), status));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform), std::vector<std::string>{LoadString(148)});
  EXPECT_EQ(Value("select name from listname"), "keep");
}

}  // namespace
}  // namespace merrowtide::admin::test
