// A property sheet on Qt Widgets with the behaviour the pages rely on: tabs of pages, OK, Cancel
// and optionally Apply; a page may refuse to be left (OnKillActive) and the sheet stays on it;
// Apply and OK apply only the pages that were ever shown (a page never opened keeps nothing to
// save); a page's modified mark enables Apply; CancelToClose renames Cancel once something was
// applied, since Cancel undoes nothing already written.
//
// Keys: the sheet opens with the focus in the first field of its first page; Ctrl+Tab and
// Ctrl+PageDown go to the next page, Ctrl+Shift+Tab and Ctrl+PageUp to the one before.
//
// OK runs OnKillActive of the current page and then OnApply of every shown page in tab order,
// stopping at the first page that answers false (the sheet then shows that page).
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

class QDialogButtonBox;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace merrowtide::admin {

class PropertySheet;

class PropertyPage : public QWidget {
 public:
  explicit PropertyPage(const QString& caption, QWidget* parent = nullptr)
      : QWidget(parent), caption_(caption) {}

  const QString& Caption() const { return caption_; }
  // Each time the page becomes the current one; the first time after it is first shown.
  virtual void OnSetActive() {}
  // Leaving the page, and before OK: exchange and validate; false keeps the page (and the
  // focus on the bad field).
  [[nodiscard]] virtual bool OnKillActive() { return true; }
  // Apply or OK, for pages that were shown: save; false keeps the sheet open on this page.
  [[nodiscard]] virtual bool OnApply() { return true; }

  void SetModified(bool modified);
  bool IsModified() const { return modified_; }
  bool WasShown() const { return shown_; }
  PropertySheet* Sheet() const { return sheet_; }

 private:
  friend class PropertySheet;
  QString caption_;
  PropertySheet* sheet_ = nullptr;
  bool modified_ = false;
  bool shown_ = false;
};

class PropertySheet : public QDialog {
 public:
  PropertySheet(const QString& caption, bool withApply, QWidget* parent = nullptr);

  // Takes ownership. Pages are added before the sheet is shown.
  void AddPage(PropertyPage* page);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  PropertyPage* Page(int index) const { return pages_[index]; }
  int ActiveIndex() const { return current_; }
  // Moves to another page as a tab click does: false when the current page refuses to be left.
  bool SetActivePage(int index);
  PropertyPage* FindPage(const QString& caption) const;

  // Runs the current page's leave check and every shown page's apply; true when all succeeded.
  [[nodiscard]] bool ApplyAll();
  void CancelToClose();
  void PageModified();

  QPushButton* OkButton() const { return ok_; }
  // The first widget of page that Tab would reach (an enabled field), or null.
  static QWidget* FirstField(QWidget* page);
  QPushButton* CancelButton() const { return cancel_; }
  QPushButton* ApplyButton() const { return apply_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Activate(int index);

  QTabBar* tabs_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
  std::vector<PropertyPage*> pages_;
  int current_ = -1;
  bool reverting_ = false;
};

}  // namespace merrowtide::admin
