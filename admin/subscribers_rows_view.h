// The report-mode list of the Subscribers, Users and Request Files pages: one sorted column over
// a controller's rows, several rows selectable. A model over the controller's vector keeps a list
// of 100,000 members quick to show. Double-click, Insert and Delete call the page back.
#pragma once

#include <QAbstractListModel>
#include <QTreeView>
#include <functional>
#include <string>
#include <vector>

namespace merrowtide::admin {

class RowsModel : public QAbstractListModel {
 public:
  RowsModel(const std::vector<std::string>* rows, QString header, QObject* parent)
      : QAbstractListModel(parent), rows_(rows), header_(std::move(header)) {}
  int rowCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The rows changed: show them again.
  void Refresh();

 private:
  const std::vector<std::string>* rows_;
  QString header_;
};

class RowsView : public QTreeView {
 public:
  RowsView(const std::vector<std::string>* rows, const QString& header, int width, QWidget* parent = nullptr);

  std::function<void()> onInsert;
  std::function<void()> onDelete;
  std::function<void()> onOpen;

  void Refresh();
  // The selected row indexes, ascending.
  std::vector<int> SelectedRows() const;
  void SelectRow(int row, bool add = false);
  int RowCount() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  RowsModel* model_;
};

}  // namespace merrowtide::admin
