/*
 * Builds the Qt pages and dialogs for mailing lists and connects them to the controllers that hold
 * the logic. The pages of one properties sheet share a single ListSheetModel: their constructors
 * fill the widgets from its form, and their Store methods copy the widgets back before anything is
 * validated. Accepting the sheet stores the pages and then commits the model; a component error is
 * carried past the event loop and thrown again to the controller. The main page passes that sheet
 * to its controller as a callback and redraws its view from the controller's rows, so a view
 * position is also a row index.
 */
#include "admin/list_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/component.h"
#include "admin/data_pages.h"
#include "admin/field_exchange.h"
#include "admin/widget_helpers.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

namespace {

// A date-time field in the short format, limited to the range the stored dates allow.
QDateTimeEdit* DateField(int64_t time) {
  // Both limits and the value are seconds since the epoch shown as local time, which matches how
  // the limits are computed.
  auto* edit = new QDateTimeEdit;
  QLocale locale;
  edit->setDisplayFormat(locale.dateFormat(QLocale::ShortFormat) + " " +
                         locale.timeFormat(QLocale::ShortFormat));
  // Set before the value, so the initial time is held to the same range as one typed later.
  edit->setDateTimeRange(QDateTime::fromSecsSinceEpoch(MinDateFieldTime()),
                         QDateTime::fromSecsSinceEpoch(MaxDateFieldTime()));
  edit->setDateTime(QDateTime::fromSecsSinceEpoch(time));
  // Room for the longest date and time of the format beside the spin buttons.
  edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(edit->text() + "00") + 40);
  return edit;
}

// The field keeps the member's value unless the picker holds a valid time.
void ReadDate(QDateTimeEdit* edit, int64_t* time) {
  QDateTime t = edit->dateTime();
  if (t.isValid()) *time = t.toSecsSinceEpoch();
}

}  // namespace

// ---- Message Properties ----

