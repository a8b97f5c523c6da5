// The status window under Qt (offscreen), hosted by a real application object: the saved place
// restored and saved again, the tray icon added late by the timer, close hiding to the tray,
// "&Close" ending the program (and only the main window's end doing so), the status view's tabs,
// and a screenshot of the window.
#include "foundation/app/main_frame.h"

#include <gtest/gtest.h>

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

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "foundation/app/service_app.h"
#include "foundation/app/statistics_view.h"
#include "testing/temp_root.h"
#include "platform/mainloop/tests/qt_environment.h"
#include "platform/registry/reg_key.h"

namespace {

using merrowtide::testing::TempRoot;

const auto* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new merrowtide::testing::QtEnvironment("foundation_app_tests"));

constexpr char kFrameKey[] = "Software\\Korvane\\Merrowtide";

// data is stored as given: a REG_SZ value normally ends in its terminating zero.
void SetWindowPosition(const std::string& data, DWORD type = REG_SZ) {
  merrowtide::registry::Key key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kFrameKey), ERROR_SUCCESS);
  ASSERT_EQ(merrowtide::registry::SetValue(key.get(), "WindowPosition", type, data), ERROR_SUCCESS);
}

// The saved place as text, "<missing>" without one, "<type N>" when it is not a REG_SZ.
std::string WindowPosition() {
  DWORD type = REG_NONE;
  std::string value;
  if (merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE, kFrameKey, "WindowPosition", &value,
                                       &type) != ERROR_SUCCESS)
    return "<missing>";
  if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
  return value;
}

// Saves a screenshot beside the test program's working folder and says where.
void SaveScreenshot(const QImage& shot, const std::string& name) {
  std::string path = (std::filesystem::current_path() / name).string();
  EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
  std::printf("screenshot: %s\n", path.c_str());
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
    auto* frame = new CMainFrame(this, m_options);
    m_pMainWnd.reset(frame);
    if (!frame->Initialize()) return false;
    // Before Run the loop takes every call.
    if (m_onStart) {
      EXPECT_TRUE(GetMainLoop()->Post([this, frame] { m_onStart(frame); }));
    }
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
    const char* text;
    bool terminated;  // stored with its terminating zero, as the window writes it
    DWORD type;
    bool restored;
    bool maximized;
  } cases[] = {
      {"10 20 300 200 1", true, REG_SZ, true, true},
      {"40 50 320 240 0", true, REG_SZ, true, false},
      {"40 50 320 240 0", false, REG_SZ, true, false},  // written by hand, without the zero
      // ignored: the default place
      {"10 20 300 200", true, REG_SZ, false, false},
      {"40 50 320 240 0", true, REG_EXPAND_SZ, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.terminated ? " (terminated)" : "") + " type " +
                 std::to_string(c.type));
    TempRoot root;
    SetWindowPosition(c.terminated ? std::string(c.text) + '\0' : std::string(c.text), c.type);
    CMainFrame::Options options;
    options.trayAvailable = [] { return false; };
    options.listNames = [](std::vector<std::string>* names) {
      *names = {"announce", "users"};
      return true;
    };
    FrameApp app(options);
    QRect normal;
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
      ASSERT_TRUE(CMainFrame::ParseWindowPosition(c.text, &p));
      if (!c.maximized) {
        EXPECT_EQ(normal, QRect(p.left, p.top, p.width, p.height).translated(corner));
      }
      // The normal place of a maximised window is saved as it was restored.
      EXPECT_EQ(WindowPosition(), c.text) << "saved again as it was";
    } else {
      int left = 0, top = 0;
      ASSERT_EQ(std::sscanf(c.text, "%d %d", &left, &top), 2);
      EXPECT_NE(normal.topLeft(), QPoint(left, top) + corner) << "placed where it was not saved";
      CMainFrame::Placement p;
      ASSERT_TRUE(CMainFrame::ParseWindowPosition(WindowPosition(), &p)) << WindowPosition();
      EXPECT_GT(p.width, 0);
      EXPECT_FALSE(p.maximized);
    }
  }
}

// Other windows come and go while the program runs: a window of the application that is not its
// main window, and a window without a host, end without ending the loop.
TEST(MainFrame, OnlyTheMainWindowsEndEndsTheProgram) {
  TempRoot root;
  CMainFrame::Options options;
  options.trayAvailable = [] { return false; };
  FrameApp app(options);
  std::vector<std::string> ranOn;
  std::vector<bool> shown;
  app.m_onStart = [&](CMainFrame* main) {
    CMainFrame::Options other = options;
    other.registryKey = "Software\\Korvane\\Merrowtide\\Other";
    for (merrowtide::app::StatusHost* host : {static_cast<merrowtide::app::StatusHost*>(&app),
                                              static_cast<merrowtide::app::StatusHost*>(nullptr)}) {
      auto frame = std::make_unique<CMainFrame>(host, other);
      ASSERT_TRUE(frame->Initialize());
      shown.push_back(frame->Window()->isVisible());
      frame->OnCommand(CMainFrame::ID_CLOSE);
      EXPECT_TRUE(frame->IsDestroyed());
    }
    // A call queued after an unwanted quit would be dropped: this one must still run.
    ASSERT_TRUE(AfxGetApp()->GetMainLoop()->Post([&, main] {
      ranOn.push_back("after the other windows");
      main->OnCommand(CMainFrame::ID_CLOSE);
      EXPECT_TRUE(AfxGetApp()->GetMainLoop()->Post([&] { ranOn.push_back("after the main"); }));
    }));
  };
  EXPECT_EQ(RunApp(app), 0);
  EXPECT_EQ(ranOn, std::vector<std::string>{"after the other windows"});
  EXPECT_EQ(shown, (std::vector<bool>{true, true}));
  // Each saved its own place.
  std::string other;
  EXPECT_EQ(merrowtide::registry::ReadString(HKEY_LOCAL_MACHINE,
                                             "Software\\Korvane\\Merrowtide\\Other",
                                             "WindowPosition", &other),
            ERROR_SUCCESS);
  EXPECT_NE(WindowPosition(), "<missing>");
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
  SaveScreenshot(shot, "status_window.png");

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
