/*
 * Builds the Qt pages of the server settings and carries text between their edits and the
 * controllers, which validate and save. A page constructor creates the edits, fills them from its
 * controller and lets typing mark the page modified. On leaving or applying, the page first copies
 * the edits back into the controller, then has it validate or save, and a refused field gets the
 * focus. The General and Advanced pages share this path through one template driven by a table of
 * control ids and texts. The headers dialog saves by itself on OK, and the maintenance page runs
 * the pack steps.
 */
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

// Load and Store walk this table and use the edit of each id without a null check, so each id
// listed here needs an entry in fields_ before Start runs.
const FieldText<GeneralFields> kGeneralTexts[] = {
    {kControlDomainField, &GeneralFields::controlDomain},
    {kControlNameField, &GeneralFields::controlName},
    {kControlPasswordField, &GeneralFields::controlPassword},
    {kProbeNameField, &GeneralFields::probeName},
    {kProbePasswordField, &GeneralFields::probePassword},
    {kAdminEmailField, &GeneralFields::adminEmail},
    {kPop3ServerField, &GeneralFields::pop3Server},
    {kSmtpServerField, &GeneralFields::smtpServer},
    {kLocalDomainField, &GeneralFields::localDomain},
    {kMailDirectoryField, &GeneralFields::mailDirectory},
};

// The numeric settings travel as text too; turning them into numbers is left to the controller.
// The order of the rows does not matter, as each edit is found by its id.
const FieldText<AdvancedFields> kAdvancedTexts[] = {
    {kControlWaitField, &AdvancedFields::controlWait},
    {kMaintWaitField, &AdvancedFields::maintWait},
    {kPopWaitField, &AdvancedFields::popWaitFactor},
    {kSendWaitField, &AdvancedFields::sendWaitFactor},
    {kMaxHistoryField, &AdvancedFields::maxHistory},
    {kConfirmationHoursField, &AdvancedFields::confirmationHours},
    {kControlPopNameField, &AdvancedFields::controlPopName},
    {kProbePopNameField, &AdvancedFields::probePopName},
    {kTemplatePathField, &AdvancedFields::templatePath},
    {kTotalSendThreadsField, &AdvancedFields::totalSendThreads},
};

}  // namespace

// ---- General and Advanced ----

template <class PageController>
SettingsTextsPage<PageController>::SettingsTextsPage(const QString& caption, AdminContext& context,
                                                     std::span<const FieldText<Fields>> texts)
    : PropertyPage(caption), context_(context), controller_(context.config, context.prompter), texts_(texts) {}

// Null for an id the page did not create. The cast is unchecked, so fields_ may hold nothing but
// line edits.
template <class PageController>
QLineEdit* SettingsTextsPage<PageController>::Field(int id) const {
  auto it = fields_.find(id);
  return it == fields_.end() ? nullptr : static_cast<QLineEdit*>(it->second);
}

// setText does not emit textEdited, so filling the edits leaves the page's modified state alone;
// callers that change a value this way set it themselves.
template <class PageController>
void SettingsTextsPage<PageController>::Load() {
  for (const FieldText<Fields>& t : texts_) Field(t.id)->setText(Q(controller_.fields.*t.text));
}

// Overwrites the controller's texts with what the edits show. It has to run before the controller
// validates, saves or browses, or the controller would work on old text.
template <class PageController>
void SettingsTextsPage<PageController>::Store() {
  for (const FieldText<Fields>& t : texts_) controller_.fields.*t.text = S(Field(t.id)->text());
}

// Comes last in a page's constructor: it connects just the edits already in fields_, and one added
// later would neither be filled nor mark the page modified.
template <class PageController>
void SettingsTextsPage<PageController>::Start() {
  Load();
  for (auto& [id, w] : fields_)
    connect(static_cast<QLineEdit*>(w), &QLineEdit::textEdited, this, [this] { SetModified(true); });
}

template <class PageController>
void SettingsTextsPage<PageController>::AddBrowseButton(QGridLayout* grid, int row, int id,
                                                        bool (PageController::*browse)()) {
  auto* button = new QPushButton("...");
  button->setMaximumWidth(40);
  grid->addWidget(button, row, 2);
  connect(button, &QPushButton::clicked, this, [this, id, browse] {
    // The controller's texts may be older than the edits, so they are brought up to date before
    // browse reads or replaces one.
    Store();
    if (!(controller_.*browse)()) return;
    // Finds the text that belongs to id and refreshes that edit alone. For kMailDirectoryField
    // (1007) the matching row is mailDirectory.
    for (const FieldText<Fields>& t : texts_)
      if (t.id == id) Field(id)->setText(Q(controller_.fields.*t.text));
    // The path was set by code, which emits no textEdited, so the change is marked by hand.
    SetModified(true);
  });
}

