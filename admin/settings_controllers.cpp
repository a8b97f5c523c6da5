/*
 * Moves settings between the configuration component and the editable fields of the administration
 * pages, and holds the logic for database maintenance and page selection. Each settings controller
 * reads its values when constructed; later edits touch only the fields until Save or Apply passes
 * them to the component's setters. General, Advanced and database security values are validated
 * first, while the header choices are written without a check. RunPack works through a list such
 * as PackSteps builds, and ComposeMainSheet picks the pages from the state and type of the
 * database.
 */
#include "admin/settings_controllers.h"

#include "admin/component.h"
#include "admin/field_exchange.h"
#include "admin/strings.h"
#include "datastore/field_check.h"
#include "datastore/settings.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::admin {

namespace {

using Config = IListServerConfig;

// c must not be null: it is dereferenced here without a test, and the constructors pass it
// straight on.
std::string GetText(Config* c, HRESULT (Config::*getter)(std::string*)) {
  std::string v;
  // The settings getters do not fail; should one, the field starts empty.
  (void)(c->*getter)(&v);
  return v;
}

int32_t GetNumber(Config* c, HRESULT (Config::*getter)(int32_t*)) {
  int32_t v = 0;
  (void)(c->*getter)(&v);
  return v;
}

// Seconds as shown from milliseconds as stored: the division truncates.
std::string Seconds(int32_t ms) { return std::to_string(static_cast<uint32_t>(ms) / 1000); }
// Reads the stored bits as unsigned: -1 becomes 4294967295, above the limit Validate sets for
// history and hours.
std::string Unsigned(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }

// MaxHistoryCount and ConfirmationHours travel as signed longs: larger values would turn negative.
constexpr uint32_t kMaxSignedSetting = 2147483647u;
// The intervals travel in milliseconds as signed longs too: 864000 s * 1000 fits.
constexpr uint32_t kMaxIntervalSeconds = 864000;

// Exchange receives this function in Validate. An id without a case gets an empty label, so a
// newly checked field needs an entry here.
std::string GeneralFieldLabel(int field) {
  switch (field) {
    case kControlDomainField: return "Control domain";
    case kControlNameField: return "Control name";
    case kControlPasswordField: return "Control password";
    case kProbeNameField: return "Probe name";
    case kProbePasswordField: return "Probe password";
    case kAdminEmailField: return "Administrator email";
    case kPop3ServerField: return "POP3 server";
    case kSmtpServerField: return "SMTP server";
    case kLocalDomainField: return "Local domain name";
    case kMailDirectoryField: return "Mail and log directory";
    default: return "";
  }
}

std::string AdvancedFieldLabel(int field) {
  switch (field) {
    case kControlWaitField: return "Control interval (seconds)";
    case kMaintWaitField: return "Maintenance interval (seconds)";
    case kPopWaitField: return "Poll interval factor (seconds)";
    case kSendWaitField: return "Send interval factor (seconds)";
    case kMaxHistoryField: return "History maximum (messages)";
    case kConfirmationHoursField: return "Confirmation hours";
    case kControlPopNameField: return "Control POP3 name";
    case kProbePopNameField: return "Probe POP3 name";
    case kTemplatePathField: return "Template path";
    case kTotalSendThreadsField: return "Total send threads";
    default: return "";
  }
}

}  // namespace

// ---- General ----

GeneralController::GeneralController(IListServerConfig* config, Prompter& prompter)
    : config_(config), prompter_(prompter) {
  // This is a single snapshot: a setting changed elsewhere later is not seen, and Save writes all
  // ten fields back, not only the edited ones.
  fields.adminEmail = GetText(config, &Config::get_AdminEmail);
  fields.controlDomain = GetText(config, &Config::get_ControlDomain);
  fields.controlName = GetText(config, &Config::get_ControlName);
  fields.localDomain = GetText(config, &Config::get_LocalDomain);
  fields.mailDirectory = GetText(config, &Config::get_MailDirectory);
  fields.pop3Server = GetText(config, &Config::get_POP3Server);
  fields.smtpServer = GetText(config, &Config::get_SMTPServer);
  fields.controlPassword = GetText(config, &Config::get_ControlPassword);
  fields.probeName = GetText(config, &Config::get_ProbeEmailAddress);
  fields.probePassword = GetText(config, &Config::get_ProbePassword);
}

