// CServerNameDlg: "Merrowtide Server Name", asked when the monitor cannot reach its server: the
// name or address of the computer to try, and whether to save it as the default.
#pragma once

#include <QDialog>

#include <string>

class QCheckBox;
class QLineEdit;

namespace merrowtide::monitor {

class CServerNameDlg : public QDialog {
 public:
  // name: the text the edit starts with (empty, or the saved server for correction).
  explicit CServerNameDlg(QWidget* parent, const std::string& name);

  std::string Name() const;
  bool SaveAsDefault() const;

 private:
  QLineEdit* m_name = nullptr;
  QCheckBox* m_saveDefault = nullptr;
};

}  // namespace merrowtide::monitor
