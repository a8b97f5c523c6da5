#include "admin/settings_widgets.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/strings.h"
#include "admin/widget_helpers.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

namespace {

QGroupBox* Group(const QString& title, QGridLayout** grid) {
  auto* box = new QGroupBox(title);
  *grid = new QGridLayout(box);
  (*grid)->setColumnStretch(1, 1);
  return box;
}

QLineEdit* Edit(const std::map<int, QWidget*>& fields, int id) {
  auto it = fields.find(id);
  return it == fields.end() ? nullptr : static_cast<QLineEdit*>(it->second);
}

}  // namespace

// ---- General ----

GeneralPage::GeneralPage(AdminContext& context)
    : PropertyPage("General"), context_(context), controller_(context.config, context.prompter) {
  auto* layout = new QVBoxLayout(this);
  QGridLayout* g = nullptr;

  QGroupBox* control = Group("&Control Accounts", &g);
  fields_[kControlDomainField] = AddEdit(g, 0, "Control domain:", kMaxGeneralText);
  fields_[kControlNameField] = AddEdit(g, 1, "Control name:", fieldcheck::kMaxSettingUserName);
  fields_[kControlPasswordField] = AddEdit(g, 2, "Control password:", fieldcheck::kMaxSettingPassword, true);
  fields_[kProbeNameField] = AddEdit(g, 3, "Probe name:", kMaxGeneralText);
  fields_[kProbePasswordField] = AddEdit(g, 4, "Probe password:", fieldcheck::kMaxSettingPassword, true);
  layout->addWidget(control);

  QGroupBox* admin = Group("&Administrator Account", &g);
  fields_[kAdminEmailField] = AddEdit(g, 0, "Administrator email:", kMaxGeneralText);
  layout->addWidget(admin);

  QGroupBox* servers = Group("&Server Locations", &g);
  fields_[kPop3ServerField] = AddEdit(g, 0, "POP3 server:", kMaxGeneralText);
  fields_[kSmtpServerField] = AddEdit(g, 1, "SMTP server:", kMaxGeneralText);
  layout->addWidget(servers);

  QGroupBox* mail = Group("&Mail Server", &g);
  fields_[kLocalDomainField] = AddEdit(g, 0, "Local domain name:", kMaxGeneralText);
  fields_[kMailDirectoryField] = AddEdit(g, 1, "Mail and log directory:", kMaxGeneralText);
  auto* browse = new QPushButton("...");
  browse->setMaximumWidth(40);
  g->addWidget(browse, 1, 2);
  layout->addWidget(mail);
  layout->addStretch(1);

  Load();
  for (auto& [id, w] : fields_)
    connect(static_cast<QLineEdit*>(w), &QLineEdit::textEdited, this, [this] { SetModified(true); });
  connect(browse, &QPushButton::clicked, this, [this] {
    Store();
    if (controller_.BrowseMailDirectory()) {
      Field(kMailDirectoryField)->setText(Q(controller_.fields.mailDirectory));
      SetModified(true);
    }
  });
}

QLineEdit* GeneralPage::Field(int id) const { return Edit(fields_, id); }

void GeneralPage::Load() {
  const GeneralFields& f = controller_.fields;
  Field(kControlDomainField)->setText(Q(f.controlDomain));
  Field(kControlNameField)->setText(Q(f.controlName));
  Field(kControlPasswordField)->setText(Q(f.controlPassword));
  Field(kProbeNameField)->setText(Q(f.probeName));
  Field(kProbePasswordField)->setText(Q(f.probePassword));
  Field(kAdminEmailField)->setText(Q(f.adminEmail));
  Field(kPop3ServerField)->setText(Q(f.pop3Server));
  Field(kSmtpServerField)->setText(Q(f.smtpServer));
  Field(kLocalDomainField)->setText(Q(f.localDomain));
  Field(kMailDirectoryField)->setText(Q(f.mailDirectory));
}

void GeneralPage::Store() {
  GeneralFields& f = controller_.fields;
  f.controlDomain = S(Field(kControlDomainField)->text());
  f.controlName = S(Field(kControlNameField)->text());
  f.controlPassword = S(Field(kControlPasswordField)->text());
  f.probeName = S(Field(kProbeNameField)->text());
  f.probePassword = S(Field(kProbePasswordField)->text());
  f.adminEmail = S(Field(kAdminEmailField)->text());
  f.pop3Server = S(Field(kPop3ServerField)->text());
  f.smtpServer = S(Field(kSmtpServerField)->text());
  f.localDomain = S(Field(kLocalDomainField)->text());
  f.mailDirectory = S(Field(kMailDirectoryField)->text());
}

