// The widgets of the Mailing Lists page, the List Properties sheet and the Message Properties
// dialog: thin views over list_controllers.h.
#pragma once

#include <QDialog>
#include <exception>
#include <map>

#include "admin/admin_context.h"
#include "admin/list_controllers.h"
#include "admin/property_sheet.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace merrowtide::admin {

class MessagePropertiesDlg : public QDialog {
 public:
  // Edits *text (LF line ends); *text changes only on OK.
  MessagePropertiesDlg(const QString& caption, std::string* text, Prompter& prompter,
                       QWidget* parent);
  void accept() override;
  QPlainTextEdit* Edit() const { return edit_; }
  QPushButton* ImportButton() const { return import_; }

 private:
  std::string* text_;
  Prompter& prompter_;
  MessageTextController controller_;
  std::string shown_;  // the bytes the edit was filled from (LF line ends)
  QPlainTextEdit* edit_ = nullptr;
  QPushButton* import_ = nullptr;
};

class ListGeneralPage : public PropertyPage {
 public:
  explicit ListGeneralPage(ListSheetModel& model, Prompter& prompter);
  void OnSetActive() override;
  bool OnKillActive() override;
  bool OnApply() override;
  QLineEdit* Field(int id) const;
  QComboBox* ListType() const { return type_; }

 private:
  void Store();
  void UpdateModerator();
  ListSheetModel& model_;
  Prompter& prompter_;
  std::map<int, QWidget*> fields_;
  QComboBox* type_ = nullptr;
};

class ListOptionsPage : public PropertyPage {
 public:
  explicit ListOptionsPage(ListSheetModel& model);
  bool OnKillActive() override;
  bool OnApply() override;

 private:
  void Store();
  void UpdateEnabled();
  ListSheetModel& model_;
  std::map<int, QWidget*> fields_;
  QCheckBox *subscriberPosting_, *allowSubscribers_, *nonSubscriberPosting_, *listSubscribing_,
      *confirm_, *probing_, *sizeLimit_;
  QLineEdit *purge_, *probeFrequency_, *upperLimit_;
  QDateTimeEdit* probeSent_;
};

class ListDigestPage : public PropertyPage {
 public:
  explicit ListDigestPage(ListSheetModel& model);
  bool OnKillActive() override;
  bool OnApply() override;

 private:
  void Store();
  void UpdateEnabled();
  ListSheetModel& model_;
  std::map<int, QWidget*> fields_;
  QCheckBox* allow_;
  QLineEdit *threshold_, *volume_;
  QComboBox* type_;
  QDateTimeEdit* sent_;
};

class ListPropertiesSheet : public PropertySheet {
 public:
  ListPropertiesSheet(AdminContext& context, ListSheetModel& model, QWidget* parent);
  void accept() override;
  // A component failure while writing the properties back, rethrown by the caller after exec.
  std::exception_ptr Failure() const { return failure_; }

 private:
  ListSheetModel& model_;
  std::exception_ptr failure_;
};

// Runs the sheet modally; true for OK. A component failure is rethrown as ComError.
bool RunListPropertiesSheet(AdminContext& context, ListSheetModel& model, QWidget* parent);

class MailingListsPage : public PropertyPage {
 public:
  explicit MailingListsPage(AdminContext& context);
  void OnSetActive() override;
  QTreeWidget* View() const { return view_; }
  MailingListsController& Controller() { return controller_; }
  void AddList();
  void EditSelected();
  void DeleteSelected();
  // How the sheet is run: the real one, or a test's stand-in.
  void SetSheetRunner(ListSheetRunner runner) { runner_ = std::move(runner); }

 private:
  void Refill();
  std::vector<int> Selected() const;
  AdminContext& context_;
  MailingListsController controller_;
  QTreeWidget* view_ = nullptr;
  ListSheetRunner runner_;
  bool filled_ = false;
};

}  // namespace merrowtide::admin
