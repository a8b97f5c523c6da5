// CMainFrame: the status window of a service program. It is the application's main window: the
// stop control closes it, and closing it ends the main loop and so the program. It knows the
// application only as its StatusHost (status_host.h): the host says how the window is first shown
// and hears of its end. A window without a host is shown normally and ends nothing.
//
// Under Qt's loop (interactive, with a display) it is a real window with the status view, a tray
// icon with a small menu ("&Close", "&About Merrowtide"), and its place saved in the registry
// value "WindowPosition" when it is destroyed. Without Qt (a service) it is a window without a
// face: Initialize succeeds and closing it still ends the loop.
//
// "WindowPosition" (REG_SZ under HKEY_LOCAL_MACHINE\<registry key>) is "%d %d %d %d %d": left,
// top, width and height of the normal (restored) window relative to the top-left corner of the
// desktop's work area, then 1 when the window was maximised, else 0. A value that does not hold
// five numbers is ignored.
//
// While the tray icon is shown, closing or minimising the window only hides it. While no tray is
// available the window is shown, and adding the icon is tried again every 30 seconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/app/status_host.h"

class QMainWindow;
class QSystemTrayIcon;
class QTimer;
class QWidget;

class CMainFrame : public merrowtide::app::MainWindow {
 public:
  // What differs between the list server's window and the mail server's.
  struct Options {
    std::string registryKey = "Software\\Korvane\\Merrowtide";
    std::string title = "Merrowtide";
    std::string trayTip = "Korvane Merrowtide";
    std::string aboutMenuText = "&About Merrowtide";
    std::string aboutAppName = "Merrowtide";
    std::string aboutProductLine = "Korvane Merrowtide v2.2";
    // Makes the status view; by default the list statistics view with one tab per list name.
    std::function<QWidget*(QWidget* parent)> createView;
    // The list names for the tabs (false: the query failed, only "All Lists" is shown).
    std::function<bool(std::vector<std::string>* names)> listNames;
    // Whether a tray is there to take the icon; by default Qt's answer.
    std::function<bool()> trayAvailable;
  };

  enum Command { ID_TRAY_MENU = 3000, ID_CLOSE = 3001, ID_TRAY_DBLCLK = 3002, ID_APP_ABOUT = 3003 };
  static constexpr int kTrayIconId = 3303;
  static constexpr int kTrayRetryMs = 30000;

  struct Placement {
    int left = 0, top = 0, width = 0, height = 0;
    bool maximized = false;
  };

  // host (may be null) outlives the window.
  explicit CMainFrame(merrowtide::app::StatusHost* host);
  CMainFrame(merrowtide::app::StatusHost* host, Options options);
  ~CMainFrame() override;
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Builds the window (see the header comment); false when it cannot be made.
  virtual bool Initialize();

  // The window's end: saves its place, removes the tray icon and, for the application's main
  // window, ends the main loop. Only the first call acts.
  void DestroyWindow() override;
  bool IsDestroyed() const { return m_bDestroyed; }

  void OnCommand(int id);
  // Timer 1: adds the tray icon when it is still missing.
  void OnTimer();
  void ShowWindow(int nCmdShow);

  // The Qt window, or null without Qt.
  QMainWindow* Window() const;
  QWidget* m_pView = nullptr;
  bool m_bTrayIcon = false;
  const Options& GetOptions() const { return m_options; }

  static bool ParseWindowPosition(const std::string& text, Placement* out);
  static std::string FormatWindowPosition(const Placement& placement);

 private:
  class FrameWindow;
  bool AddTrayIcon();
  void SavePlacement();

  merrowtide::app::StatusHost* m_pHost;
  Options m_options;
  FrameWindow* m_pWindow = nullptr;
  // The normal (restored) place, kept here: not every platform keeps it while maximised.
  int m_normal[4] = {0, 0, 0, 0};
  QSystemTrayIcon* m_pTray = nullptr;
  QTimer* m_pTimer = nullptr;
  bool m_bDestroyed = false;
};
