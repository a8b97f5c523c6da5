#include "admin/widget_helpers.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace merrowtide::admin {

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

void FocusField(const std::map<int, QWidget*>& fields, std::optional<int> field) {
  if (!field) return;
  auto it = fields.find(*field);
  if (it == fields.end() || it->second == nullptr) return;
  it->second->setFocus(Qt::OtherFocusReason);
  if (auto* edit = qobject_cast<QLineEdit*>(it->second)) edit->selectAll();
}

}  // namespace merrowtide::admin