bool GeneralPage::OnKillActive() {
  Store();
  if (controller_.Validate()) return true;
  FocusField(fields_, controller_.FailedField());
  return false;
}

bool GeneralPage::OnApply() {
  Store();
  if (!controller_.Save()) {
    FocusField(fields_, controller_.FailedField());
    return false;
  }
  Sheet()->CancelToClose();
  SetModified(false);
  return true;
}

// ---- Advanced ----

AdvancedPage::AdvancedPage(AdminContext& context)
    : PropertyPage("Advanced"), context_(context), controller_(context.config, context.prompter) {
  auto* layout = new QVBoxLayout(this);
  QGridLayout* g = nullptr;
  QGroupBox* list = Group("Merrowtide Service Settings", &g);
  fields_[kControlWaitField] = AddNumberEdit(g, 0, "&Control interval (seconds):");
  fields_[kMaintWaitField] = AddNumberEdit(g, 1, "&Maintenance interval (seconds):");
  fields_[kPopWaitField] = AddNumberEdit(g, 2, "&Poll interval factor (seconds):");
  fields_[kSendWaitField] = AddNumberEdit(g, 3, "&Send interval factor (seconds):");
  fields_[kMaxHistoryField] = AddNumberEdit(g, 4, "&History maximum (messages):");
  fields_[kConfirmationHoursField] = AddNumberEdit(g, 5, "C&onfirmation hours:");
  fields_[kControlPopNameField] = AddEdit(g, 6, "Control POP3 &name:", fieldcheck::kMaxSettingText);
  fields_[kProbePopNameField] = AddEdit(g, 7, "P&robe POP3 name:", fieldcheck::kMaxSettingText);
  fields_[kTemplatePathField] = AddEdit(g, 8, "T&emplate path:", fieldcheck::kMaxSettingText);
  auto* browse = new QPushButton("...");
  browse->setMaximumWidth(40);
  g->addWidget(browse, 8, 2);
  layout->addWidget(list);

  QGroupBox* smtp = Group("SMTP Service Settings", &g);
  fields_[kTotalSendThreadsField] = AddNumberEdit(g, 0, "&Total send threads:");
  layout->addWidget(smtp);

  auto* buttons = new QHBoxLayout;
  reset_ = new QPushButton("&Reset");
  headers_ = new QPushButton("&Headers");
  buttons->addStretch(1);
  buttons->addWidget(reset_);
  buttons->addWidget(headers_);
  layout->addLayout(buttons);
  layout->addStretch(1);

  Load();
  for (auto& [id, w] : fields_)
    connect(static_cast<QLineEdit*>(w), &QLineEdit::textEdited, this, [this] { SetModified(true); });
  connect(browse, &QPushButton::clicked, this, [this] {
    Store();
    if (controller_.BrowseTemplatePath()) {
      Field(kTemplatePathField)->setText(Q(controller_.fields.templatePath));
      SetModified(true);
    }
  });
  connect(reset_, &QPushButton::clicked, this, [this] {
    controller_.Reset();
    Load();
    SetModified(true);
  });
  connect(headers_, &QPushButton::clicked, this, [this] {
    MessageHeadersDlg dlg(context_, this);
    dlg.exec();
  });
}

QLineEdit* AdvancedPage::Field(int id) const { return Edit(fields_, id); }

void AdvancedPage::Load() {
  const AdvancedFields& f = controller_.fields;
  Field(kControlWaitField)->setText(Q(f.controlWait));
  Field(kMaintWaitField)->setText(Q(f.maintWait));
  Field(kPopWaitField)->setText(Q(f.popWaitFactor));
  Field(kSendWaitField)->setText(Q(f.sendWaitFactor));
  Field(kMaxHistoryField)->setText(Q(f.maxHistory));
  Field(kConfirmationHoursField)->setText(Q(f.confirmationHours));
  Field(kControlPopNameField)->setText(Q(f.controlPopName));
  Field(kProbePopNameField)->setText(Q(f.probePopName));
  Field(kTemplatePathField)->setText(Q(f.templatePath));
  Field(kTotalSendThreadsField)->setText(Q(f.totalSendThreads));
}

void AdvancedPage::Store() {
  AdvancedFields& f = controller_.fields;
  f.controlWait = S(Field(kControlWaitField)->text());
  f.maintWait = S(Field(kMaintWaitField)->text());
  f.popWaitFactor = S(Field(kPopWaitField)->text());
  f.sendWaitFactor = S(Field(kSendWaitField)->text());
  f.maxHistory = S(Field(kMaxHistoryField)->text());
  f.confirmationHours = S(Field(kConfirmationHoursField)->text());
  f.controlPopName = S(Field(kControlPopNameField)->text());
  f.probePopName = S(Field(kProbePopNameField)->text());
  f.templatePath = S(Field(kTemplatePathField)->text());
  f.totalSendThreads = S(Field(kTotalSendThreadsField)->text());
}

