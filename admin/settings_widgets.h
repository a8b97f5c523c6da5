// The widgets of the server settings pages: thin views over the controllers of
// settings_controllers.h.
#pragma once

#include <QDialog>
#include <map>
#include <memory>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "admin/settings_controllers.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace merrowtide::admin {

class GeneralPage : public PropertyPage {
 public:
  explicit GeneralPage(AdminContext& context);
  bool OnKillActive() override;
  bool OnApply() override;
  GeneralController& Controller() { return controller_; }
  QLineEdit* Field(int id) const;

 private:
  void Load();
  void Store();
  AdminContext& context_;
  GeneralController controller_;
  std::map<int, QWidget*> fields_;
};

class AdvancedPage : public PropertyPage {
 public:
  explicit AdvancedPage(AdminContext& context);
  bool OnKillActive() override;
  bool OnApply() override;
  AdvancedController& Controller() { return controller_; }
  QLineEdit* Field(int id) const;
  QPushButton* ResetButton() const { return reset_; }
  QPushButton* HeadersButton() const { return headers_; }

 private:
  void Load();
  void Store();
  AdminContext& context_;
  AdvancedController controller_;
  std::map<int, QWidget*> fields_;
  QPushButton* reset_ = nullptr;
  QPushButton* headers_ = nullptr;
};

class MessageHeadersDlg : public QDialog {
 public:
  MessageHeadersDlg(AdminContext& context, QWidget* parent);
  void accept() override;
  QComboBox* Combo(int index) const { return combos_[index]; }

 private:
  HeadersController controller_;
  QComboBox* combos_[3] = {};
};

class DatabaseSecurityPage : public PropertyPage {
 public:
  explicit DatabaseSecurityPage(AdminContext& context);
  bool OnKillActive() override;
  bool OnApply() override;
  QLineEdit* UserEdit() const { return user_; }
  QLineEdit* PasswordEdit() const { return password_; }

 private:
  void Store();
  AdminContext& context_;
  DatabaseSecurityController controller_;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
};

// The database maintenance page (pack and re-index), offered for FoxPro data sources only.
class MaintenancePage : public PropertyPage {
 public:
  explicit MaintenancePage(AdminContext& context);
  QPushButton* PackButton() const { return pack_; }
  QLabel* Text() const { return text_; }

 private:
  AdminContext& context_;
  QPushButton* pack_ = nullptr;
  QLabel* text_ = nullptr;
};

}  // namespace merrowtide::admin
