// The widgets of the Subscribers page: the page itself, the Subscriber Properties dialog and the
// Import Status window; thin views over subscribers_controller.h.
#pragma once

#include <QDialog>
#include <map>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "admin/rows_page.h"
#include "admin/subscribers_controller.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace merrowtide::admin {

class CSubscriberPropertiesDlg : public QDialog {
 public:
  CSubscriberPropertiesDlg(SubscriberValues* values, bool isNew, Prompter& prompter, QWidget* parent);
  void accept() override;
  QLineEdit* AddressEdit() const { return address_; }
  QCheckBox* Check(int id) const;

 private:
  SubscriberValues* values_;
  bool isNew_;
  Prompter& prompter_;
  std::map<int, QWidget*> fields_;
  QLineEdit* address_ = nullptr;
  QLineEdit* posts_ = nullptr;
};

// Window-modal while it runs, so nothing else can start meanwhile; Cancel only sets the flag.
class CImportStatusDlg : public QDialog, public TransferProgress {
 public:
  CImportStatusDlg(bool import, QWidget* parent);
  void SetPercent(int percent) override;
  void SetCounts(int imported, int rejected) override;
  bool Pump() override;
  bool Cancelled() const { return cancelled_; }
  // Escape and Cancel only set the flag; the owner closes the window.
  void reject() override { cancelled_ = true; }

 private:
  QProgressBar* bar_ = nullptr;
  QLabel* imported_ = nullptr;
  QLabel* rejected_ = nullptr;
  bool cancelled_ = false;
  bool pumped_ = false;
  qint64 lastPump_ = 0;
};

class CSubscribersPage : public RowsPage {
 public:
  CSubscribersPage(AdminContext& context, int32_t listId, const std::string& listName);
  void OnSetActive() override;

  SubscribersController& Controller() { return controller_; }

 private:
  AdminContext& context_;
  SubscribersController controller_;
  bool filled_ = false;
};

}  // namespace merrowtide::admin
