// MerrowtideMonitor: the list server's statistics, live, in a small dialog (monitor_dlg.h).
// The program ends when the dialog does.
#include <QApplication>

#include <string>

#include "monitor/monitor_dlg.h"
#include "monitor/monitor_model.h"
#include "platform/com/activation.h"
#include "platform/remote/client.h"

namespace {

class CMonitorApp {
 public:
  CMonitorApp(int& argc, char** argv) : m_app(argc, argv) {
    QApplication::setApplicationName(merrowtide::monitor::kAppName);
  }

  // Runs the dialog; false, as the program ends when the dialog has ended.
  bool InitInstance() {
    merrowtide::remote::InstallClient();
    // Our type library is the interface tables built into the program; its key names this
    // program as the list server's identical copy. An ordinary user may not write the machine's
    // hive, which only leaves the key as it was.
    const std::string self = merrowtide::com::ModulePathOf(reinterpret_cast<const void*>(&Anchor));
    (void)merrowtide::com::RegisterTypeLibKey(LIBID_MerrowtideLib, kMerrowtideLibHelp, self);
    merrowtide::monitor::CMonitorDlg dialog;
    if (dialog.Initialize()) dialog.exec();
    return false;
  }

 private:
  static void Anchor() {}
  QApplication m_app;
};

}  // namespace

int main(int argc, char** argv) {
  CMonitorApp app(argc, argv);
  (void)app.InitInstance();
  return 0;
}
