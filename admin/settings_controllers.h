// The logic of the server settings pages, without widgets: General, Advanced, Message Headers,
// Database security and database maintenance. Each controller holds its fields as the texts the
// person typed, validates them with the shared exchange (the failing control id is kept for the
// page to focus) and saves through the configuration component or the data store.
//
// Failures: a field that fails validation shows its message and Save answers false; a failed
// component call is caught here and shown (110 on the General page, 134 on the security page,
// the component's own text elsewhere) and Save answers false. Nothing throws out of a controller.
//
// Limits: each field takes at most what its setting keeps: the control and probe passwords 32
// characters (the stored block), the control name 79 (the setting's buffer), the POP3 names and
// the template path 255.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "admin/prompter.h"
#include "interfaces/list_server_config.h"

namespace merrowtide::admin {

// Control ids of the General page.
enum GeneralField : int {
  kControlDomainField = 1000,
  kControlNameField = 1001,
  kControlPasswordField = 1002,
  kAdminEmailField = 1003,
  kPop3ServerField = 1004,
  kSmtpServerField = 1005,
  kLocalDomainField = 1006,
  kMailDirectoryField = 1007,
  kProbeNameField = 1086,
  kProbePasswordField = 1087,
};

inline constexpr size_t kMaxGeneralText = 254;
inline constexpr size_t kMaxDbLogin = 30;

struct GeneralFields {
  std::string controlDomain, controlName, controlPassword, probeName, probePassword, adminEmail,
      pop3Server, smtpServer, localDomain, mailDirectory;
};

class GeneralController {
 public:
  // Reads the ten settings.
  GeneralController(IListServerConfig* config, Prompter& prompter);

  GeneralFields fields;

  // Exchange and validate; false after showing the message (FailedField says where).
  [[nodiscard]] bool Validate();
  // Validate, then put the settings in their order; 110 and false at the first failed put.
  [[nodiscard]] bool Save();
  // "...": a chosen folder replaces the mail directory; true when one was chosen.
  bool BrowseMailDirectory();
  std::optional<int> FailedField() const { return failed_; }

 private:
  IListServerConfig* config_;
  Prompter& prompter_;
  std::optional<int> failed_;
};

enum AdvancedField : int {
  kControlWaitField = 1034,
  kMaintWaitField = 1035,
  kPopWaitField = 1036,
  kTotalSendThreadsField = 1037,
  kSendWaitField = 1040,
  kMaxHistoryField = 1041,
  kConfirmationHoursField = 1042,
  kTemplatePathField = 1043,
  kControlPopNameField = 1083,
  kProbePopNameField = 1084,
};

struct AdvancedFields {
  // Numbers as typed: intervals in seconds.
  std::string controlWait, maintWait, popWaitFactor, sendWaitFactor, maxHistory,
      confirmationHours, totalSendThreads;
  std::string controlPopName, probePopName, templatePath;
};

class AdvancedController {
 public:
  AdvancedController(IListServerConfig* config, Prompter& prompter);

  AdvancedFields fields;

  [[nodiscard]] bool Validate();
  // Validate, then put the ten settings in their order (intervals times 1000).
  [[nodiscard]] bool Save();
  // "&Reset": the defaults, written only by a later Save.
  void Reset();
  bool BrowseTemplatePath();
  std::optional<int> FailedField() const { return failed_; }

  // The template folder Reset proposes: the installation folder's "Templates".
  static std::string DefaultTemplatePath();

 private:
  IListServerConfig* config_;
  Prompter& prompter_;
  std::optional<int> failed_;
};

// Message Headers: entry 1 ("The email address of the list") or entry 0 for each of
// MessagesFromList, MessagesToList, ReplyToList.
class HeadersController {
 public:
  HeadersController(IListServerConfig* config, Prompter& prompter);
  int fromList = 0;
  int toList = 0;
  int replyToList = 0;
  // OK: puts the three at once; false (with the component's text shown) when a put failed.
  [[nodiscard]] bool Save();

 private:
  IListServerConfig* config_;
  Prompter& prompter_;
};

enum SecurityField : int { kDbUserField = 1030, kDbPasswordField = 1029 };

class DatabaseSecurityController {
 public:
  explicit DatabaseSecurityController(AdminContext& context);
  std::string userName;
  std::string password;

  [[nodiscard]] bool Validate();
  // Puts DBPassword then DBUserName (134 when that fails), then reopens the program's database
  // with the stored login (133 when it does not open). True when both worked.
  [[nodiscard]] bool Apply();
  std::optional<int> FailedField() const { return failed_; }

 private:
  AdminContext& context_;
  std::optional<int> failed_;
};

// The pack of the database maintenance page: each step's text, and the step.
struct PackStep {
  unsigned textId;
  std::function<bool()> run;
};
std::vector<PackStep> PackSteps(CMerrowtideDatabaseManager& db);

// Asks 135; on Yes runs the steps in order while each succeeds, showing each text through
// status, and ends with 148 or 149. False when not asked to run or a step failed.
bool RunPack(Prompter& prompter, const std::vector<PackStep>& steps,
             const std::function<void(const std::string&)>& status);

// The pages of the main sheet, in order, for a database state; the Service page shows where a
// service manager answers (always here: systemd or the direct backend).
enum class SheetPage { General, MailingLists, DataPages, Advanced, DatabaseSecurity, Maintenance, Service };
std::vector<SheetPage> ComposeMainSheet(bool databaseOpen, int databaseType, bool services);

}  // namespace merrowtide::admin
