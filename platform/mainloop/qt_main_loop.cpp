#include "platform/mainloop/qt_main_loop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdlib>

namespace merrowtide::mainloop {

namespace {
QEvent::Type WakeEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
}  // namespace

class QtMainLoop::Receiver final : public QObject {
 public:
  explicit Receiver(QtMainLoop* loop) : m_loop(loop) {}
  bool event(QEvent* e) override {
    if (e->type() != WakeEventType()) return QObject::event(e);
    m_loop->OnWake();
    return true;
  }

 private:
  QtMainLoop* m_loop;
};

QtMainLoop::QtMainLoop(int& argc, char** argv) {
  if (QApplication::instance() == nullptr) m_ownApp = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  m_receiver = new Receiver(this);
}

QtMainLoop::~QtMainLoop() {
  EndLoop();
  delete m_receiver;  // Qt drops the wake events still posted to it
  m_ownApp.reset();
}

int QtMainLoop::Exec() { return QApplication::exec(); }

void QtMainLoop::Wake() {
  if (m_wakePending.exchange(true)) return;
  QCoreApplication::postEvent(m_receiver, new QEvent(WakeEventType()));
}

void QtMainLoop::OnWake() {
  // Cleared before draining: a call queued from now on posts a fresh wake.
  m_wakePending.store(false);
  DrainQueue();
}

void QtMainLoop::ExitExec(int code) { QCoreApplication::exit(code); }

bool HasDisplay() {
  return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") || EnvSet("QT_QPA_PLATFORM");
}

std::unique_ptr<MainLoop> CreateMainLoop(bool interactive, int& argc, char** argv) {
  if (interactive && HasDisplay()) return std::make_unique<QtMainLoop>(argc, argv);
  return std::make_unique<PlainMainLoop>();
}

}  // namespace merrowtide::mainloop
