// The widgets of the server settings pages: thin views over the controllers of
// settings_controllers.h.
#pragma once

#include <QDialog>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "admin/settings_controllers.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace merrowtide::admin {

// The line edit of a control id shows one text of a controller's fields.
template <class Fields>
struct FieldText {
  int id;
  std::string Fields::*text;
};

// What the General and Advanced pages share: line edits over the texts of the controller's
// fields. Leaving the page validates them; Apply saves them and turns Cancel into Close; a
// refused field gets the focus.
template <class PageController>
class SettingsTextsPage : public PropertyPage {
 public:
  using Fields = decltype(PageController::fields);

  bool OnKillActive() override;
  bool OnApply() override;
  PageController& Controller() { return controller_; }
  QLineEdit* Field(int id) const;

 protected:
  SettingsTextsPage(const QString& caption, AdminContext& context, std::span<const FieldText<Fields>> texts);
  void Load();
  void Store();
  // Once the edits are in fields_: shows the texts, and an edit by hand marks the page modified.
  void Start();
  // A "..." button in column 2 of row: stores the page's texts, and shows the path that browse
  // chose in the edit of id.
  void AddBrowseButton(QGridLayout* grid, int row, int id, bool (PageController::*browse)());

  AdminContext& context_;
  PageController controller_;
  std::map<int, QWidget*> fields_;

 private:
  std::span<const FieldText<Fields>> texts_;
};

class GeneralPage : public SettingsTextsPage<GeneralController> {
 public:
  explicit GeneralPage(AdminContext& context);
};

class AdvancedPage : public SettingsTextsPage<AdvancedController> {
 public:
  explicit AdvancedPage(AdminContext& context);
  QPushButton* ResetButton() const { return reset_; }
  QPushButton* HeadersButton() const { return headers_; }

 private:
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
