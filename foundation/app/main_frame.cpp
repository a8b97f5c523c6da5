#include "foundation/app/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/app/about_dlg.h"
#include "foundation/app/program_icon.h"
#include "foundation/app/statistics_view.h"
#include "platform/base/windows_types.h"
#include "platform/registry/reg_key.h"

namespace {

// Reads the next decimal integer as sscanf's "%d" does (leading blanks skipped); false when
// there is none or it does not fit an int.
bool NextInt(const char*& p, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  p = end;
  return true;
}

QPoint WorkAreaCorner() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry().topLeft() : QPoint(0, 0);
}

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

// The Qt window: close and minimise go to the tray while the icon is shown; the window's context
// menu carries "About Merrowtide", where the window's system menu had it.
class CMainFrame::FrameWindow final : public QMainWindow {
 public:
  explicit FrameWindow(CMainFrame* frame)
      : QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
        m_frame(frame) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (m_frame->m_bTrayIcon) {
      hide();
      return;
    }
    // Without the icon, closing is closing: the program ends.
    m_frame->OnCommand(ID_CLOSE);
  }
  void changeEvent(QEvent* event) override {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        m_frame->m_bTrayIcon) {
      setWindowState(windowState() & ~Qt::WindowMinimized);
      hide();
    }
  }
  void moveEvent(QMoveEvent* event) override {
    QMainWindow::moveEvent(event);
    KeepNormal();
  }
  void resizeEvent(QResizeEvent* event) override {
    QMainWindow::resizeEvent(event);
    KeepNormal();
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    QString text = Q(m_frame->m_options.aboutMenuText);
    text.remove('&');
    QAction* about = menu.addAction(text);
    if (menu.exec(event->globalPos()) == about) m_frame->OnCommand(ID_APP_ABOUT);
  }

 private:
  void KeepNormal() {
    if (windowState() != Qt::WindowNoState || !isVisible()) return;
    QRect g = geometry();
    m_frame->m_normal[0] = g.x();
    m_frame->m_normal[1] = g.y();
    m_frame->m_normal[2] = g.width();
    m_frame->m_normal[3] = g.height();
  }

  CMainFrame* m_frame;
};

CMainFrame::CMainFrame(merrowtide::app::StatusHost* host) : CMainFrame(host, Options()) {}

CMainFrame::CMainFrame(merrowtide::app::StatusHost* host, Options options)
    : m_pHost(host), m_options(std::move(options)) {}

CMainFrame::~CMainFrame() {
  delete m_pTimer;
  delete m_pTray;
  delete m_pWindow;  // the view goes with it
}

QMainWindow* CMainFrame::Window() const { return m_pWindow; }

bool CMainFrame::ParseWindowPosition(const std::string& text, Placement* out) {
  int v[5];
  const char* p = text.c_str();
  for (int& n : v) {
    if (!NextInt(p, &n)) return false;
  }
  out->left = v[0];
  out->top = v[1];
  out->width = v[2];
  out->height = v[3];
  out->maximized = v[4] == 1;
  return true;
}

std::string CMainFrame::FormatWindowPosition(const Placement& p) {
  return std::to_string(p.left) + " " + std::to_string(p.top) + " " + std::to_string(p.width) +
         " " + std::to_string(p.height) + " " + (p.maximized ? "1" : "0");
}

bool CMainFrame::Initialize() {
  if (QApplication::instance() == nullptr) return true;  // no display: a window without a face

  // 1. The saved place, relative to the work area. Only a REG_SZ value counts.
  Placement saved;
  bool haveSaved = false;
  DWORD type = REG_NONE;
  std::string value;
  if (merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, m_options.registryKey,
                                       "WindowPosition", &value, &type) == ERROR_SUCCESS &&
      type == REG_SZ) {
    haveSaved = ParseWindowPosition(value, &saved);
  }
  if (haveSaved && saved.maximized && m_pHost != nullptr)
    m_pHost->SetShowCommand(SW_SHOWMAXIMIZED);

  // 2. The frame.
  m_pWindow = new FrameWindow(this);
  m_pWindow->setWindowTitle(Q(m_options.title));
  m_pWindow->setWindowIcon(ProgramIcon());

  // 3. The view as the frame's pane, and the frame sized to fit it (shrinking only).
  if (m_options.createView) {
    m_pView = m_options.createView(m_pWindow);
  } else {
    auto* view = new CListStatisticsView(m_pWindow);
    std::vector<std::string> names;
    if (!m_options.listNames || !m_options.listNames(&names)) names.clear();
    view->SetLists(names);
    view->UpdateData();
    m_pView = view;
  }
  // A form view scrolls when its frame is smaller than the form.
  auto* scroll = new QScrollArea(m_pWindow);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(m_pView);
  m_pWindow->setCentralWidget(scroll);
  QSize fit = m_pView->sizeHint().expandedTo(m_pView->minimumSizeHint());
  QRect rect = haveSaved ? QRect(saved.left, saved.top, saved.width, saved.height)
                         : QRect(QPoint(0, 0), fit);
  rect.setSize(rect.size().boundedTo(fit));
  rect.translate(WorkAreaCorner());
  m_pWindow->setGeometry(rect);
  m_normal[0] = rect.x();
  m_normal[1] = rect.y();
  m_normal[2] = rect.width();
  m_normal[3] = rect.height();

  // 4. The tray icon; with it the window starts hidden.
  AddTrayIcon();

  // 5. Timer 1 retries the icon while it is missing.
  m_pTimer = new QTimer;
  m_pTimer->setInterval(kTrayRetryMs);
  QObject::connect(m_pTimer, &QTimer::timeout, [this] { OnTimer(); });
  m_pTimer->start();

  ShowWindow(m_pHost != nullptr ? m_pHost->ShowCommand() : SW_SHOWNORMAL);
  return true;
}