// Each field gets a test of its form and one of its length. The lower bound is 1 throughout, so an
// empty field is refused, unlike the optional texts of the Advanced page.
bool GeneralController::Validate() {
  Exchange x(prompter_, GeneralFieldLabel);
  const GeneralFields& f = fields;
  x.NoSpecialChars(kControlDomainField, f.controlDomain);
  x.TextLength(kControlDomainField, f.controlDomain, 1, kMaxGeneralText);
  x.NoSpecialChars(kControlNameField, f.controlName);
  x.TextLength(kControlNameField, f.controlName, 1, fieldcheck::kMaxSettingUserName);
  x.NoSpaces(kControlPasswordField, f.controlPassword);
  x.TextLength(kControlPasswordField, f.controlPassword, 1, fieldcheck::kMaxSettingPassword);
  x.NoSpecialChars(kProbeNameField, f.probeName);
  x.TextLength(kProbeNameField, f.probeName, 1, kMaxGeneralText);
  x.NoSpaces(kProbePasswordField, f.probePassword);
  x.TextLength(kProbePasswordField, f.probePassword, 1, fieldcheck::kMaxSettingPassword);
  x.EmailAddress(kAdminEmailField, f.adminEmail);
  x.TextLength(kAdminEmailField, f.adminEmail, 1, kMaxGeneralText);
  x.NoSpaces(kPop3ServerField, f.pop3Server);
  x.TextLength(kPop3ServerField, f.pop3Server, 1, kMaxGeneralText);
  x.LineText(kSmtpServerField, f.smtpServer);
  x.TextLength(kSmtpServerField, f.smtpServer, 1, kMaxGeneralText);
  x.NoSpecialChars(kLocalDomainField, f.localDomain);
  x.TextLength(kLocalDomainField, f.localDomain, 1, kMaxGeneralText);
  x.LineText(kMailDirectoryField, f.mailDirectory);
  x.TextLength(kMailDirectoryField, f.mailDirectory, 1, kMaxGeneralText);
  failed_ = x.FailedField();
  return !x.Failed();
}

bool GeneralController::Save() {
  if (!Validate()) return false;
  const GeneralFields& f = fields;
  // The setters run one by one, and a failing result throws out of the sequence. Nothing here
  // undoes the earlier ones: if put_LocalDomain fails, the email and the control values have
  // already been passed on, while the mail directory and what follows have not.
  try {
    Check<Config>(config_->put_AdminEmail(f.adminEmail));
    Check<Config>(config_->put_ControlDomain(f.controlDomain));
    Check<Config>(config_->put_ControlName(f.controlName));
    Check<Config>(config_->put_ControlPassword(f.controlPassword));
    Check<Config>(config_->put_LocalDomain(f.localDomain));
    Check<Config>(config_->put_MailDirectory(f.mailDirectory));
    Check<Config>(config_->put_POP3Server(f.pop3Server));
    Check<Config>(config_->put_SMTPServer(f.smtpServer));
    Check<Config>(config_->put_ProbeEmailAddress(f.probeName));
    Check<Config>(config_->put_ProbePassword(f.probePassword));
  } catch (const ComError&) {
    prompter_.Error(LoadString(110));
    return false;
  }
  return true;
}

bool GeneralController::BrowseMailDirectory() {
  // Only the picker's starting folder is cut to 259 bytes; the field itself keeps its full length
  // if the person cancels.
  std::string start = fields.mailDirectory.substr(0, 259);
  std::optional<std::string> chosen = prompter_.BrowseForFolder("Select Mail Directory", start);
  if (!chosen) return false;
  fields.mailDirectory = *chosen;
  return true;
}

// ---- Advanced ----

