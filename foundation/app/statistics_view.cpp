#include "foundation/app/statistics_view.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include "foundation/app/program_icon.h"

namespace {
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
}  // namespace

CListStatisticsView::CListStatisticsView(QWidget* parent) : QWidget(parent) {
  setObjectName("CListStatisticsView");
  auto* outer = new QVBoxLayout(this);
  m_tabs = new QTabBar(this);
  m_tabs->setObjectName("tabLists");
  m_tabs->setExpanding(false);
  outer->addWidget(m_tabs);

  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  top->addWidget(icon);
  top->addWidget(new QLabel("Statistics Since:", this));
  m_since = new QLineEdit(this);
  m_since->setObjectName("editStatisticsSince");
  m_since->setReadOnly(true);
  top->addWidget(m_since, 1);
  outer->addLayout(top);

  auto* groups = new QHBoxLayout;
  auto* incoming = new QGroupBox("Incoming", this);
  auto* in = new QGridLayout(incoming);
  m_lastDate = AddField(in, 0, "Last Message Date", "editLastMessageDate");
  m_newSubscribers = AddField(in, 1, "New Subscribers", "editNewSubscribers");
  m_rejects = AddField(in, 2, "Rejects", "editRejects");
  m_totalIn = AddField(in, 3, "Total Messages", "editTotalIncoming");
  groups->addWidget(incoming);
  auto* outgoing = new QGroupBox("Outgoing", this);
  auto* out = new QGridLayout(outgoing);
  m_totalOut = AddField(out, 0, "Total Messages", "editTotalOutgoing");
  m_unsubscribers = AddField(out, 1, "Unsubscribers", "editUnsubscribers");
  out->setRowStretch(2, 1);
  groups->addWidget(outgoing);
  outer->addLayout(groups);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* clear = new QPushButton("&Clear Stats", this);
  clear->setObjectName("buttonClearStats");  // it clears nothing: the fields are never filled
  buttons->addWidget(clear);
  outer->addLayout(buttons);
  setMinimumSize(420, 260);
}

QLineEdit* CListStatisticsView::AddField(QGridLayout* grid, int row, const char* label,
                                         const char* name) {
  grid->addWidget(new QLabel(label, this), row, 0);
  auto* field = new QLineEdit(this);
  field->setObjectName(name);
  field->setReadOnly(true);
  grid->addWidget(field, row, 1);
  return field;
}

void CListStatisticsView::SetLists(const std::vector<std::string>& names) {
  while (m_tabs->count() > 0) m_tabs->removeTab(0);
  int all = m_tabs->addTab("All Lists");
  m_tabs->setTabData(all, -1);
  int index = 0;
  for (const std::string& name : names) {
    int tab = m_tabs->addTab(Q(name));
    m_tabs->setTabData(tab, index++);
  }
}

void CListStatisticsView::UpdateData() {
  m_since->setText(Q(m_strStatisticsSince));
  m_lastDate->setText(Q(m_strLastMessageDate));
  m_newSubscribers->setText(Q(m_strNewSubscribers));
  m_rejects->setText(Q(m_strRejects));
  m_totalIn->setText(Q(m_strTotalIncoming));
  m_totalOut->setText(Q(m_strTotalOutgoing));
  m_unsubscribers->setText(Q(m_strUnsubscribers));
}
