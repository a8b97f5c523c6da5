// The main loop over Qt's event loop, for a program run interactively with a display: queued and
// sent calls are delivered as events to the loop thread, so they also run while a modal dialog
// has its own loop (as sent messages did).
//
// The loop thread must be the thread that made the QApplication. Quitting the last window does
// not end the loop: the status window hides in the tray, and only Quit ends the program.
#pragma once

#include <atomic>
#include <memory>

#include "platform/mainloop/main_loop.h"

class QApplication;

namespace merrowtide::mainloop {

class QtMainLoop final : public MainLoop {
 public:
  // Uses the process's QApplication, or makes one from argc/argv (which must outlive the loop).
  QtMainLoop(int& argc, char** argv);
  ~QtMainLoop() override;

 protected:
  int Exec() override;
  void Wake() override;
  void ExitExec(int code) override;

 private:
  class Receiver;
  void OnWake();

  std::unique_ptr<QApplication> m_ownApp;
  Receiver* m_receiver = nullptr;
  std::atomic<bool> m_wakePending{false};
};

// True when Qt can show windows: DISPLAY or WAYLAND_DISPLAY is set, or QT_QPA_PLATFORM names a
// platform (such as offscreen).
bool HasDisplay();

// The loop for a program: Qt's loop when it runs interactively and has a display, else the plain
// loop.
std::unique_ptr<MainLoop> CreateMainLoop(bool interactive, int& argc, char** argv);

}  // namespace merrowtide::mainloop