bool CMainFrame::AddTrayIcon() {
  bool available = m_options.trayAvailable ? m_options.trayAvailable()
                                           : QSystemTrayIcon::isSystemTrayAvailable();
  if (!available) {
    m_bTrayIcon = false;
    return false;
  }
  if (m_pTray == nullptr) {
    m_pTray = new QSystemTrayIcon(ProgramIcon());
    m_pTray->setToolTip(Q(m_options.trayTip));
    auto* menu = new QMenu(m_pWindow);
    QObject::connect(menu->addAction("&Close"), &QAction::triggered,
                     [this] { OnCommand(ID_CLOSE); });
    QObject::connect(menu->addAction(Q(m_options.aboutMenuText)), &QAction::triggered,
                     [this] { OnCommand(ID_APP_ABOUT); });
    m_pTray->setContextMenu(menu);
    QObject::connect(m_pTray, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::DoubleClick) OnCommand(ID_TRAY_DBLCLK);
                     });
  }
  m_pTray->show();
  m_bTrayIcon = true;
  if (m_pHost != nullptr) m_pHost->SetShowCommand(SW_HIDE);
  return true;
}

void CMainFrame::OnTimer() {
  if (!m_bTrayIcon && !m_bDestroyed) AddTrayIcon();
}

void CMainFrame::ShowWindow(int nCmdShow) {
  if (m_pWindow == nullptr || m_bDestroyed) return;
  switch (nCmdShow) {
    case SW_HIDE: m_pWindow->hide(); break;
    case SW_SHOWMAXIMIZED: m_pWindow->showMaximized(); break;
    default: m_pWindow->showNormal();
  }
}

void CMainFrame::OnCommand(int id) {
  switch (id) {
    case ID_CLOSE:
      DestroyWindow();
      break;
    case ID_APP_ABOUT: {
      CAboutDlg dialog(m_pWindow, m_options.aboutAppName, m_options.aboutProductLine);
      dialog.exec();
      break;
    }
    case ID_TRAY_MENU:  // the tray's own context menu stands for it
    case ID_TRAY_DBLCLK:
    default:
      break;
  }
}

void CMainFrame::SavePlacement() {
  if (m_pWindow == nullptr) return;
  QRect normal = m_pWindow->isMaximized()
                     ? QRect(m_normal[0], m_normal[1], m_normal[2], m_normal[3])
                     : m_pWindow->geometry();
  normal.translate(-WorkAreaCorner());
  Placement p{normal.x(), normal.y(), normal.width(), normal.height(), m_pWindow->isMaximized()};
  merrowtide::registry::Key key;
  if (key.Create(HKEY_LOCAL_MACHINE, m_options.registryKey) != ERROR_SUCCESS) {
    return;  // the registry says why in its own log; the window closes all the same
  }
  std::string text = FormatWindowPosition(p);
  text.push_back('\0');
  // Same as above: a place that cannot be saved never keeps the window from closing.
  (void)merrowtide::registry::SetValue(key.get(), "WindowPosition", REG_SZ, text);
}

void CMainFrame::DestroyWindow() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  SavePlacement();
  if (m_pTimer != nullptr) m_pTimer->stop();
  if (m_pTray != nullptr) m_pTray->hide();
  // Hidden now and deleted with this object: this may run inside a handler of the window or of
  // the tray menu, which must not be deleted under it.
  if (m_pWindow != nullptr) m_pWindow->hide();
  if (m_pHost != nullptr) m_pHost->OnWindowDestroyed(this);
}
