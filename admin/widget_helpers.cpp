#include "admin/widget_helpers.h"

#include <QAbstractItemView>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include "admin/text_encoding.h"

namespace merrowtide::admin {

QString ShownText(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return Q(bytes);
  return Q(Utf8FromWindows1252(bytes));
}

std::string StoredText(const QString& shown, const std::string& original) {
  if (shown == ShownText(original)) return original;
  std::string utf8 = S(shown);
  std::string codePage;
  if (!IsValidUtf8(original) && Windows1252FromUtf8(utf8, &codePage)) return codePage;
  return utf8;
}

QPlainTextEdit* NewMailTextEdit() {
  auto* edit = new QPlainTextEdit;
  edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return edit;
}

QGroupBox* Group(const QString& title, QGridLayout** grid) {
  auto* box = new QGroupBox(title);
  *grid = new QGridLayout(box);
  (*grid)->setColumnStretch(1, 1);
  return box;
}

QLineEdit* AddEdit(QGridLayout* grid, int row, const QString& label, int maxLength, bool password) {
  auto* edit = new QLineEdit;
  if (maxLength > 0) edit->setMaxLength(maxLength);
  if (password) edit->setEchoMode(QLineEdit::Password);
  auto* text = new QLabel(label);
  text->setBuddy(edit);
  grid->addWidget(text, row, 0);
  grid->addWidget(edit, row, 1);
  return edit;
}

QLineEdit* AddNumberEdit(QGridLayout* grid, int row, const QString& label) {
  QLineEdit* edit = AddEdit(grid, row, label, 10);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

namespace {

class OpenOnEnterFilter : public QObject {
 public:
  OpenOnEnterFilter(QAbstractItemView* view, std::function<void()> open)
      : QObject(view), view_(view), open_(std::move(open)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    QItemSelectionModel* selection = view_->selectionModel();
    if (selection == nullptr || !selection->hasSelection()) return false;  // the dialog's Enter
    open_();
    return true;
  }

 private:
  QAbstractItemView* view_;
  std::function<void()> open_;
};

}  // namespace

void OpenRowOnEnter(QAbstractItemView* view, std::function<void()> open) {
  view->installEventFilter(new OpenOnEnterFilter(view, std::move(open)));
}

void FocusField(const std::map<int, QWidget*>& fields, std::optional<int> field) {
  if (!field) return;
  auto it = fields.find(*field);
  if (it == fields.end() || it->second == nullptr) return;
  it->second->setFocus(Qt::OtherFocusReason);
  if (auto* edit = qobject_cast<QLineEdit*>(it->second)) edit->selectAll();
}

}  // namespace merrowtide::admin
