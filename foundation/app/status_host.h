// The two sides of the status window, each seen by the other through a small interface, so that
// the window (main_frame.h) and the application (service_app.h) never include each other:
//   MainWindow  what the application does with its main window: end it, delete it.
//   StatusHost  what the window asks of the application that shows it: how to show itself first,
//               and, when it has ended, to end the program if it was the main window.
// Both are used on the main loop's thread only; nothing here fails or logs.
#pragma once

namespace merrowtide::app {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Ends the window (its place saved, its tray icon removed) and tells its host; only the first
  // call acts. The object itself stays until its owner deletes it.
  virtual void DestroyWindow() = 0;
};

class StatusHost {
 public:
  // How the main window is to be shown: SW_SHOWNORMAL, SW_SHOWMAXIMIZED or SW_HIDE.
  virtual int ShowCommand() const = 0;
  // The window changes it: maximised when its saved place says so, hidden while a tray icon
  // stands for it.
  virtual void SetShowCommand(int nCmdShow) = 0;
  // window has ended. When it is the host's main window, the host ends its main loop.
  virtual void OnWindowDestroyed(MainWindow* window) = 0;

 protected:
  // Never deleted through this interface: the application owns itself.
  ~StatusHost() = default;
};

}  // namespace merrowtide::app
