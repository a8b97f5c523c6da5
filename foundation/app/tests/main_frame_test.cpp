// The status window under Qt (offscreen): the saved place restored and saved again, the tray icon
// added late by the timer, close hiding to the tray, "&Close" ending the program, the status
// view's tabs, and a screenshot of the window.
#include "foundation/app/main_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>

#include <memory>
#include <set>
#include <string>

#include "foundation/app/service_app.h"
#include "foundation/app/statistics_view.h"
#include "platform/mainloop/tests/qt_environment.h"
#include "platform/paths/temp_root.h"
#include "platform/registry/registry.h"

namespace {

using merrowtide::TempRoot;

const auto* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new merrowtide::testing::QtEnvironment("foundation_app_tests"));

void SetWindowPosition(const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(merrowtide::registry::SetValue(key, "WindowPosition", REG_SZ, text + '\0'),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string WindowPosition() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return "<missing>";
  DWORD type = 0;
  std::string value;
  LONG rc = merrowtide::registry::QueryValue(key, "WindowPosition", &type, &value);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<missing>";
  return value.c_str();
}

// A picture with something drawn in it has more than a handful of colours.
size_t Colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) seen.insert(image.pixel(x, y));
  return seen.size();
}

TEST(WindowPosition, Parse) {
  const struct {
    const char* text;
    bool ok;
    CMainFrame::Placement p;
  } cases[] = {
      {"10 20 300 200 1", true, {10, 20, 300, 200, true}},
      {"-5 0 640 480 0", true, {-5, 0, 640, 480, false}},
      {"  1 2 3 4 5", true, {1, 2, 3, 4, false}},  // only 1 means maximised
      {"10 20 300 200", false, {}},                // four numbers are ignored
      {"10 20 300 x 1", false, {}},
      {"", false, {}},
      {"1 2 3 4 99999999999", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CMainFrame::Placement p;
    ASSERT_EQ(CMainFrame::ParseWindowPosition(c.text, &p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.left, c.p.left);
    EXPECT_EQ(p.top, c.p.top);
    EXPECT_EQ(p.width, c.p.width);
    EXPECT_EQ(p.height, c.p.height);
    EXPECT_EQ(p.maximized, c.p.maximized);
  }
  EXPECT_EQ(CMainFrame::FormatWindowPosition({10, 20, 300, 200, true}), "10 20 300 200 1");
}

// The application object of the window tests: its status window, shown in Qt's loop.
class FrameApp : public CServiceApp {
 public:
  explicit FrameApp(CMainFrame::Options options) : CServiceApp("Merrowtide"), m_options(options) {}
  bool InitInstance() override {
    m_pMainWnd = new CMainFrame(m_options);
    if (!m_pMainWnd->Initialize()) return false;
    if (m_onStart) GetMainLoop()->Post([this] { m_onStart(m_pMainWnd); });
    return true;
  }
  std::function<void(CMainFrame*)> m_onStart;

 private:
  CMainFrame::Options m_options;
};

int RunApp(FrameApp& app) {
  char name[] = "foundation_app_tests";
  char* argv[] = {name, nullptr};
  return AfxWinMain(1, argv);
}

TEST(MainFrame, SavedPlaceIsRestoredAndSavedAgain) {
  const struct {
    const char* saved;
    bool restored;
    bool maximized;
  } cases[] = {
      {"10 20 300 200 1", true, true},
      {"40 50 320 240 0", true, false},
      {"10 20 300 200", false, false},  // ignored: the default place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    TempRoot root;
    SetWindowPosition(c.saved);
    CMainFrame::Options options;
    options.trayAvailable = [] { return false; };
    options.listNames = [](std::vector<std::string>* names) {
      *names = {"announce", "users"};
      return true;
    };
    FrameApp app(options);
    QRect shown, normal;
    bool maximized = false, visible = false;
    app.m_onStart = [&](CMainFrame* frame) {
      QMainWindow* w = frame->Window();
      visible = w->isVisible();
      maximized = w->isMaximized();
      normal = maximized ? QRect() : w->geometry();
      frame->OnCommand(CMainFrame::ID_CLOSE);
    };
    EXPECT_EQ(RunApp(app), 0);
    EXPECT_TRUE(visible) << "without a tray the window is shown";
    EXPECT_EQ(maximized, c.maximized);
    QPoint corner = QGuiApplication::primaryScreen()->availableGeometry().topLeft();
    if (c.restored) {
      CMainFrame::Placement p;
      ASSERT_TRUE(CMainFrame::ParseWindowPosition(c.saved, &p));
      if (!c.maximized) {
        EXPECT_EQ(normal, QRect(p.left, p.top, p.width, p.height).translated(corner));
      }
      // The normal place of a maximised window is saved as it was restored.
      EXPECT_EQ(WindowPosition(), c.saved) << "saved again as it was";
    } else {
      CMainFrame::Placement p;
      ASSERT_TRUE(CMainFrame::ParseWindowPosition(WindowPosition(), &p)) << WindowPosition();
      EXPECT_GT(p.width, 0);
      EXPECT_FALSE(p.maximized);
    }
  }
}

TEST(MainFrame, TrayIconComesWithTheTimerAndCloseThenOnlyHides) {
  TempRoot root;
  bool trayUp = false;
  CMainFrame::Options options;
  options.trayAvailable = [&] { return trayUp; };
  FrameApp app(options);
  bool hiddenOnlyAfterClose = false, stillRunning = false, showStateHidden = false,
       iconAtFirst = true;
  app.m_onStart = [&](CMainFrame* frame) {
    iconAtFirst = frame->m_bTrayIcon;
    trayUp = true;
    frame->OnTimer();  // the 30-second tick
    showStateHidden = frame->m_bTrayIcon && AfxGetApp()->m_nCmdShow == SW_HIDE;
    frame->Window()->close();  // the window's close box
    hiddenOnlyAfterClose = !frame->Window()->isVisible() && !frame->IsDestroyed();
    AfxGetApp()->GetMainLoop()->Post([&, frame] {
      stillRunning = true;
      // The tray menu's "&Close" ends the program.
      QMenu* menu = nullptr;
      for (QObject* child : frame->Window()->children()) {
        if (auto* m = qobject_cast<QMenu*>(child)) menu = m;
      }
      ASSERT_NE(menu, nullptr);
      ASSERT_EQ(menu->actions().size(), 2);
      EXPECT_EQ(menu->actions()[0]->text(), "&Close");
      EXPECT_EQ(menu->actions()[1]->text(), "&About Merrowtide");
      menu->actions()[0]->trigger();
    });
  };
  EXPECT_EQ(RunApp(app), 0);
  EXPECT_FALSE(iconAtFirst);
  EXPECT_TRUE(showStateHidden);
  EXPECT_TRUE(hiddenOnlyAfterClose);
  EXPECT_TRUE(stillRunning);
}

TEST(MainFrame, StatusViewAndScreenshot) {
  {
  TempRoot root;
  SetWindowPosition("30 40 900 700 0");
  CMainFrame::Options options;
  options.trayAvailable = [] { return false; };
  options.listNames = [](std::vector<std::string>* names) {
    *names = {"announce", "users", "dev"};
    return true;
  };
  FrameApp app(options);
  QImage shot;
  std::vector<std::pair<std::string, int>> tabs;
  std::string title;
  QPoint topLeft;
  app.m_onStart = [&](CMainFrame* frame) {
    auto* view = dynamic_cast<CListStatisticsView*>(frame->m_pView);
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < view->Tabs()->count(); ++i)
      tabs.emplace_back(view->Tabs()->tabText(i).toStdString(), view->Tabs()->tabData(i).toInt());
    title = frame->Window()->windowTitle().toStdString();
    topLeft = frame->Window()->geometry().topLeft();
    shot = frame->Window()->grab().toImage();
    frame->OnCommand(CMainFrame::ID_CLOSE);
  };
  EXPECT_EQ(RunApp(app), 0);
  EXPECT_EQ(title, "Merrowtide");
  EXPECT_EQ(tabs, (std::vector<std::pair<std::string, int>>{
                      {"All Lists", -1}, {"announce", 0}, {"users", 1}, {"dev", 2}}));
  ASSERT_FALSE(shot.isNull());
  // Placed where it was saved, and sized to the form, never beyond the saved size.
  EXPECT_EQ(topLeft, QPoint(30, 40) + QGuiApplication::primaryScreen()->availableGeometry().topLeft());
  EXPECT_LT(shot.width(), 900);
  EXPECT_LT(shot.height(), 700);
  EXPECT_GT(Colours(shot), 8u) << "the window drew nothing";
  EXPECT_TRUE(shot.save("status_window.png"));

  }
  // A failed list query leaves only "All Lists".
  TempRoot root;
  CMainFrame::Options options;
  options.trayAvailable = [] { return false; };
  options.listNames = [](std::vector<std::string>*) { return false; };
  FrameApp app2(options);
  int count = -1;
  app2.m_onStart = [&](CMainFrame* frame) {
    count = dynamic_cast<CListStatisticsView*>(frame->m_pView)->Tabs()->count();
    frame->OnCommand(CMainFrame::ID_CLOSE);
  };
  EXPECT_EQ(RunApp(app2), 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