AdvancedController::AdvancedController(IListServerConfig* config, Prompter& prompter)
    : config_(config), prompter_(prompter) {
  // A stored 1500 ms appears as "1", and Save then writes 1000 ms, since the fraction is gone from
  // the field.
  fields.controlWait = Seconds(GetNumber(config, &Config::get_ControlWait));
  fields.maintWait = Seconds(GetNumber(config, &Config::get_MaintWait));
  fields.popWaitFactor = Seconds(GetNumber(config, &Config::get_PopWaitFactor));
  fields.totalSendThreads = Unsigned(GetNumber(config, &Config::get_TotalSendThreads));
  fields.sendWaitFactor = Seconds(GetNumber(config, &Config::get_SendWaitFactor));
  fields.confirmationHours = Unsigned(GetNumber(config, &Config::get_ConfirmationHours));
  fields.maxHistory = Unsigned(GetNumber(config, &Config::get_MaxHistoryCount));
  fields.controlPopName = GetText(config, &Config::get_ControlPopName);
  fields.probePopName = GetText(config, &Config::get_ProbePopName);
  fields.templatePath = GetText(config, &Config::get_MessageTemplatePath);
}

// The two intervals must be at least 10 seconds and the two factors at least 1, while history and
// hours accept 0. The three text fields have a lower bound of 0, so they may be left empty.
bool AdvancedController::Validate() {
  Exchange x(prompter_, AdvancedFieldLabel);
  uint32_t n = 0;
  x.Number(kControlWaitField, fields.controlWait, 10, kMaxIntervalSeconds, &n);
  x.Number(kMaintWaitField, fields.maintWait, 10, kMaxIntervalSeconds, &n);
  x.Number(kPopWaitField, fields.popWaitFactor, 1, kMaxIntervalSeconds, &n);
  x.Number(kSendWaitField, fields.sendWaitFactor, 1, kMaxIntervalSeconds, &n);
  x.Number(kMaxHistoryField, fields.maxHistory, 0, kMaxSignedSetting, &n);
  x.Number(kConfirmationHoursField, fields.confirmationHours, 0, kMaxSignedSetting, &n);
  x.LineText(kControlPopNameField, fields.controlPopName);
  x.TextLength(kControlPopNameField, fields.controlPopName, 0, fieldcheck::kMaxSettingText);
  x.LineText(kProbePopNameField, fields.probePopName);
  x.TextLength(kProbePopNameField, fields.probePopName, 0, fieldcheck::kMaxSettingText);
  x.LineText(kTemplatePathField, fields.templatePath);
  x.TextLength(kTemplatePathField, fields.templatePath, 0, fieldcheck::kMaxSettingText);
  x.Number(kTotalSendThreadsField, fields.totalSendThreads, 1, kMaxSendThreads, &n);
  failed_ = x.FailedField();
  return !x.Failed();
}

bool AdvancedController::Save() {
  if (!Validate()) return false;
  // std::stoul throws its own exceptions, which the handler for ComError does not catch, so these
  // conversions rely on Validate having accepted the numbers first.
  auto num = [](const std::string& s) { return static_cast<int32_t>(std::stoul(s)); };
  // The product reaches at most 864000000 for the largest interval Validate allows; "300" becomes
  // 300000.
  auto ms = [](const std::string& s) { return static_cast<int32_t>(std::stoul(s) * 1000); };
  try {
    Check<Config>(config_->put_ControlWait(ms(fields.controlWait)));
    Check<Config>(config_->put_MaintWait(ms(fields.maintWait)));
    Check<Config>(config_->put_PopWaitFactor(ms(fields.popWaitFactor)));
    Check<Config>(config_->put_TotalSendThreads(num(fields.totalSendThreads)));
    Check<Config>(config_->put_SendWaitFactor(ms(fields.sendWaitFactor)));
    Check<Config>(config_->put_MaxHistoryCount(num(fields.maxHistory)));
    Check<Config>(config_->put_ConfirmationHours(num(fields.confirmationHours)));
    Check<Config>(config_->put_ControlPopName(fields.controlPopName));
    Check<Config>(config_->put_ProbePopName(fields.probePopName));
    Check<Config>(config_->put_MessageTemplatePath(fields.templatePath));
  } catch (const ComError& e) {
    // The component refuses a setting only when the settings store cannot be written.
    prompter_.Error(e.what());
    return false;
  }
  return true;
}

