/*
 * Puts the Users page, its properties sheet and the alias dialog on screen with Qt and leaves the
 * rules to the controller's functions. The controller's sheet hook opens a modal sheet whose two
 * pages share one set of values and write to it in memory; when the sheet is accepted, the
 * controller stores them. A refused check keeps the page or dialog open and puts the focus back in
 * the field.
 */
#include "admin/users_widgets.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/subscribers_rows_view.h"
#include "admin/widget_helpers.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

// ---- Edit Alias ----

CEditAliasDlg::CEditAliasDlg(const QString& caption, std::string* alias, const std::vector<std::string>& pageAliases,
                             AdminContext& context, QWidget* parent)
    : QDialog(parent), alias_(alias), start_(*alias), pageAliases_(pageAliases), context_(context) {
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->setColumnStretch(1, 1);
  edit_ = AddEdit(grid, 0, "&Alias:", fieldcheck::kMaxDatabaseText);
  edit_->setText(Q(*alias));
  edit_->setMinimumWidth(260);
  layout->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // accept is virtual, so this connection reaches the override below and its checks run before the
  // dialog closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// The caller's string is written only once the check has passed, so after Cancel it still holds
// the old text.
void CEditAliasDlg::accept() {
  Exchange exchange(context_.prompter);
  std::optional<std::string> alias =
      CheckAliasDialog(context_.db, exchange, S(edit_->text()), start_, pageAliases_);
  // Returning without the base accept keeps the dialog open, with the text selected for retyping.
  if (!alias) {
    edit_->setFocus(Qt::OtherFocusReason);
    edit_->selectAll();
    return;
  }
  *alias_ = *alias;
  QDialog::accept();
}

// ---- User General ----

CUserGeneralPage::CUserGeneralPage(UserValues& values, AdminContext& context)
    : PropertyPage("General"), values_(values), context_(context), kept_(values.address) {
  auto* layout = new QVBoxLayout(this);
  auto* general = new QGroupBox("General");
  auto* g = new QGridLayout(general);
  g->setColumnStretch(1, 1);
  address_ = AddEdit(g, 0, "&Email address:", fieldcheck::kMaxDatabaseText);
  address_->setText(Q(values.address));
  layout->addWidget(general);
  auto* mail = new QGroupBox("SMTP/POP3");
  auto* m = new QGridLayout(mail);
  m->setColumnStretch(1, 1);
  password_ = AddEdit(m, 0, "&Password:", fieldcheck::kMaxDatabaseText, true);
  password_->setText(Q(values.password));
  layout->addWidget(mail);
  layout->addStretch(1);
  // Lets a failed check, which records only a field id, be turned back into the edit to focus.
  fields_[kUserAddressField] = address_;
  fields_[kUserPasswordField] = password_;
}

// The shared values change only after all checks pass. kept_ is not updated here, so a second
// visit to the page still compares with the address the sheet opened with.
bool CUserGeneralPage::OnKillActive() {
  Exchange exchange(context_.prompter);
  std::string address = S(address_->text());
  std::string password = S(password_->text());
  if (!CheckUserGeneral(context_.db, exchange, address, kept_, password)) {
    FocusField(fields_, exchange.FailedField());
    return false;
  }
  values_.address = address;
  values_.password = password;
  return true;
}

// Copies the fields without checking them; the checks are in OnKillActive.
bool CUserGeneralPage::OnApply() {
  values_.address = S(address_->text());
  values_.password = S(password_->text());
  return true;
}

// ---- User Alias ----

CUserAliasPage::CUserAliasPage(UserValues& values, AdminContext& context)
    : PropertyPage("Alias"), values_(values), context_(context) {
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  list_ = new QListWidget;
  // The view is sorted while the values keep the order of adding, so row numbers do not match
  // between the two and edits go by name.
  list_->setSortingEnabled(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* label = new QLabel("Alias &Names:");
  label->setBuddy(list_);
  left->addWidget(label);
  left->addWidget(list_, 1);
  layout->addLayout(left, 1);
  AddButtonColumn(layout, {{1002, "&Add..."}, {1003, "&Edit..."}, {1004, "&Delete..."}}, &buttons_);
  for (const std::string& alias : values_.aliases) list_->addItem(Q(alias));
  connect(buttons_[1002], &QPushButton::clicked, this, [this] { Add(); });
  connect(buttons_[1003], &QPushButton::clicked, this, [this] { Edit(); });
  connect(buttons_[1004], &QPushButton::clicked, this, [this] { Delete(); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { Edit(); });
}

// Null for an id that has no button.
QPushButton* CUserAliasPage::Button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void CUserAliasPage::Add() {
  std::string alias;
  CEditAliasDlg dlg("Add Alias", &alias, values_.aliases, context_, this);
  if (dlg.exec() != QDialog::Accepted) return;
  // The view and the shared list must change together, because the page does not rebuild the view
  // from the list.
  list_->addItem(Q(alias));
  AddAlias(&values_.aliases, alias);
}

void CUserAliasPage::Edit() {
  // Names are copied before any dialog opens, since each edit deletes its list item and a kept
  // pointer could dangle.
  std::vector<std::string> selected;
  for (QListWidgetItem* item : list_->selectedItems()) selected.push_back(S(item->text()));
  for (const std::string& old : selected) {
    std::string alias = old;
    CEditAliasDlg dlg("Edit Alias", &alias, values_.aliases, context_, this);
    // Cancel and an unchanged name both leave this alias as it is and go on to the next.
    if (dlg.exec() != QDialog::Accepted || alias == old) continue;
    // Case matters here, so that an alias differing only in capitals is not taken for this one.
    QList<QListWidgetItem*> items = list_->findItems(Q(old), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // takeItem hands the item over to the caller, who must delete it.
    if (!items.isEmpty()) delete list_->takeItem(list_->row(items.front()));
    list_->addItem(Q(alias));
    ReplaceAlias(&values_.aliases, old, alias);
  }
}

void CUserAliasPage::Delete() {
  QList<QListWidgetItem*> items = list_->selectedItems();
  // Puts the lowest row on the screen first, so a removal does not move the items still to be
  // removed.
  std::sort(items.begin(), items.end(),
            [this](QListWidgetItem* a, QListWidgetItem* b) { return list_->row(a) > list_->row(b); });
  for (QListWidgetItem* item : items) {
    // The name has to be read before the item is deleted on the next line.
    RemoveAlias(&values_.aliases, S(item->text()));
    delete list_->takeItem(list_->row(item));
  }
}

// ---- User Properties ----

CUserPropertiesSheet::CUserPropertiesSheet(UserValues* values, AdminContext& context, QWidget* parent)
    : PropertySheet("User Properties", false, parent) {
  // Both pages hold a reference to the same values, which must therefore outlive the sheet.
  general_ = new CUserGeneralPage(*values, context);
  aliases_ = new CUserAliasPage(*values, context);
  AddPage(general_);
  AddPage(aliases_);
  resize(420, 320);
}

// ---- Users page ----

CUsersPage::CUsersPage(AdminContext& context) : RowsPage("Users"), controller_(context) {
  Build(&controller_.Rows(), "List Users", 315);
  // Without this hook Add and Edit would do nothing. It keeps a reference to the context, which
  // must live as long as the page.
  controller_.runSheet = [this, &context](UserValues& values) {
    CUserPropertiesSheet sheet(&values, context, this);
    return sheet.exec() == QDialog::Accepted;
  };
  RunCommands(controller_);
}

void CUsersPage::OnSetActive() {
  // The view is redrawn only when the rows were really read again.
  if (controller_.OnActivate()) View()->Refresh();
}

// Adds the row without reading the database again, so the caller must have stored the user
// already.
void CUsersPage::UserAdded(const std::string& address) {
  controller_.AddRow(address);
  View()->Refresh();
}

}  // namespace merrowtide::admin
