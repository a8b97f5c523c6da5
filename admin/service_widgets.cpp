/*
 * Builds two alike groups of status label and buttons, one per service, and connects each to its
 * own start and stop logic. A click runs the whole sequence inside the click handler. The logic
 * reports through a callback that updates the label and buttons, and its waits run a nested event
 * loop so the page can repaint.
 */
#include "admin/service_widgets.h"

#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/widget_helpers.h"

namespace merrowtide::admin {

namespace {

// Waits while the page keeps painting; input waits until the sequence ends, as it did.
void WaitPainting(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

ServicePage::ServicePage(service::ServiceManager& manager) : PropertyPage("Service") {
  auto* layout = new QVBoxLayout(this);
  const char* titles[2] = {"&Mailing List Service Status", "&SMTP Service Status"};
  const char* names[2] = {kListServiceName, kSmtpServiceName};
  for (int i = 0; i < 2; ++i) {
    // The lambdas below keep this reference, which holds because groups_ is a member array that
    // lives as long as the page.
    Group& g = groups_[i];
    auto* box = new QGroupBox(titles[i]);
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Status:"), 0, 0);
    g.status = new QLabel;
    g.status->setMinimumWidth(160);
    grid->addWidget(g.status, 0, 1);
    grid->setColumnStretch(1, 1);
    g.start = new QPushButton("Start");
    g.stop = new QPushButton("Stop");
    grid->addWidget(g.start, 0, 2);
    grid->addWidget(g.stop, 0, 3);
    layout->addWidget(box);
    g.controller = std::make_unique<ServiceController>(manager, names[i]);
    g.logic = std::make_unique<ServiceGroup>(*g.controller, WaitPainting, [&g](const ServiceDisplay& d) {
      g.status->setText(Q(d.status));
      g.start->setEnabled(d.startEnabled);
      g.stop->setEnabled(d.stopEnabled);
      // Paints at once, because the manager call that follows "Trying to start..." runs before
      // control returns to an event loop.
      g.status->repaint();
    });
    connect(g.start, &QPushButton::clicked, this, [&g] {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      g.logic->Start();
      QApplication::restoreOverrideCursor();
    });
    connect(g.stop, &QPushButton::clicked, this, [&g] {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      g.logic->Stop();
      QApplication::restoreOverrideCursor();
    });
  }
  layout->addStretch(1);
}

void ServicePage::OnSetActive() {
  // The state is queried on the first activation only; after that, Start and Stop update the
  // display.
  if (shown_) return;
  shown_ = true;
  for (Group& g : groups_) g.logic->FirstShow();
}

}  // namespace merrowtide::admin
