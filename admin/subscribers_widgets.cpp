/*
 * Puts the Qt dialog, status window and page around SubscribersController, which does the work.
 * The page installs hooks through which the controller opens the other two: the properties dialog
 * edits a SubscriberValues in place, and the status window is driven by the running import or
 * export, which calls Pump to let events through. The page's view reads the controller's rows
 * directly, so it is refreshed after they change.
 */
#include "admin/subscribers_widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/subscribers_rows_view.h"
#include "admin/widget_helpers.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

namespace {

// Ties a check box to its field by a pointer to member, so the constructor and accept() walk the
// same table. A new flag needs one entry in it, and an id of its own, because Check() finds the
// box by that id.
struct Toggle {
  int id;
  const char* label;
  bool SubscriberValues::*member;
};
const Toggle kToggles[] = {
    {1022, "Banned From List", &SubscriberValues::banned},
    {1025, "No Posts Allowed", &SubscriberValues::noPost},
    {1023, "Conceal Email Address", &SubscriberValues::conceal},
    {1026, "Receive Own Postings", &SubscriberValues::repro},
    {1024, "Away (receive no postings)", &SubscriberValues::noMail},
    {1014, "Digest", &SubscriberValues::digest},
    {1048, "Ack", &SubscriberValues::ack},
};

}  // namespace

// ---- Subscriber Properties ----

CSubscriberPropertiesDlg::CSubscriberPropertiesDlg(SubscriberValues* values, bool isNew, Prompter& prompter,
                                                   QWidget* parent)
    : QDialog(parent), values_(values), isNew_(isNew), prompter_(prompter) {
  setWindowTitle("Subscriber Properties");
  auto* layout = new QVBoxLayout(this);
  auto* general = new QGroupBox("General");
  auto* g = new QGridLayout(general);
  g->setColumnStretch(1, 1);
  // A new subscriber gets an edit field; an existing one a label whose text can be selected but
  // not changed. address_ stays null in the second case, so test isNew_ before using it.
  if (isNew) {
    address_ = AddEdit(g, 0, "&Name:", fieldcheck::kMaxDatabaseText);
    address_->setText(Q(values->address));
    // fields_ maps control ids to widgets, which lets accept() put the focus on the field a failed
    // check names.
    fields_[kSubscriberAddressField] = address_;
  } else {
    auto* address = new QLabel(Q(values->address));
    address->setObjectName("address");
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    g->addWidget(address, 0, 0, 1, 2);
  }
  g->addWidget(new QLabel("List:"), 1, 0);
  auto* list = new QLabel(Q(values->listName));
  list->setObjectName("list");
  g->addWidget(list, 1, 1);
  g->addWidget(new QLabel("Subscribed date:"), 2, 0);
  g->addWidget(new QLabel(Q(values->dateText)), 2, 1);
  posts_ = AddNumberEdit(g, 3, "Total &posts:");
  posts_->setText(QString::number(values->totalPosts));
  fields_[kSubscriberPostsField] = posts_;
  layout->addWidget(general);

  auto* toggles = new QGroupBox("&Toggles");
  auto* t = new QGridLayout(toggles);
  int n = 0;
  for (const Toggle& toggle : kToggles) {
    auto* box = new QCheckBox(toggle.label);
    box->setObjectName(QString::number(toggle.id));
    box->setChecked(values->*toggle.member);
    // Fills two columns row by row: the third box, n = 2, goes to row 1, column 0.
    t->addWidget(box, n / 2, n % 2);
    ++n;
  }
  layout->addWidget(toggles);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Looks the box up by the object name the constructor gave it; an id without a box yields null.
QCheckBox* CSubscriberPropertiesDlg::Check(int id) const {
  return findChild<QCheckBox*>(QString::number(id));
}

// Runs on OK. All checks come before the first write to values_, so a failed check leaves the
// caller's values as they were, and returning without QDialog::accept() keeps the dialog open.
void CSubscriberPropertiesDlg::accept() {
  Exchange exchange(prompter_);
  std::string address = isNew_ ? S(address_->text()) : values_->address;
  int32_t posts = 0;
  if (!CheckSubscriberDialog(exchange, isNew_, address, values_->listName, S(posts_->text()), &posts)) {
    FocusField(fields_, exchange.FailedField());
    return;
  }
  values_->address = address;
  values_->totalPosts = posts;
  for (const Toggle& toggle : kToggles) values_->*toggle.member = Check(toggle.id)->isChecked();
  QDialog::accept();
}

// ---- Import Status ----

CImportStatusDlg::CImportStatusDlg(bool import, QWidget* parent) : QDialog(parent) {
  setWindowTitle(import ? "Import Status" : "Export Status");
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  bar_ = new QProgressBar;
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  auto* counts = new QGridLayout;
  imported_ = new QLabel("0");
  rejected_ = new QLabel("0");
  imported_->setObjectName("imported");
  rejected_->setObjectName("rejected");
  auto* importedLabel = new QLabel("Users imported:");
  auto* rejectedLabel = new QLabel("Users rejected:");
  counts->addWidget(importedLabel, 0, 0);
  counts->addWidget(imported_, 0, 1);
  counts->addWidget(rejectedLabel, 1, 0);
  counts->addWidget(rejected_, 1, 1);
  counts->setColumnStretch(1, 1);
  layout->addLayout(counts);
  // An export hides the counters but still creates them, so SetCounts works without asking which
  // kind of transfer runs.
  for (QWidget* w : {static_cast<QWidget*>(importedLabel), static_cast<QWidget*>(rejectedLabel),
                     static_cast<QWidget*>(imported_), static_cast<QWidget*>(rejected_)})
    w->setVisible(import);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  // The window stays open on Cancel; the transfer learns of it from the return value of Pump.
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { cancelled_ = true; });
  layout->addWidget(buttons);
  setMinimumWidth(320);
  // Shown without exec(), because the constructor must return for the transfer to start. Running
  // events once here gets the window painted before the work begins.
  show();
  QApplication::processEvents();
}

