#include "admin/property_sheet.h"

#include <QDialogButtonBox>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace merrowtide::admin {

void PropertyPage::SetModified(bool modified) {
  modified_ = modified;
  if (sheet_ != nullptr) sheet_->PageModified();
}

PropertySheet::PropertySheet(const QString& caption, bool withApply, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabBar(this);
  tabs_->setExpanding(false);
  tabs_->setDrawBase(true);
  // Every tab whole at any font size: the tab bar asks for the width of all its tabs, so the
  // sheet grows to show them rather than hiding the last ones behind scroll arrows.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  stack_ = new QStackedWidget(this);
  stack_->setFrameShape(QFrame::StyledPanel);
  layout->addWidget(tabs_);
  layout->addWidget(stack_, 1);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
  if (withApply) {
    apply_ = buttons->addButton(QDialogButtonBox::Apply);
    apply_->setEnabled(false);
    connect(apply_, &QPushButton::clicked, this, [this] { (void)ApplyAll(); });  // shown on the page
  }
  layout->addWidget(buttons);
  connect(ok_, &QPushButton::clicked, this, &PropertySheet::accept);
  connect(cancel_, &QPushButton::clicked, this, &PropertySheet::reject);
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (reverting_) return;
    if (!SetActivePage(index)) {
      reverting_ = true;
      tabs_->setCurrentIndex(current_);
      reverting_ = false;
    }
  });
  // The keys of every tabbed dialog: Ctrl+Tab and Ctrl+PageDown to the next page, with Shift or
  // PageUp to the one before, wrapping around; the page being left may refuse, as for a click.
  const std::pair<QKeyCombination, int> keys[] = {{Qt::CTRL | Qt::Key_Tab, 1},
                                                  {Qt::CTRL | Qt::Key_PageDown, 1},
                                                  {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, -1},
                                                  {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, -1},
                                                  {Qt::CTRL | Qt::Key_PageUp, -1}};
  for (const auto& [key, step] : keys) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, this, [this, step = step] {
      if (PageCount() < 2 || current_ < 0) return;
      (void)SetActivePage((current_ + step + PageCount()) % PageCount());  // a refusal shows its message
    });
  }
}

void PropertySheet::AddPage(PropertyPage* page) {
  page->sheet_ = this;
  pages_.push_back(page);
  stack_->addWidget(page);
  reverting_ = true;  // adding the first tab selects it: activation waits for the sheet's showing
  tabs_->addTab(page->Caption());
  reverting_ = false;
}

PropertyPage* PropertySheet::FindPage(const QString& caption) const {
  for (PropertyPage* p : pages_)
    if (p->Caption() == caption) return p;
  return nullptr;
}

void PropertySheet::Activate(int index) {
  current_ = index;
  reverting_ = true;
  tabs_->setCurrentIndex(index);
  reverting_ = false;
  stack_->setCurrentIndex(index);
  PropertyPage* page = pages_[index];
  page->shown_ = true;
  page->OnSetActive();
}

bool PropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= PageCount()) return false;
  if (index == current_) return true;
  if (current_ >= 0 && !pages_[current_]->OnKillActive()) return false;
  Activate(index);
  return true;
}

void PropertySheet::showEvent(QShowEvent* event) {
  if (current_ < 0 && !pages_.empty()) {
    Activate(0);
    // The person starts in the first field, not on OK (where a stray Enter would close the sheet).
    if (QWidget* first = FirstField(pages_[0])) first->setFocus(Qt::TabFocusReason);
  }
  QDialog::showEvent(event);
}

QWidget* PropertySheet::FirstField(QWidget* page) {
  for (QWidget* w = page->nextInFocusChain(); w != nullptr && w != page; w = w->nextInFocusChain()) {
    if (!page->isAncestorOf(w)) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(page)) return w;
  }
  return nullptr;
}

bool PropertySheet::ApplyAll() {
  if (current_ >= 0 && !pages_[current_]->OnKillActive()) return false;
  for (int i = 0; i < PageCount(); ++i) {
    PropertyPage* page = pages_[i];
    if (!page->shown_) continue;
    if (!page->OnApply()) {
      if (i != current_) Activate(i);
      return false;
    }
  }
  PageModified();
  return true;
}

void PropertySheet::CancelToClose() { cancel_->setText(tr("Close")); }

void PropertySheet::PageModified() {
  if (apply_ == nullptr) return;
  bool any = false;
  for (PropertyPage* p : pages_) any = any || p->IsModified();
  apply_->setEnabled(any);
}

void PropertySheet::accept() {
  if (!ApplyAll()) return;
  QDialog::accept();
}

}  // namespace merrowtide::admin
