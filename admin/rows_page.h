// The frame of the pages that list rows (Subscribers, Users, Request Files): the rows view
// filling the page and, at its right, a column of buttons - Add, Edit and Delete, then the
// page's own - whose three commands also run from the view (Insert, Delete, double click, Enter).
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/property_sheet.h"

class QBoxLayout;
class QPushButton;

namespace merrowtide::admin {

class RowsView;

// A button of a column: its control id and its text.
struct ColumnButton {
  int id;
  const char* text;
};

// Appends to layout a column of buttons, top-aligned, in the order given; each is kept in
// *buttons under its id.
void AddButtonColumn(QBoxLayout* layout, const std::vector<ColumnButton>& column,
                     std::map<int, QPushButton*>* buttons);

class RowsPage : public PropertyPage {
 public:
  RowsView* View() const { return view_; }
  // The button of a control id (1002 Add, 1003 Edit, 1004 Delete, or one of the page's own).
  QPushButton* Button(int id) const;

 protected:
  using PropertyPage::PropertyPage;

  // Lays out the view over rows (its column's header and width) and the button column, the
  // page's own buttons after Delete.
  void Build(const std::vector<std::string>* rows, const QString& header, int width,
             const std::vector<ColumnButton>& own = {});
  // Add, Edit and Delete call the controller's commands, Edit and Delete on the selected rows;
  // the view shows the rows again when a command says they changed.
  template <class Controller>
  void RunCommands(Controller& controller) {
    Connect([&controller] { return controller.Add(); },
            [&controller](const std::vector<int>& rows) { return controller.Edit(rows); },
            [&controller](const std::vector<int>& rows) { return controller.Delete(rows); });
  }

 private:
  using Command = std::function<bool(const std::vector<int>& selected)>;
  void Connect(std::function<bool()> add, Command edit, Command remove);

  RowsView* view_ = nullptr;
  std::map<int, QPushButton*> buttons_;
};

}  // namespace merrowtide::admin
