// CListStatisticsView: the list server's status view. A tab per list ("All Lists" first, item
// data -1, then the lists with 0, 1, 2 ...), the statistics fields of the "Incoming" and
// "Outgoing" groups, which stay empty, and "&Clear Stats", which does nothing.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QLineEdit;
class QTabBar;

class CListStatisticsView : public QWidget {
 public:
  explicit CListStatisticsView(QWidget* parent = nullptr);

  // "All Lists" and then one tab per name, in the order given.
  void SetLists(const std::vector<std::string>& names);
  // Fills the fields from the view's strings.
  void UpdateData();

  QTabBar* Tabs() const { return m_tabs; }

  // The seven strings of the fields, all empty.
  std::string m_strStatisticsSince, m_strLastMessageDate, m_strNewSubscribers, m_strRejects,
      m_strTotalIncoming, m_strTotalOutgoing, m_strUnsubscribers;

 private:
  QLineEdit* AddField(class QGridLayout* grid, int row, const char* label, const char* name);

  QTabBar* m_tabs = nullptr;
  QLineEdit *m_since = nullptr, *m_lastDate = nullptr, *m_newSubscribers = nullptr,
            *m_rejects = nullptr, *m_totalIn = nullptr, *m_totalOut = nullptr,
            *m_unsubscribers = nullptr;
};
