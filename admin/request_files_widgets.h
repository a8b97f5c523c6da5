// The widgets of the Request Files page and the Request File Properties dialog; thin views over
// request_files_controller.h.
#pragma once

#include <QDialog>
#include <map>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "admin/request_files_controller.h"
#include "admin/rows_page.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace merrowtide::admin {

class CRequestFilePropertiesDlg : public QDialog {
 public:
  // Edits *values (the text with LF line ends, as the edit holds it); changed only on OK.
  CRequestFilePropertiesDlg(RequestFileValues* values, AdminContext& context, QWidget* parent);
  void accept() override;
  QLineEdit* Description() const { return description_; }
  QPlainTextEdit* Text() const { return text_; }
  QPushButton* ImportButton() const { return import_; }

 private:
  RequestFileValues* values_;
  std::string start_;
  std::string shownText_;  // the bytes the text edit was filled from (LF line ends)
  AdminContext& context_;
  QLineEdit* description_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QPushButton* import_ = nullptr;
  std::map<int, QWidget*> fields_;
};

class CRequestFilesPage : public RowsPage {
 public:
  explicit CRequestFilesPage(AdminContext& context);
  void OnSetActive() override;

  RequestFilesController& Controller() { return controller_; }

 private:
  RequestFilesController controller_;
  bool filled_ = false;
};

}  // namespace merrowtide::admin