// InstallDir must be a REG_SZ of 1 to 259 bytes. At 260 bytes its terminator no longer fits the
// limit, and the fallback folder is returned.
std::string AdvancedController::DefaultTemplatePath() {
  std::string dir;
  DWORD type = REG_NONE;
  LONG rc = registry::ReadString(HKEY_LOCAL_MACHINE, MERROWTIDE_PRODUCT_KEY, "InstallDir", &dir, &type);
  // The value was read through a 260-byte buffer: a longer one, or another type, counts as none.
  // Without one, the folder the servers use when no path is set: the instance's templates.
  if (rc != ERROR_SUCCESS || type != REG_SZ || dir.size() + 1 > 260 || dir.empty())
    return RootedPath("/etc/merrowtide/templates");
  // The test above has ruled out an empty dir, so back() is valid. Both /opt/server and
  // /opt/server/ give /opt/server/Templates.
  if (dir.back() != '/') dir += '/';
  return dir + "Templates";
}

// Changes only the fields; the stored settings stay until Save. The waits are in seconds as shown,
// so 86400 is a day and is stored as 86400000 ms.
void AdvancedController::Reset() {
  fields.controlWait = "300";
  fields.maintWait = "86400";
  fields.popWaitFactor = "300";
  fields.sendWaitFactor = "300";
  fields.maxHistory = "100";
  fields.confirmationHours = "48";
  fields.controlPopName.clear();
  fields.probePopName.clear();
  fields.totalSendThreads = "30";
  fields.templatePath = DefaultTemplatePath();
}

bool AdvancedController::BrowseTemplatePath() {
  std::optional<std::string> chosen =
      prompter_.BrowseForFolder("Select Template Directory", fields.templatePath.substr(0, 259));
  if (!chosen) return false;
  fields.templatePath = *chosen;
  return true;
}

// ---- Message Headers ----

HeadersController::HeadersController(IListServerConfig* config, Prompter& prompter)
    : config_(config), prompter_(prompter) {
  // v starts as VARIANT_FALSE, so a getter that writes nothing gives entry 0; only VARIANT_TRUE
  // gives 1.
  auto entry = [config](HRESULT (Config::*getter)(VARIANT_BOOL*)) {
    VARIANT_BOOL v = VARIANT_FALSE;
    (void)(config->*getter)(&v);
    return v == VARIANT_TRUE ? 1 : 0;
  };
  fromList = entry(&Config::get_MessagesFromList);
  toList = entry(&Config::get_MessagesToList);
  replyToList = entry(&Config::get_ReplyToList);
}

bool HeadersController::Save() {
  auto b = [](int entry) { return entry == 1 ? VARIANT_TRUE : VARIANT_FALSE; };
  try {
    Check<Config>(config_->put_MessagesFromList(b(fromList)));
    Check<Config>(config_->put_MessagesToList(b(toList)));
    Check<Config>(config_->put_ReplyToList(b(replyToList)));
  } catch (const ComError& e) {
    prompter_.Error(e.what());
    return false;
  }
  return true;
}

// ---- Database security ----

DatabaseSecurityController::DatabaseSecurityController(AdminContext& context) : context_(context) {
  userName = GetText(context.config, &Config::get_DBUserName);
  password = GetText(context.config, &Config::get_DBPassword);
}

bool DatabaseSecurityController::Validate() {
  Exchange x(context_.prompter);
  x.LineText(kDbUserField, userName);
  x.TextLength(kDbUserField, userName, 0, kMaxDbLogin);
  x.LineText(kDbPasswordField, password);
  x.TextLength(kDbPasswordField, password, 0, kMaxDbLogin);
  failed_ = x.FailedField();
  return !x.Failed();
}

