/*
 * Asks for a server name with one edit and one check box; the accessors read the live widgets, so
 * the dialog must still exist when its answers are fetched.
 */
#include "monitor/server_name_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace merrowtide::monitor {

CServerNameDlg::CServerNameDlg(QWidget* parent, const std::string& name) : QDialog(parent) {
  setObjectName("dlgServerName");
  setWindowTitle("Merrowtide Server Name");
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("&Merrowtide Server name or address:", this);
  m_name = new QLineEdit(QString::fromStdString(name), this);
  // The monitor's tests find the edit and the check box by these object names.
  m_name->setObjectName("editServerName");
  // The label's Alt+M shortcut moves focus to the edit only through this buddy link.
  label->setBuddy(m_name);
  m_saveDefault = new QCheckBox("&Save as default server", this);
  m_saveDefault->setObjectName("checkSaveDefault");
  m_saveDefault->setChecked(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(label);
  layout->addWidget(m_name);
  layout->addWidget(m_saveDefault);
  layout->addWidget(buttons);
}

// Returned untrimmed as UTF-8, even after Cancel, so check the dialog's result first; empty means
// this computer.
std::string CServerNameDlg::Name() const { return m_name->text().toStdString(); }

bool CServerNameDlg::SaveAsDefault() const { return m_saveDefault->isChecked(); }

}  // namespace merrowtide::monitor
