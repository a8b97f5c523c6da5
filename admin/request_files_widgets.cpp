/*
 * Shows one request file in a modal dialog and the list of them on a page, leaving checks and
 * storage to the controller code. The dialog fills its edits from *values and writes back only
 * when accept() finds the contents valid. The page gives its controller a callback that runs this
 * dialog, then ties the page's buttons to the controller; its rows are loaded on the first
 * activation.
 */
#include "admin/request_files_widgets.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/subscribers_rows_view.h"
#include "admin/widget_helpers.h"
#include "datastore/field_check.h"

namespace merrowtide::admin {

CRequestFilePropertiesDlg::CRequestFilePropertiesDlg(RequestFileValues* values, AdminContext& context,
                                                     QWidget* parent)
    : QDialog(parent), values_(values), start_(values->description), context_(context) {
  setWindowTitle("Request File Properties");
  auto* layout = new QVBoxLayout(this);
  auto* general = new QGroupBox("General");
  auto* g = new QGridLayout(general);
  g->setColumnStretch(1, 1);
  description_ = AddEdit(g, 0, "&Description:", fieldcheck::kMaxDatabaseText);
  description_->setText(ShownText(values->description));
  auto* label = new QLabel("&Text:");
  text_ = NewMailTextEdit();
  text_->setTabChangesFocus(false);
  label->setBuddy(text_);
  // The edit works in LF; the controller hands the CR LF form.
  shownText_ = ToLf(values->text);
  text_->setPlainText(ShownText(shownText_));
  g->addWidget(label, 1, 0, Qt::AlignTop);
  g->addWidget(text_, 1, 1);
  layout->addWidget(general, 1);
  fields_[kRequestDescriptionField] = description_;
  fields_[kRequestTextField] = text_;

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  import_ = buttons->addButton("&Import...", QDialogButtonBox::ActionRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(import_, &QPushButton::clicked, this, [this] {
    std::string text;
    if (!ImportRequestText(context_.prompter, &text)) return;
    // shownText_ is renewed together with the edit because accept() converts the edit's text
    // against it. The caller's values stay as they were, so Cancel drops an imported text too.
    shownText_ = ToLf(text);
    text_->setPlainText(ShownText(shownText_));
  });
  layout->addWidget(buttons);
  resize(520, 380);
}

void CRequestFilePropertiesDlg::accept() {
  RequestFileValues values{StoredText(description_->text(), start_), StoredText(text_->toPlainText(), shownText_)};
  Exchange exchange(context_.prompter);
  // On failure the dialog stays open with *values unchanged, and the focus goes to the field the
  // check named.
  if (!CheckRequestFileDialog(context_.db, exchange, values, start_)) {
    FocusField(fields_, exchange.FailedField());
    return;
  }
  *values_ = std::move(values);
  QDialog::accept();
}

CRequestFilesPage::CRequestFilesPage(AdminContext& context) : RowsPage("Request Files"), controller_(context) {
  Build(&controller_.Rows(), "Request Files", 332);
  controller_.runDialog = [this, &context](RequestFileValues& values) {
    // exec() blocks until the dialog closes, so the pointer to values stays good for the dialog's
    // whole life.
    CRequestFilePropertiesDlg dlg(&values, context, this);
    return dlg.exec() == QDialog::Accepted;
  };
  RunCommands(controller_);
}

void CRequestFilesPage::OnSetActive() {
  // Later activations keep the rows as Add, Edit and Delete left them.
  if (filled_) return;
  filled_ = true;
  controller_.Fill();
  View()->Refresh();
}

}  // namespace merrowtide::admin
