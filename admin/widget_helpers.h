// Small helpers shared by the widgets of the pages: text conversion, labelled fields in a grid,
// and focusing the field a check refused.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>

class QGridLayout;
class QLineEdit;
class QWidget;

namespace merrowtide::admin {

// Texts are 8-bit strings passed through as they are: UTF-8 shows as such.
inline QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// A label and a line edit in row of grid (columns 0 and 1); the label's mnemonic goes to the edit.
QLineEdit* AddEdit(QGridLayout* grid, int row, const QString& label, int maxLength,
                   bool password = false);
// An edit that takes digits only.
QLineEdit* AddNumberEdit(QGridLayout* grid, int row, const QString& label);

// Focuses (and selects the text of) the widget of a refused field.
void FocusField(const std::map<int, QWidget*>& fields, std::optional<int> field);

}  // namespace merrowtide::admin
