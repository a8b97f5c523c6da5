/*
 * Shows a vector of strings owned elsewhere as a one-column list and turns keys and double-clicks
 * into callbacks. The model holds a pointer to the vector and reads it at each request, so the
 * vector must outlive the view, and whoever changes it must call Refresh afterwards.
 */
#include "admin/subscribers_rows_view.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <algorithm>

#include "admin/widget_helpers.h"

namespace merrowtide::admin {

int RowsModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_->size());
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the vector's present size, since the vector can shrink before the
  // view is told.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(rows_->size()))
    return QVariant();
  return Q((*rows_)[static_cast<size_t>(index.row())]);
}

QVariant RowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role == Qt::DisplayRole && orientation == Qt::Horizontal && section == 0) return header_;
  return QVariant();
}

void RowsModel::Refresh() {
  // The vector has already changed by now; the empty reset makes attached views drop their cached
  // state and ask again.
  beginResetModel();
  endResetModel();
}

RowsView::RowsView(const std::vector<std::string>* rows, const QString& title, int width, QWidget* parent)
    : QTreeView(parent), model_(new RowsModel(rows, title, this)) {
  setModel(model_);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setColumnWidth(0, width);
  header()->setStretchLastSection(true);
  setMinimumWidth(width + 24);
  connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex&) {
    // Tested at the time of the call, so the page may set the hook after construction.
    if (onOpen) onOpen();
  });
  OpenRowOnEnter(this, [this] {
    if (onOpen) onOpen();
  });
}

// Rows move when others are added or removed, so the selection starts afresh.
void RowsView::Refresh() { model_->Refresh(); }

int RowsView::RowCount() const { return model_->rowCount(QModelIndex()); }

std::vector<int> RowsView::SelectedRows() const {
  std::vector<int> out;
  if (selectionModel() == nullptr) return out;
  for (const QModelIndex& index : selectionModel()->selectedRows()) out.push_back(index.row());
  // Qt does not promise selectedRows() in row order, so the order is made here.
  std::sort(out.begin(), out.end());
  return out;
}

void RowsView::SelectRow(int row, bool add) {
  QModelIndex index = model_->index(row, 0);
  selectionModel()->select(index, (add ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
                                      QItemSelectionModel::Rows);
  // NoUpdate moves the keyboard position without disturbing the selection just made.
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

// A key whose hook is not set falls through to the tree view's own handling.
void RowsView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Insert && onInsert) {
    onInsert();
    return;
  }
  if (event->key() == Qt::Key_Delete && onDelete) {
    onDelete();
    return;
  }
  QTreeView::keyPressEvent(event);
}

}  // namespace merrowtide::admin
