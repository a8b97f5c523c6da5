/*
 * Lays out a list beside a column of buttons and routes both button clicks and the view's own
 * events to the same three handlers. Each handler runs a command it was given and refreshes the
 * view only when the command returns true. Build must run before Connect, which uses the view and
 * buttons it creates.
 */
#include "admin/rows_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/subscribers_rows_view.h"

namespace merrowtide::admin {

void AddButtonColumn(QBoxLayout* layout, const std::vector<ColumnButton>& column,
                     std::map<int, QPushButton*>* buttons) {
  auto* box = new QVBoxLayout;
  for (const ColumnButton& b : column) {
    auto* button = new QPushButton(b.text);
    (*buttons)[b.id] = button;
    box->addWidget(button);
  }
  box->addStretch(1);
  layout->addLayout(box);
}

QPushButton* RowsPage::Button(int id) const {
  // A find, not operator[], so asking for an unknown id returns null without adding an entry.
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void RowsPage::Build(const std::vector<std::string>* rows, const QString& header, int width,
                     const std::vector<ColumnButton>& own) {
  auto* layout = new QHBoxLayout(this);
  view_ = new RowsView(rows, header, width);
  layout->addWidget(view_, 1);
  std::vector<ColumnButton> column = {{1002, "&Add..."}, {1003, "&Edit..."}, {1004, "&Delete..."}};
  column.insert(column.end(), own.begin(), own.end());
  AddButtonColumn(layout, column, &buttons_);
}

void RowsPage::Connect(std::function<bool()> add, Command edit, Command remove) {
  // The lambda owns the moved command and is copied to the button and the view, so neither depends
  // on this call's locals.
  auto onAdd = [this, add = std::move(add)] {
    if (add()) view_->Refresh();
  };
  auto onEdit = [this, edit = std::move(edit)] {
    if (edit(view_->SelectedRows())) view_->Refresh();
  };
  auto onDelete = [this, remove = std::move(remove)] {
    if (remove(view_->SelectedRows())) view_->Refresh();
  };
  connect(buttons_[1002], &QPushButton::clicked, this, onAdd);
  connect(buttons_[1003], &QPushButton::clicked, this, onEdit);
  connect(buttons_[1004], &QPushButton::clicked, this, onDelete);
  view_->onInsert = onAdd;
  view_->onDelete = onDelete;
  view_->onOpen = onEdit;
}

}  // namespace merrowtide::admin