MessagePropertiesDlg::MessagePropertiesDlg(const QString& caption, std::string* text,
                                           Prompter& prompter, QWidget* parent)
    : QDialog(parent), text_(text), prompter_(prompter), controller_(*text) {
  // The controller works on its own copy of the text. The caller's string is written only in
  // accept, so Cancel leaves it as it was.
  BusyScope busy(prompter);
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("&Text:");
  edit_ = NewMailTextEdit();
  label->setBuddy(edit_);
  // The edit works in LF; the controller keeps the CR LF form of the dialog's text.
  shown_ = ToLf(controller_.edit);
  // shown_ has to stay the text the edit was last filled from, because accept passes it to
  // StoredText together with the edit's content. Whoever refills the edit must update both.
  edit_->setPlainText(ShownText(shown_));
  layout->addWidget(label);
  layout->addWidget(edit_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // ActionRole keeps this button out of the accepted and rejected signals, so importing does not
  // close the dialog.
  import_ = buttons->addButton("&Import...", QDialogButtonBox::ActionRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(import_, &QPushButton::clicked, this, [this] {
    // Typing does not update the controller's copy until accept. Refilling the edit after a
    // cancelled or failed import would therefore throw away what the user has typed.
    if (!controller_.Import(prompter_)) return;
    shown_ = ToLf(controller_.edit);
    edit_->setPlainText(ShownText(shown_));
  });
  layout->addWidget(buttons);
  resize(480, 360);
}

// Brings the typed text into the controller, which converts it to LF again and checks it. If the
// check fails, the base accept is not called, so the dialog stays open with the text still in it.
void MessagePropertiesDlg::accept() {
  controller_.edit = ToCrLf(StoredText(edit_->toPlainText(), shown_));
  std::optional<std::string> text = controller_.Ok(prompter_);
  if (!text) return;
  *text_ = *text;
  QDialog::accept();
}

// ---- List General ----

ListGeneralPage::ListGeneralPage(ListSheetModel& model, Prompter& prompter)
    : PropertyPage("General"), model_(model), prompter_(prompter) {
  auto* layout = new QVBoxLayout(this);
  QGridLayout* g = nullptr;
  QGroupBox* general = Group("General", &g);
  // The map from control id to widget lets a failed check name its field by id and the page put
  // the focus there. The three message buttons are entered too, since a text that cannot be stored
  // is reported under its button.
  fields_[kListNameField] = AddEdit(g, 0, "&Name:", fieldcheck::kMaxDatabaseText);
  fields_[kListPasswordField] = AddEdit(g, 1, "&POP3 password:", fieldcheck::kMaxDatabaseText, true);
  fields_[kListPopNameField] = AddEdit(g, 2, "POP3 l&ogon name:", fieldcheck::kMaxDatabaseText);
  type_ = new QComboBox;
  // The order of the entries is the meaning of listType: index 0 is written as 'M' and index 1 as
  // 'U'. Reordering them would change what is saved.
  type_->addItem("Moderated");
  type_->addItem("Unmoderated");
  auto* typeLabel = new QLabel("&List type:");
  typeLabel->setBuddy(type_);
  g->addWidget(typeLabel, 3, 0);
  g->addWidget(type_, 3, 1);
  fields_[kListAdministratorField] = AddEdit(g, 4, "&Administrator (email):", fieldcheck::kMaxDatabaseText);
  fields_[kListModeratorField] = AddEdit(g, 5, "&Moderator (email):", fieldcheck::kMaxDatabaseText);
  fields_[kListErrorsToField] = AddEdit(g, 6, "&Errors to (email):", fieldcheck::kMaxDatabaseText);
  layout->addWidget(general);

  auto* messages = new QGroupBox("Messages");
  auto* row = new QHBoxLayout(messages);
  auto* welcome = new QPushButton("&Welcome...");
  auto* header = new QPushButton("&Header...");
  auto* footer = new QPushButton("&Footer...");
  fields_[kListWelcomeButton] = welcome;
  fields_[kListHeaderButton] = header;
  fields_[kListFooterButton] = footer;
  row->addWidget(welcome);
  row->addWidget(header);
  row->addWidget(footer);
  layout->addWidget(messages);
  layout->addStretch(1);

  const ListForm& f = model_.form;
  Field(kListNameField)->setText(Q(f.name));
  Field(kListPasswordField)->setText(Q(f.password));
  Field(kListPopNameField)->setText(Q(f.popName));
  // An index of -1 leaves the box without a selection, which is how an unknown type is shown.
  type_->setCurrentIndex(f.listType);
  Field(kListAdministratorField)->setText(Q(f.administrator));
  Field(kListModeratorField)->setText(Q(f.moderator));
  Field(kListErrorsToField)->setText(Q(f.errorsTo));

  // Connected after the initial fill, so setting up the box does not write to the form. Later
  // changes update the form at once, because ModeratorEnabled reads the type from there.
  connect(type_, &QComboBox::currentIndexChanged, this, [this](int index) {
    model_.form.listType = index;
    UpdateModerator();
  });
  // Ties a button to one text member of the form. The inner lambda captures the caption and the
  // member pointer by value because it runs long after this helper has returned. On OK the dialog
  // writes straight into the form, which is why Store does not touch these texts.
  auto text = [this](QPushButton* button, const char* caption, std::string ListForm::*member) {
    connect(button, &QPushButton::clicked, this, [this, caption, member] {
      MessagePropertiesDlg dlg(caption, &(model_.form.*member), prompter_, this);
      dlg.exec();
    });
  };
  text(welcome, "Welcome Message Properties", &ListForm::welcome);
  text(header, "Header Message Properties", &ListForm::header);
  text(footer, "Footer Message Properties", &ListForm::footer);
}

// Gives null for an id that is not in the map and also for the message buttons, which are not line
// edits. The callers here use the result without a test, so they must pass the id of an edit
// field.
QLineEdit* ListGeneralPage::Field(int id) const {
  auto it = fields_.find(id);
  return it == fields_.end() ? nullptr : qobject_cast<QLineEdit*>(it->second);
}

void ListGeneralPage::UpdateModerator() {
  // With no type selected the index is -1 and the field is disabled too. Disabling does not clear
  // it: Store still copies the address and LeaveGeneral still checks it.
  Field(kListModeratorField)->setEnabled(type_->currentIndex() == 0);
}

// The decision rests on the name read when the sheet was opened, not on IsNew or on the current
// text. An item that started without a name stays editable after one has been typed and the page
// is shown again.
void ListGeneralPage::OnSetActive() {
  // An existing list keeps its name here.
  if (!model_.OpenedName().empty()) Field(kListNameField)->setEnabled(false);
  UpdateModerator();
}

// Copies the fields as typed, without checking them, so the form can hold invalid text until
// LeaveGeneral or Commit has passed.
void ListGeneralPage::Store() {
  ListForm& f = model_.form;
  f.name = S(Field(kListNameField)->text());
  f.password = S(Field(kListPasswordField)->text());
  f.popName = S(Field(kListPopNameField)->text());
  f.listType = type_->currentIndex();
  f.administrator = S(Field(kListAdministratorField)->text());
  f.moderator = S(Field(kListModeratorField)->text());
  f.errorsTo = S(Field(kListErrorsToField)->text());
}

// Store has to run first, because the model validates the form and would otherwise judge the
// values from before the last edits. On failure the focus moves to the control the model named.
bool ListGeneralPage::OnKillActive() {
  Store();
  if (model_.LeaveGeneral()) return true;
  FocusField(fields_, model_.FailedField());
  return false;
}

// Only stores; the checks follow in Commit, which the sheet calls after ApplyAll.
bool ListGeneralPage::OnApply() {
  Store();
  return true;
}

// ---- Options ----

ListOptionsPage::ListOptionsPage(ListSheetModel& model) : PropertyPage("Options"), model_(model) {
  const ListForm& f = model_.form;
  auto* layout = new QVBoxLayout(this);
  auto* options = new QGroupBox("&Options");
  auto* og = new QGridLayout(options);
  subscriberPosting_ = new QCheckBox("Subscriber posting");
  allowSubscribers_ = new QCheckBox("Allow subscribers");
  nonSubscriberPosting_ = new QCheckBox("Non-subscriber posting");
  listSubscribing_ = new QCheckBox("Allow subscribe/unsubscribe to the list address");
  confirm_ = new QCheckBox("&Confirm subscriptions");
  og->addWidget(subscriberPosting_, 0, 0, 1, 2);
  og->addWidget(allowSubscribers_, 1, 0, 1, 2);
  og->addWidget(nonSubscriberPosting_, 2, 0, 1, 2);
  purge_ = AddNumberEdit(og, 3, "Purge threshold (days):");
  og->addWidget(listSubscribing_, 4, 0, 1, 2);
  og->addWidget(confirm_, 5, 0, 1, 2);
  layout->addWidget(options);

  QGroupBox* probingBox = new QGroupBox("Probing");
  auto* pg = new QGridLayout(probingBox);
  probing_ = new QCheckBox("&Send message probes");
  pg->addWidget(probing_, 0, 0, 1, 2);
  probeFrequency_ = AddNumberEdit(pg, 1, "&Probe frequency (days):");
  // The form's time goes through the field's range, so what the page later stores lies between the
  // two date limits.
  probeSent_ = DateField(f.probeSent);
  auto* sentLabel = new QLabel("&Last probe sent:");
  sentLabel->setBuddy(probeSent_);
  pg->addWidget(sentLabel, 2, 0);
  pg->addWidget(probeSent_, 2, 1);
  layout->addWidget(probingBox);

  QGroupBox* limits = new QGroupBox("Message Limits");
  auto* lg = new QGridLayout(limits);
  sizeLimit_ = new QCheckBox("Message size limit enforced");
  lg->addWidget(sizeLimit_, 0, 0, 1, 2);
  upperLimit_ = AddNumberEdit(lg, 1, "Max message size:");
  layout->addWidget(limits);
  layout->addStretch(1);

  // Holds just the controls that LeaveOptions can name as failed; the check boxes and the date
  // have no failing check there.
  fields_ = {{kPurgeThresholdField, purge_},
             {kProbeFrequencyField, probeFrequency_},
             {kUpperLimitField, upperLimit_}};

  subscriberPosting_->setChecked(f.subscriberPosting);
  allowSubscribers_->setChecked(f.allowSubscribers);
  nonSubscriberPosting_->setChecked(f.nonSubscriberPosting);
  purge_->setText(Q(f.purgeThreshold));
  listSubscribing_->setChecked(f.listSubscribing);
  confirm_->setChecked(f.confirmSubscription);
  probing_->setChecked(f.probing);
  probeFrequency_->setText(Q(f.probeFrequency));
  sizeLimit_->setChecked(f.sizeLimit);
  upperLimit_->setText(Q(f.upperLimit));
  // Called directly because the signals are connected only afterwards, and because toggled is not
  // sent when setChecked leaves a box in the state it already had.
  UpdateEnabled();
  connect(probing_, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
  connect(sizeLimit_, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
}

// Greys out fields without emptying them. They are still stored and checked: with the size limit
// off, a maximum size of 0 is still refused, since the accepted range is 1 to 2097152.
void ListOptionsPage::UpdateEnabled() {
  probeFrequency_->setEnabled(probing_->isChecked());
  probeSent_->setEnabled(probing_->isChecked());
  upperLimit_->setEnabled(sizeLimit_->isChecked());
}

void ListOptionsPage::Store() {
  ListForm& f = model_.form;
  f.subscriberPosting = subscriberPosting_->isChecked();
  f.allowSubscribers = allowSubscribers_->isChecked();
  f.nonSubscriberPosting = nonSubscriberPosting_->isChecked();
  f.purgeThreshold = S(purge_->text());
  f.listSubscribing = listSubscribing_->isChecked();
  f.confirmSubscription = confirm_->isChecked();
  f.probing = probing_->isChecked();
  f.probeFrequency = S(probeFrequency_->text());
  // Changes the form only when the picker holds a valid time; otherwise the earlier value stays.
  ReadDate(probeSent_, &f.probeSent);
  f.sizeLimit = sizeLimit_->isChecked();
  f.upperLimit = S(upperLimit_->text());
}

// Same order as on the General page: store, then validate, then focus the field that failed.
bool ListOptionsPage::OnKillActive() {
  Store();
  if (model_.LeaveOptions()) return true;
  FocusField(fields_, model_.FailedField());
  return false;
}

bool ListOptionsPage::OnApply() {
  Store();
  return true;
}

// ---- Digest ----

ListDigestPage::ListDigestPage(ListSheetModel& model) : PropertyPage("Digest"), model_(model) {
  const ListForm& f = model_.form;
  auto* layout = new QVBoxLayout(this);
  auto* box = new QGroupBox("Digests");
  auto* g = new QGridLayout(box);
  g->setColumnStretch(1, 1);
  allow_ = new QCheckBox("Digest");
  g->addWidget(allow_, 0, 0, 1, 2);
  threshold_ = AddNumberEdit(g, 1, "Digest threshold:");
  type_ = new QComboBox;
  // The positions 0, 1 and 2 stand for the letters 'M', 'S' and 'H' in the item, so the entries
  // must stay in this order.
  type_->addItem("Messages");
  type_->addItem("Size");
  type_->addItem("Hours");
  auto* typeLabel = new QLabel("&Type:");
  typeLabel->setBuddy(type_);
  g->addWidget(typeLabel, 2, 0);
  g->addWidget(type_, 2, 1);
  volume_ = AddNumberEdit(g, 3, "&Current volume:");
  sent_ = DateField(f.digestSent);
  auto* sentLabel = new QLabel("Last &Sent:");
  sentLabel->setBuddy(sent_);
  g->addWidget(sentLabel, 4, 0);
  g->addWidget(sent_, 4, 1);
  layout->addWidget(box);
  layout->addStretch(1);
  // The ids carry an offset of 10000: the threshold is 11016, which keeps it apart from the
  // errors-to field, 1016, when the model reports a failure.
  fields_ = {{kDigestThresholdField, threshold_}, {kDigestVolumeField, volume_}};

  allow_->setChecked(f.allowDigest);
  threshold_->setText(Q(f.digestThreshold));
  type_->setCurrentIndex(f.digestType);
  volume_->setText(Q(f.digestVolume));
  // Sets the starting state by hand, since the toggled signal is not connected until the next
  // line.
  UpdateEnabled();
  connect(allow_, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
}

// One check box governs the whole group. Switching digests off keeps the values, and the two
// numbers must still be valid for the sheet to be accepted.
void ListDigestPage::UpdateEnabled() {
  bool on = allow_->isChecked();
  threshold_->setEnabled(on);
  type_->setEnabled(on);
  volume_->setEnabled(on);
  sent_->setEnabled(on);
}

void ListDigestPage::Store() {
  ListForm& f = model_.form;
  f.allowDigest = allow_->isChecked();
  f.digestThreshold = S(threshold_->text());
  // With nothing selected this stores -1, and WriteListForm then leaves the item's digest type
  // unchanged.
  f.digestType = type_->currentIndex();
  f.digestVolume = S(volume_->text());
  ReadDate(sent_, &f.digestSent);
}

// The stored text is what LeaveDigest checks, so an empty or non-numeric number field is caught
// here before it can reach the conversion in WriteListForm.
bool ListDigestPage::OnKillActive() {
  Store();
  if (model_.LeaveDigest()) return true;
  FocusField(fields_, model_.FailedField());
  return false;
}

bool ListDigestPage::OnApply() {
  Store();
  return true;
}

// ---- List Properties sheet ----

ListPropertiesSheet::ListPropertiesSheet(AdminContext& context, ListSheetModel& model,
                                         QWidget* parent)
    : PropertySheet("List Properties", false, parent), model_(model) {
  setMinimumWidth(440);
  // The pages keep references to the same model, so it must outlive the sheet, and a value stored
  // by one page is visible to the others.
  AddPage(new ListGeneralPage(model, context.prompter));
  AddPage(new ListOptionsPage(model));
  AddPage(new ListDigestPage(model));
  // The subscribers page is opened by the list's id, so it is added only for a list that already
  // exists.
  if (!model.IsNew()) AddSubscribersPage(*this, context, model.form.id);
}

// Pages store first, then the model validates and writes to the item. When either step answers
// false the method returns without closing, so the user can correct the entry in the open sheet.
void ListPropertiesSheet::accept() {
  if (!ApplyAll()) return;
  try {
    if (!model_.Commit()) return;
  } catch (const ComError&) {
    // Exceptions may not cross Qt's event loop: handed to the caller after exec.
    failure_ = std::current_exception();
    // Ends exec with a rejected result. The stored exception is what tells this case from an
    // ordinary Cancel.
    QDialog::reject();
    return;
  }
  QDialog::accept();
}

// The stored exception is tested before the result is used, because a failed commit also looks
// like a rejection. Thrown again here, outside the event loop, it reaches the handler in Add or
// Edit, which shows the message.
bool RunListPropertiesSheet(AdminContext& context, ListSheetModel& model, QWidget* parent) {
  ListPropertiesSheet sheet(context, model, parent);
  bool ok = sheet.exec() == QDialog::Accepted;
  if (sheet.Failure()) std::rethrow_exception(sheet.Failure());
  return ok;
}

// ---- Mailing Lists page ----

MailingListsPage::MailingListsPage(AdminContext& context)
    : PropertyPage("Mailing Lists"), context_(context), controller_(context) {
  auto* layout = new QHBoxLayout(this);
  view_ = new QTreeWidget;
  view_->setColumnCount(1);
  view_->setHeaderLabels({"List Names"});
  view_->setColumnWidth(0, 332);
  view_->setRootIsDecorated(false);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(view_, 1);
  auto* buttons = new QVBoxLayout;
  auto* add = new QPushButton("&Add...");
  auto* edit = new QPushButton("&Edit...");
  auto* remove = new QPushButton("&Delete...");
  buttons->addWidget(add);
  buttons->addWidget(edit);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // The controller knows the sheet only through this callback, which keeps widgets out of its
  // logic. It captures the page, which also serves as the sheet's parent.
  runner_ = [this](ListSheetModel& model) { return RunListPropertiesSheet(context_, model, this); };
  connect(add, &QPushButton::clicked, this, [this] { AddList(); });
  connect(edit, &QPushButton::clicked, this, [this] { EditSelected(); });
  connect(remove, &QPushButton::clicked, this, [this] { DeleteSelected(); });
  // Double click, Enter and the button share one method, as Insert and Delete do with theirs, so
  // the routes cannot drift apart.
  connect(view_, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelected(); });
  OpenRowOnEnter(view_, [this] { EditSelected(); });
  auto* ins = new QShortcut(QKeySequence(Qt::Key_Insert), view_);
  connect(ins, &QShortcut::activated, this, [this] { AddList(); });
  auto* del = new QShortcut(QKeySequence(Qt::Key_Delete), view_);
  connect(del, &QShortcut::activated, this, [this] { DeleteSelected(); });
}

// The database is read on the first visit only. After that the controller keeps the rows up to
// date through its own add, edit and delete. The flag is set before the fill, so a query that
// fails is not repeated on the next visit.
void MailingListsPage::OnSetActive() {
  if (filled_) return;
  filled_ = true;
  controller_.Fill();
  Refill();
}

// Rebuilds the view in the order of the controller's rows, which the index mapping in Selected
// depends on. Painting is held back until the items are in place. Clearing also drops the
// selection.
void MailingListsPage::Refill() {
  view_->setUpdatesEnabled(false);
  view_->clear();
  for (const std::string& name : controller_.rows) view_->addTopLevelItem(new QTreeWidgetItem({Q(name)}));
  view_->setUpdatesEnabled(true);
}

// Collects positions from top to bottom, so the result is ascending and without duplicates. They
// serve as indexes into the controller's rows only while the view mirrors them, so the view must
// not sort itself.
std::vector<int> MailingListsPage::Selected() const {
  std::vector<int> out;
  for (int i = 0; i < view_->topLevelItemCount(); ++i)
    if (view_->topLevelItem(i)->isSelected()) out.push_back(i);
  return out;
}

void MailingListsPage::AddList() {
  // A cancelled or failed add leaves the rows unchanged, so the view and its selection are kept.
  if (controller_.Add(runner_)) Refill();
}

void MailingListsPage::EditSelected() {
  // Edit reports no result, and one call may have renamed and re-sorted some rows while others
  // failed, so the view is rebuilt in any case.
  controller_.Edit(Selected(), runner_);
  Refill();
}

void MailingListsPage::DeleteSelected() {
  // Some of the selected lists may be gone and others refused, so the view is redrawn from the
  // rows that remain.
  controller_.Delete(Selected());
  Refill();
}

}  // namespace merrowtide::admin