// False keeps the user on the page, with the focus on the field the controller refused.
template <class PageController>
bool SettingsTextsPage<PageController>::OnKillActive() {
  Store();
  if (controller_.Validate()) return true;
  FocusField(fields_, controller_.FailedField());
  return false;
}

// Save validates by itself, so there is no separate Validate call here. On false the page stays
// modified and the typed texts stay in the edits.
template <class PageController>
bool SettingsTextsPage<PageController>::OnApply() {
  Store();
  if (!controller_.Save()) {
    FocusField(fields_, controller_.FailedField());
    return false;
  }
  // Reached after a successful save only: the settings are written, and Cancel could no longer
  // take them back.
  Sheet()->CancelToClose();
  SetModified(false);
  return true;
}

// The member bodies are in this file, so code that includes just the header relies on these
// instantiations. They stay below the last member definition, because a member defined further
// down would not be covered. A page over another controller needs its own line.
template class SettingsTextsPage<GeneralController>;
template class SettingsTextsPage<AdvancedController>;

// ---- General ----

GeneralPage::GeneralPage(AdminContext& context) : SettingsTextsPage("General", context, kGeneralTexts) {
  auto* layout = new QVBoxLayout(this);
  QGridLayout* g = nullptr;

  // Each Group call points g at the grid of the new box, which is why the row numbers start again
  // at 0 in each group.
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
  // Row 1 is the row of the mail directory edit; the two numbers have to change together for the
  // button to stay beside it.
  AddBrowseButton(g, 1, kMailDirectoryField, &GeneralController::BrowseMailDirectory);
  layout->addWidget(mail);
  layout->addStretch(1);
  Start();
}

// ---- Advanced ----

AdvancedPage::AdvancedPage(AdminContext& context) : SettingsTextsPage("Advanced", context, kAdvancedTexts) {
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
  AddBrowseButton(g, 8, kTemplatePathField, &AdvancedController::BrowseTemplatePath);
  layout->addWidget(list);

  // This edit sits in a box of its own but is loaded and stored through the same table as the
  // others.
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

  Start();
  // Reset changes the controller's texts only. Load then shows them, and the page is marked
  // modified by hand so that the defaults can be applied; nothing is written before that.
  connect(reset_, &QPushButton::clicked, this, [this] {
    controller_.Reset();
    Load();
    SetModified(true);
  });
  // The dialog has its own controller and saves on its own OK, so neither this page's Apply nor
  // its modified state is involved.
  connect(headers_, &QPushButton::clicked, this, [this] {
    MessageHeadersDlg dlg(context_, this);
    dlg.exec();
  });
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
  // The stored value is the combo index, so the order of the two entries matters: 0 is the text
  // from entry0, 1 is the address of the list. With toList at 1, the second combo opens on its
  // second entry.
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
  // accept is virtual, so this connection reaches the override below, which saves before closing.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Picking the second entry in the first combo sets fromList to 1. When Save fails the dialog stays
// open with the choices intact, so the user can retry or cancel.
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
  // This page has no fields_ map, so the pairs of id and edit are listed on the spot.
  FocusField({{kDbUserField, user_}, {kDbPasswordField, password_}}, controller_.FailedField());
  return false;
}

// Unlike the template pages, this one validates first, as Apply does not promise to. False means a
// refused field, not a failed Apply.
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
  // The label doubles as the progress line, so its text is kept and put back whether the pack ran,
  // failed or was declined. The steps run inside this click handler, where a plain setText would
  // not be painted until control returns to the event loop; repaint draws each step's text at
  // once.
  connect(pack_, &QPushButton::clicked, this, [this] {
    QString kept = text_->text();
    // The outcome was shown by RunPack.
    (void)RunPack(context_.prompter, PackSteps(context_.db),
                  [this](const std::string& s) { text_->setText(Q(s)); text_->repaint(); });
    text_->setText(kept);
  });
}

}  // namespace merrowtide::admin
