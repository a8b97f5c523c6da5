// The widgets of the Users page: the page, the User Properties sheet with its General and Alias
// pages, and the Edit Alias dialog; thin views over users_controller.h.
#pragma once

#include <QDialog>
#include <map>

#include "admin/admin_context.h"
#include "admin/property_sheet.h"
#include "admin/rows_page.h"
#include "admin/users_controller.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace merrowtide::admin {

class CEditAliasDlg : public QDialog {
 public:
  // *alias holds the text to start with and receives the lower-cased alias on OK.
  CEditAliasDlg(const QString& caption, std::string* alias, const std::vector<std::string>& pageAliases,
                AdminContext& context, QWidget* parent);
  void accept() override;
  QLineEdit* Edit() const { return edit_; }

 private:
  std::string* alias_;
  std::string start_;
  const std::vector<std::string>& pageAliases_;
  AdminContext& context_;
  QLineEdit* edit_ = nullptr;
};

class CUserGeneralPage : public PropertyPage {
 public:
  CUserGeneralPage(UserValues& values, AdminContext& context);
  bool OnKillActive() override;
  bool OnApply() override;
  QLineEdit* AddressEdit() const { return address_; }
  QLineEdit* PasswordEdit() const { return password_; }

 private:
  UserValues& values_;
  AdminContext& context_;
  std::string kept_;  // the address when the page was first shown
  QLineEdit* address_ = nullptr;
  QLineEdit* password_ = nullptr;
  std::map<int, QWidget*> fields_;
};

class CUserAliasPage : public PropertyPage {
 public:
  CUserAliasPage(UserValues& values, AdminContext& context);
  QListWidget* List() const { return list_; }
  QPushButton* Button(int id) const;

 private:
  void Add();
  void Edit();
  void Delete();

  UserValues& values_;
  AdminContext& context_;
  QListWidget* list_ = nullptr;
  std::map<int, QPushButton*> buttons_;
};

// Edits *values in place; the caller uses them only when the sheet ends with OK.
class CUserPropertiesSheet : public PropertySheet {
 public:
  CUserPropertiesSheet(UserValues* values, AdminContext& context, QWidget* parent);
  CUserGeneralPage* General() const { return general_; }
  CUserAliasPage* Aliases() const { return aliases_; }

 private:
  CUserGeneralPage* general_ = nullptr;
  CUserAliasPage* aliases_ = nullptr;
};

class CUsersPage : public RowsPage {
 public:
  explicit CUsersPage(AdminContext& context);
  void OnSetActive() override;
  // A user made by the Subscribers page.
  void UserAdded(const std::string& address);

  UsersController& Controller() { return controller_; }

 private:
  UsersController controller_;
};

}  // namespace merrowtide::admin