bool AdvancedPage::OnKillActive() {
  Store();
  if (controller_.Validate()) return true;
  FocusField(fields_, controller_.FailedField());
  return false;
}

bool AdvancedPage::OnApply() {
  Store();
  if (!controller_.Save()) {
    FocusField(fields_, controller_.FailedField());
    return false;
  }
  Sheet()->CancelToClose();
  SetModified(false);
  return true;
}

// ---- Message Headers ----

MessageHeadersDlg::MessageHeadersDlg(AdminContext& context, QWidget* parent)
    : QDialog(parent), controller_(context.config, context.prompter) {
  setWindowTitle("Message Headers");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  const char* labels[3] = {"Messages are from:", "Messages are to:", "Replies are to:"};
  const char* entry0[3] = {"The email address of the user who sent the original message",
                           "The email address of the recipient",
                           "The email address of the user who sent the original message"};
  const int values[3] = {controller_.fromList, controller_.toList, controller_.replyToList};
  for (int i = 0; i < 3; ++i) {
    combos_[i] = new QComboBox;
    combos_[i]->addItem(entry0[i]);
    combos_[i]->addItem("The email address of the list");
    combos_[i]->setCurrentIndex(values[i]);
    grid->addWidget(new QLabel(labels[i]), i, 0);
    grid->addWidget(combos_[i], i, 1);
  }
  layout->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void MessageHeadersDlg::accept() {
  controller_.fromList = combos_[0]->currentIndex();
  controller_.toList = combos_[1]->currentIndex();
  controller_.replyToList = combos_[2]->currentIndex();
  if (!controller_.Save()) return;
  QDialog::accept();
}

// ---- Database security ----

DatabaseSecurityPage::DatabaseSecurityPage(AdminContext& context)
    : PropertyPage("Database"), context_(context), controller_(context) {
  auto* layout = new QVBoxLayout(this);
  QGridLayout* g = nullptr;
  QGroupBox* box = Group("Security", &g);
  auto* text = new QLabel(
      "Enter the user name and password for the account on your SQL Server that will be used to "
      "configure the Merrowtide tables. This account must have privileges to add, edit and delete "
      "records in all Merrowtide tables.");
  text->setWordWrap(true);
  g->addWidget(text, 0, 0, 1, 2);
  user_ = AddEdit(g, 1, "&User name:", kMaxDbLogin);
  password_ = AddEdit(g, 2, "&Password:", kMaxDbLogin, true);
  layout->addWidget(box);
  layout->addStretch(1);
  user_->setText(Q(controller_.userName));
  password_->setText(Q(controller_.password));
  connect(user_, &QLineEdit::textEdited, this, [this] { SetModified(true); });
  connect(password_, &QLineEdit::textEdited, this, [this] { SetModified(true); });
}

void DatabaseSecurityPage::Store() {
  controller_.userName = S(user_->text());
  controller_.password = S(password_->text());
}

bool DatabaseSecurityPage::OnKillActive() {
  Store();
  if (controller_.Validate()) return true;
  FocusField({{kDbUserField, user_}, {kDbPasswordField, password_}}, controller_.FailedField());
  return false;
}

bool DatabaseSecurityPage::OnApply() {
  Store();
  if (!controller_.Validate()) {
    FocusField({{kDbUserField, user_}, {kDbPasswordField, password_}}, controller_.FailedField());
    return false;
  }
  // The apply completes either way: the messages said what failed.
  (void)controller_.Apply();
  SetModified(false);
  Sheet()->CancelToClose();
  return true;
}

// ---- Maintenance ----

MaintenancePage::MaintenancePage(AdminContext& context) : PropertyPage("Database"), context_(context) {
  auto* layout = new QVBoxLayout(this);
  auto* box = new QGroupBox("Maintenance");
  auto* inner = new QVBoxLayout(box);
  text_ = new QLabel(
      "The pack option will permanently remove deleted records from all Merrowtide databases. You "
      "must stop the Merrowtide service before running this option.");
  text_->setWordWrap(true);
  pack_ = new QPushButton("&Pack");
  inner->addWidget(text_);
  inner->addWidget(pack_, 0, Qt::AlignLeft);
  layout->addWidget(box);
  layout->addStretch(1);
  connect(pack_, &QPushButton::clicked, this, [this] {
    QString kept = text_->text();
    // The outcome was shown by RunPack.
    (void)RunPack(context_.prompter, PackSteps(context_.db),
                  [this](const std::string& s) { text_->setText(Q(s)); text_->repaint(); });
    text_->setText(kept);
  });
}

}  // namespace merrowtide::admin