void CImportStatusDlg::SetPercent(int percent) {
  // Touches the widget when the value differs, as many calls in a row can carry the same
  // percentage.
  if (bar_->value() != percent) bar_->setValue(percent);
}

void CImportStatusDlg::SetCounts(int imported, int rejected) {
  QString i = QString::number(imported), r = QString::number(rejected);
  if (imported_->text() != i) imported_->setText(i);
  if (rejected_->text() != r) rejected_->setText(r);
}

// Events run every few milliseconds, not after every line: a large import spends its time in
// the database, and Cancel still answers at once.
bool CImportStatusDlg::Pump() {
  qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (!pumped_ || now - lastPump_ >= 16) {
    pumped_ = true;
    lastPump_ = now;
    QApplication::processEvents();
  }
  // Read after the events have run, so a Cancel clicked during this call is already in its answer.
  return cancelled_;
}

// ---- the page ----

CSubscribersPage::CSubscribersPage(AdminContext& context, int32_t listId, const std::string& listName)
    : RowsPage("Subscribers"), context_(context), controller_(context, listId, listName) {
  // The view gets a pointer to the controller's own rows, not a copy. The ids 3 and 1050 are the
  // ones Button() is asked for below, so Build must come first.
  Build(&controller_.Rows(), "Subscribers", 315, {{3, "&Import..."}, {1050, "&Export..."}});
  // exec() blocks until the dialog closes; on OK, accept() has by then written the input into
  // values.
  controller_.runDialog = [this](SubscriberValues& values, bool isNew) {
    CSubscriberPropertiesDlg dlg(&values, isNew, context_.prompter, this);
    return dlg.exec() == QDialog::Accepted;
  };
  // The controller owns the window through the returned pointer and closes it by destroying it.
  controller_.makeStatus = [this](bool import) -> std::unique_ptr<TransferProgress> {
    return std::make_unique<CImportStatusDlg>(import, this);
  };
  RunCommands(controller_);
  connect(Button(3), &QPushButton::clicked, this, [this] {
    // False means no file was chosen or opened and the rows are unchanged; Export never changes
    // them and needs no refresh.
    if (controller_.Import()) View()->Refresh();
  });
  connect(Button(1050), &QPushButton::clicked, this, [this] { controller_.Export(); });
}

// Loads the members at the first activation, so a page that is not visited costs no query. Later
// activations keep the rows, which the commands keep current.
void CSubscribersPage::OnSetActive() {
  if (filled_) return;
  filled_ = true;
  controller_.Fill();
  View()->Refresh();
}

}  // namespace merrowtide::admin
