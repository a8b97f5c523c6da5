// Small helpers shared by the widgets of the pages: text conversion, labelled fields in a grid,
// and focusing the field a check refused.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QAbstractItemView;
class QGridLayout;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace merrowtide::admin {

// Texts are 8-bit strings passed through as they are: UTF-8 shows as such.
inline QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// Stored texts (message texts, descriptions) as they are shown: UTF-8 as such, and bytes that are
// not UTF-8 - a Windows code page, as the old system's texts are - as Windows-1252.
QString ShownText(const std::string& bytes);
// The bytes to store for a text shown from original: the original's own when the text was not
// changed (opening and OK'ing a dialog never rewrites a text); else the text in the original's
// encoding (Windows-1252 for a text that was not UTF-8, when every character has a byte there),
// else UTF-8.
std::string StoredText(const QString& shown, const std::string& original);

// The multi-line edit of a mail text (welcome, header, footer, request file): a fixed-width font,
// as the text's lines and columns are what the recipients see.
QPlainTextEdit* NewMailTextEdit();

// A group box titled title around a new grid (*grid) whose field column (1) takes the spare width.
QGroupBox* Group(const QString& title, QGridLayout** grid);

// A label and a line edit in row of grid (columns 0 and 1); the label's mnemonic goes to the edit.
QLineEdit* AddEdit(QGridLayout* grid, int row, const QString& label, int maxLength,
                   bool password = false);
// An edit that takes digits only.
QLineEdit* AddNumberEdit(QGridLayout* grid, int row, const QString& label);

// Enter or Return on view while a row is selected runs open, as a double click does; the key
// never reaches the dialog's default button (which would close the sheet, and the program).
void OpenRowOnEnter(QAbstractItemView* view, std::function<void()> open);

// Focuses (and selects the text of) the widget of a refused field.
void FocusField(const std::map<int, QWidget*>& fields, std::optional<int> field);

}  // namespace merrowtide::admin