bool DatabaseSecurityController::Apply() {
  if (!Validate()) return false;
  // ok gathers the result of two separate steps, so a failed write does not skip the reopening,
  // and a successful reopening does not hide a failed write.
  bool ok = true;
  try {
    Check<Config>(context_.config->put_DBPassword(password));
    Check<Config>(context_.config->put_DBUserName(userName));
  } catch (const ComError&) {
    context_.prompter.Error(LoadString(134));
    ok = false;
  }
  // Close comes before Open so that a connection made with the earlier login is not kept.
  context_.db.Close();
  if (!context_.db.Open()) {
    context_.prompter.Error(LoadString(133));
    ok = false;
  }
  return ok;
}

// ---- Maintenance ----

std::vector<PackStep> PackSteps(CMerrowtideDatabaseManager& db) {
  // The inner lambda holds db by reference and table as a pointer to a string literal. The steps
  // thus stay usable after PackSteps returns, as long as db itself lives.
  auto pack = [&db](const char* table) { return [&db, table] { return db.PackTable(table); }; };
  // The order counts, as RunPack runs the list from the front: all six tables are packed before
  // the first index is rebuilt. Each number is the id of the text shown while its step runs.
  return {
      {136, pack("users")},
      {137, pack("messages")},
      {138, pack("listname")},
      {139, pack("subscrib")},
      {140, pack("userprop")},
      {141, pack("areas")},
      {142, [&db] { return db.ReIndexUsersTable(); }},
      {143, [&db] { return db.ReIndexAreasTable(); }},
      {144, [&db] { return db.ReIndexListNamesTable(); }},
      {145, [&db] { return db.ReIndexUserPropertiesTable(); }},
      {146, [&db] { return db.ReIndexSubscribersTable(); }},
      {147, [&db] { return db.ReIndexMessagesTable(); }},
  };
}

bool RunPack(Prompter& prompter, const std::vector<PackStep>& steps,
             const std::function<void(const std::string&)>& status) {
  // A refusal returns false like a failed step, but without the closing message.
  if (!prompter.Ask(LoadString(135))) return false;
  bool ok = true;
  {
    // The inner block ends the busy scope before the closing message is shown.
    BusyScope busy(prompter);
    for (const PackStep& step : steps) {
      status(LoadString(step.textId));
      // The first failure ends the run: if packing listname (138) fails, steps 139 to 147 are
      // skipped and text 149 is shown. Steps already done are not undone here.
      if (!step.run()) {
        ok = false;
        break;
      }
    }
  }
  prompter.Inform(LoadString(ok ? 148 : 149));
  return ok;
}

// An open FoxPro database with services gives General, MailingLists, DataPages, Advanced,
// Maintenance, Service. A closed SQL Server one without services leaves General, Advanced,
// DatabaseSecurity.
std::vector<SheetPage> ComposeMainSheet(bool databaseOpen, int databaseType, bool services) {
  std::vector<SheetPage> pages = {SheetPage::General};
  if (databaseOpen) {
    pages.push_back(SheetPage::MailingLists);
    pages.push_back(SheetPage::DataPages);
  }
  pages.push_back(SheetPage::Advanced);
  switch (databaseType) {
    // This page does not depend on databaseOpen: a login that keeps the database from opening must
    // still be correctable.
    case CDatabaseManager::dbUnknown:
    case CDatabaseManager::dbSQLServer:
    case CDatabaseManager::dbPostgreSQL:  // a server with a login, as SQL Server
      pages.push_back(SheetPage::DatabaseSecurity);
      break;
    case CDatabaseManager::dbFoxPro:
      // Packing works on the open database, so a closed one gets no Maintenance page.
      if (databaseOpen) pages.push_back(SheetPage::Maintenance);
      break;
    default:  // Access, Visual FoxPro and SQLite: a file, no login
      break;
  }
  if (services) pages.push_back(SheetPage::Service);
  return pages;
}

}  // namespace merrowtide::admin
