// The mail server program: CSmtpServerApp, its start-up in the order the threads need (statistics
// object, database, status window and database window, events, then the accept threads and the
// router) and its orderly shutdown.
//
// Exit codes: 100 none; 103 sockets; 114 statistics object; 105 SMTP accept thread; 106 router;
// 107 send manager; 108 POP3 accept thread; 109 a router I/O failure while running, 110 a retry
// record failure of the send manager (the service manager restarts the program). A database that
// cannot be opened ends start-up with the framework's code 1.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/app/com_server_app.h"
#include "foundation/app/main_frame.h"
#include "foundation/runtime/log.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/pop3_session.h"
#include "mailserver/router.h"
#include "mailserver/send_manager.h"
#include "mailserver/smtp_session.h"
#include "mailserver/smtp_status.h"
#include "platform/sync/single_instance.h"

const char* g_pszServiceName = "MerrowtideSMTP";
const char* g_pszServiceDisplayName = "Korvane Merrowtide SMTP/POP3";

namespace {

using namespace merrowtide::mail;

// The status view: the seven fields of the statistics form, which nothing fills.
QWidget* CreateSmtpStatisticsView(QWidget* parent) {
  auto* view = new QWidget(parent);
  auto* layout = new QVBoxLayout(view);
  auto group = [&](const char* title, std::initializer_list<const char*> labels) {
    auto* box = new QGroupBox(title, view);
    auto* form = new QFormLayout(box);
    for (const char* label : labels) {
      auto* field = new QLineEdit(box);
      field->setReadOnly(true);
      form->addRow(label, field);
    }
    layout->addWidget(box);
  };
  group("SMTP/POP3 Connections", {"Current", "Peak", "Total"});
  group("Messages", {"Incoming", "Outgoing", "Queued"});
  group("Statistics", {"Since"});
  return view;
}

// Every session holds a descriptor, and each of the two servers takes up to MaxConnections
// sessions (1000 by default), beyond the 1024 descriptors a process gets by default: the soft
// limit goes up to the hard one. Where it cannot, the accept loops wait out a lack of descriptors.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Log("Unable to raise the limit of open files: %s", std::strerror(errno));
}

class CSmtpServerApp : public CComServerApp {
 public:
  CSmtpServerApp()
      : CComServerApp({kSmtpServerAppIdName, kSmtpServerExeKey}, kSmtpServerAppId,
                      {SmtpStatusClass()}, "smtp"),
        m_hServerUpMutex("MerrowtideSmtp.ServerUpMutex") {}

  bool PreWinMain(int argc, char** argv) override {
    // A second instance ends here, before it reads its command line.
    if (!m_hServerUpMutex.TryAcquire()) return false;
    return CComServerApp::PreWinMain(argc, argv);
  }

  bool OnServiceStart() override {
    if (::chdir(g_Settings.GetSMTPLocalStorage().c_str()) != 0) {
      // The folder may not exist yet; start-up creates it with the spool folders.
    }
    return true;
  }

  bool InitInstance() override {
    SetLogFileName("smtp.log");
    SetLogDirectory(g_Settings.GetSMTPLocalStorage());
    if (!CComServerApp::InitInstance()) return false;
    m_nExitCode = 100;
    // A peer that goes away must not end the process: every send uses MSG_NOSIGNAL, and this
    // covers the rest.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
      Log("Unable to initialize winsock!");
      m_nExitCode = 103;
      return false;
    }
    Log("Starting Korvane SMTP/POP3 Server");
    m_bStarted = true;
    RaiseOpenFileLimit();

    // The program serves the object itself; its own threads call it directly.
    merrowtide::com::ComPtr<ISmtpStatus> status;
    HRESULT hr = TheSmtpStatus()->QueryInterface(ISmtpStatus::kIID, status.put_void());
    if (FAILED(hr)) {
      Log("Unable to create instance of status object (0x%08x).", static_cast<unsigned>(hr));
      m_nExitCode = 114;
      return false;
    }
    SetSmtpStatus(status.get());

    if (!g_DatabaseManager.Open()) {
      Log("Unable to open database.  Driver is not configured, or username or password is invalid");
      return false;
    }

    CMainFrame::Options options;
    options.registryKey = MERROWTIDE_SMTP_KEY;
    options.title = "smtp";
    options.trayTip = "Korvane SMTP/POP3 Server";
    options.aboutMenuText = "&About smtp";
    options.aboutAppName = "smtp";
    options.aboutProductLine = "Korvane Merrowtide SMTP/POP3 v2.2";
    options.createView = &CreateSmtpStatisticsView;
    auto* frame = new CMainFrame(this, options);
    m_pMainWnd.reset(frame);
    if (!frame->Initialize()) {
      Log("Unable to create the status window");
      return false;
    }
    g_MailDatabase.SetLoop(GetMainLoop());

    // Before any worker writes: what is there now was left by a server that did not finish it.
    struct timespec now {};
    (void)::clock_gettime(CLOCK_REALTIME, &now);  // a zero time removes nothing
    (void)RemoveStaleTemporaryFiles(now);  // counted in the log
    SetRouterFailureHandler([this] {
      m_nExitCode = kRouterFailureExit;
      CloseMainWindow();
    });
    if (!StartSmtpAccept()) return Fail(105);
    SetSendManagerFailureHandler([this] {
      m_nExitCode = kSendFailureExit;
      CloseMainWindow();
    });
    if (!StartRouter()) return Fail(106);
    if (!StartSendManager()) return Fail(107);
    if (!StartPop3Accept()) return Fail(108);
    return true;
  }

  int ExitInstance() override {
    if (m_bStarted) Log("Stopping Korvane SMTP/POP3 Server");
    g_hStopEvent.Set();
    StopSmtpAccept();
    StopPop3Accept();
    (void)g_MailThreadRegistry.WaitAll(10000);  // stragglers are logged and end with the process
    g_MailDatabase.SetLoop(nullptr);
    int base = CComServerApp::ExitInstance();
    int code = m_nExitCode.load();
    return code != 100 ? code : base;
  }

 private:
  bool Fail(int code) {
    g_hStopEvent.Set();
    m_nExitCode = code;
    return false;
  }

  merrowtide::SingleInstanceLock m_hServerUpMutex;
  std::atomic<int> m_nExitCode{100};
  bool m_bStarted = false;
};

}  // namespace

int main(int argc, char** argv) {
  CSmtpServerApp app;
  return WinMain(argc, argv);
}
