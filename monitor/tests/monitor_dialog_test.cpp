// The monitor dialog (offscreen, driven with QtTest) against a real list server process on a real
// SQLite data source: connected on this computer and through a real gateway on 127.0.0.1 from a
// second instance root. Lists added to and removed from the database come and go as tabs, counts
// made in the server show within a second, Clear, two monitors at once, the server's shutdown
// ending every monitor, the retry dialog for a server that cannot be reached, and a gateway that
// does not know the monitor's secret. A screenshot of the dialog is saved in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "datastore/merrowtidedb.h"
#include "datastore/tests/support/testenv.h"
#include "interfaces/merrowtide_lib.h"
#include "listserver/server_status.h"  // the kinds of count the server makes
#include "datastore/listrecords.h"
#include "monitor/monitor_dlg.h"
#include "monitor/server_name_dlg.h"
#include "testing/child_process.h"
#include "testing/support.h"
#include "testing/temp_root.h"
#include "platform/com/com.h"
#include "platform/registry/reg_key.h"
#include "platform/remote/client.h"
#include "platform/remote/settings.h"

namespace {

namespace com = merrowtide::com;
namespace mon = merrowtide::monitor;
using merrowtide::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr int kBoundMs = 20000;  // for what should take milliseconds
constexpr char kSecret[] = "3f9a7c21e84b6d05a1c3e5f7092b4d6f8a1c3e5f";

QApplication* App() {
  static int argc = 1;
  static char name[] = "monitor_tests";
  static char* argv[] = {name, nullptr};
  // Kept for the whole run: Qt does not support making a second application object.
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    merrowtide::remote::InstallClient();
    return made;
  }();
  return app;
}

// Answers the modal dialogs the monitor opens, as a user would, and records what they said.
class ModalResponder {
 public:
  struct NameReply {
    std::string name;
    bool save = false;
    bool ok = true;
    std::function<void()> before;  // runs before the dialog is answered
  };

  ModalResponder() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(10);
  }
  void AnswerClear(bool yes) { clearAnswer_ = yes; }
  // Runs fn once, before the next message box whose text starts with text is answered.
  void Before(const std::string& text, std::function<void()> fn) { before_.emplace_back(text, std::move(fn)); }
  void QueueName(NameReply reply) { names_.push_back(std::move(reply)); }
  const std::vector<std::string>& Messages() const { return messages_; }
  // The text each Server Name dialog started with.
  const std::vector<std::string>& NamesOffered() const { return offered_; }
  int Count(const std::string& text) const {
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), text));
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      const std::string text = box->text().toStdString();
      if (busy_) return;
      messages_.push_back(text);
      for (auto it = before_.begin(); it != before_.end(); ++it) {
        if (text.rfind(it->first, 0) != 0) continue;
        std::function<void()> fn = std::move(it->second);
        before_.erase(it);
        busy_ = true;
        fn();
        busy_ = false;
        break;
      }
      QAbstractButton* button = box->button(clearAnswer_ ? QMessageBox::Yes : QMessageBox::No);
      if (button == nullptr) button = box->button(QMessageBox::Ok);
      if (button != nullptr) button->click();
      return;
    }
    if (auto* ask = dynamic_cast<mon::CServerNameDlg*>(modal)) {
      offered_.push_back(ask->findChild<QLineEdit*>("editServerName")->text().toStdString());
      if (busy_) return;
      NameReply reply;
      if (!names_.empty()) {
        reply = names_.front();
        names_.pop_front();
      } else {
        reply.ok = false;
      }
      if (reply.before) {
        busy_ = true;
        reply.before();
        busy_ = false;
      }
      ask->findChild<QLineEdit*>("editServerName")->setText(QString::fromStdString(reply.name));
      ask->findChild<QCheckBox*>("checkSaveDefault")->setChecked(reply.save);
      if (reply.ok) ask->accept();
      else ask->reject();
    }
  }

  QTimer timer_;
  bool busy_ = false;  // a hook runs (and may wait for events): the box is answered after it
  std::vector<std::pair<std::string, std::function<void()>>> before_;
  bool clearAnswer_ = true;
  std::deque<NameReply> names_;
  std::vector<std::string> messages_;
  std::vector<std::string> offered_;
};

std::vector<std::string> TabLabels(const mon::CMonitorDlg& dlg) {
  std::vector<std::string> out;
  for (int i = 0; i < dlg.Tabs()->count(); ++i) out.push_back(dlg.Tabs()->tabText(i).toStdString());
  return out;
}

bool WaitFor(const std::function<bool()>& cond, int ms = kBoundMs) { return QTest::qWaitFor(cond, ms); }

// Index of the seven values, as in the dialog.
enum Value { kIncoming = 0, kNewSubscribers, kLastMessage, kOutgoing, kUnsubscribers, kRejects, kSince };

std::string ShownAt(time_t when) {
  return mon::FormatStatisticsDate(com::DateFromUnixTime(static_cast<double>(when)), QLocale());
}

// "now" as shown, allowing for the minute turning while the test looked, and for the
// dialog rounding a time to the nearest second, which can be the next minute.
bool ShowsNow(const QString& text) {
  const std::string t = text.toStdString();
  const time_t now = time(nullptr);
  return t == ShownAt(now) || t == ShownAt(now + 1) || t == ShownAt(now - 60);
}

std::string ReadHkcu(const char* name) {
  std::string text;
  if (merrowtide::registry::ReadString(HKEY_CURRENT_USER, "Software\\Korvane\\Merrowtide\\Monitor", name,
                                       &text) != ERROR_SUCCESS)
    return "<none>";
  return text;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    std::string error;
    instance_ = merrowtide::testenv::Instance::Get(&error);
    ASSERT_NE(instance_, nullptr) << error;
    root_ = instance_->Root();
    ASSERT_TRUE(db_.Open());
    (void)db_.DropAllTables();  // none yet in a new database
    ASSERT_TRUE(db_.CreateAllTables());
    for (const char* list : {"alpha", "beta"}) ASSERT_TRUE(db_.AddList(list));
    // Each test starts without saved monitor settings and statistics.
    (void)std::filesystem::remove(root_ + "/HKCU.reg");
    ForgetStatistics();
    std::string out;
    ASSERT_EQ(merrowtide::testenv::Run({MERROWTIDE_COUNTING_SERVER, "-regserver"}, &out, ServerEnv()), 0) << out;
  }
  void TearDown() override {
    if (db_.IsOpen()) {
      (void)db_.DropAllTables();
      db_.Close();
    }
  }

  // The counters that earlier tests' servers saved.
  static void ForgetStatistics() {
    merrowtide::registry::Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", KEY_ALL_ACCESS) == ERROR_SUCCESS)
      (void)RegDeleteValue(key.get(), "Statistics");  // missing in the first test
    merrowtide::registry::Key lists;
    if (lists.Open(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide\\ListStatistics", KEY_ALL_ACCESS) !=
        ERROR_SUCCESS)
      return;
    merrowtide::registry::ValueInfo value;
    while (merrowtide::registry::EnumValue(lists.get(), 0, &value) == ERROR_SUCCESS)
      ASSERT_EQ(merrowtide::registry::DeleteValue(lists.get(), value.name), ERROR_SUCCESS);
  }

  std::vector<std::string> ServerEnv() const {
    return {"MERROWTIDE_ROOT=" + root_, "MERROWTIDE_HKCU=" + root_ + "/HKCU.reg", "NOTIFY_SOCKET=",
            "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "MERROWTIDE_TEST_WAKE_MS=100"};
  }

  // Starts the list server and waits until its statistics hold the aggregate and `lists` lists.
  void StartServer(ChildProcess* server, int lists) {
    std::string error;
    ASSERT_TRUE(server->Start({MERROWTIDE_COUNTING_SERVER}, ServerEnv(), true, &error)) << error;
    ASSERT_TRUE(merrowtide::testing::Eventually([&] {
      com::ComPtr<IServerStatus> status;
      int32_t count = 0;
      return SUCCEEDED(mon::ConnectLocal(&status)) && SUCCEEDED(status->get_Count(&count)) &&
             count == lists + 1;
    }, std::chrono::milliseconds(kBoundMs)));
  }

  // Counts one event in the server, as its engine does.
  void Count(ChildProcess* server, const std::string& list, StatisticsKind kind) {
    std::filesystem::create_directories(root_ + "/run");
    merrowtide::testing::WriteFile(root_ + "/run/count-request", list + "\n" + std::to_string(kind) + "\n");
    server->Signal(SIGUSR1);
  }

  void RemoveList(const char* name) {
    CListRecord list(&db_);
    ASSERT_TRUE(list.Get(name));
    ASSERT_TRUE(list.Delete());
  }

  merrowtide::testenv::Instance* instance_ = nullptr;
  std::string root_;
  CMerrowtideDatabaseManager db_;
};

// Both monitors follow one server on this computer from start to the server's shutdown.
TEST_F(MonitorTest, FollowsTheLocalServerUntilItStops) {
  ChildProcess server;
  StartServer(&server, 2);
  ASSERT_TRUE(mon::SetRegistryString("WindowPosition", "30,40", mon::kMonitorKey));
  ModalResponder modal;

  mon::CMonitorDlg one;
  ASSERT_TRUE(one.Initialize());
  one.show();
  EXPECT_EQ(modal.Messages(), std::vector<std::string>{});  // connected without asking
  EXPECT_EQ(modal.NamesOffered(), std::vector<std::string>{});
  EXPECT_EQ(one.windowTitle(), "Merrowtide Monitor");
  EXPECT_EQ(TabLabels(one), (std::vector<std::string>{"All Lists", "alpha", "beta"}));
  EXPECT_EQ(one.Tabs()->currentIndex(), 0);
  const QRect area = one.screen()->availableGeometry();
  EXPECT_EQ(one.pos(), area.topLeft() + QPoint(30, 40));
  EXPECT_EQ(one.ValueText(kIncoming), "0");
  EXPECT_EQ(one.ValueText(kLastMessage), "n/a");

  // A count in the server shows within a second, on the list and on All Lists.
  Count(&server, "alpha", STAT_TOTALINCOMING);
  EXPECT_TRUE(WaitFor([&] { return one.ValueText(kIncoming) == "1"; }, 1000)) << one.ValueText(kIncoming).toStdString();
  one.Tabs()->setCurrentIndex(1);
  EXPECT_EQ(one.ValueText(kIncoming), "1");
  Count(&server, "alpha", STAT_LASTMESSAGEDATE);
  EXPECT_TRUE(WaitFor([&] { return ShowsNow(one.ValueText(kLastMessage)); }, 1000))
      << one.ValueText(kLastMessage).toStdString();
  Count(&server, "alpha", STAT_REJECTS);
  EXPECT_TRUE(WaitFor([&] { return one.ValueText(kRejects) == "1"; }, 1000));

  // A second monitor follows the same server.
  mon::CMonitorDlg two;
  ASSERT_TRUE(two.Initialize());
  two.show();
  two.Tabs()->setCurrentIndex(2);  // beta
  Count(&server, "beta", STAT_TOTALOUTGOING);
  EXPECT_TRUE(WaitFor([&] { return two.ValueText(kOutgoing) == "1"; }));
  Count(&server, "", STAT_NEWSUBSCRIBERS);  // the aggregate only
  two.Tabs()->setCurrentIndex(0);
  EXPECT_TRUE(WaitFor([&] { return two.ValueText(kNewSubscribers) == "1"; }));
  EXPECT_EQ(two.ValueText(kOutgoing), "1");

  // A list added to the database becomes a tab in its place in both.
  ASSERT_TRUE(db_.AddList("Gamma"));
  const std::vector<std::string> three{"All Lists", "alpha", "beta", "Gamma"};
  EXPECT_TRUE(WaitFor([&] { return TabLabels(one) == three && TabLabels(two) == three; }));
  EXPECT_EQ(one.Tabs()->currentIndex(), 1);  // alpha is still the list shown
  EXPECT_EQ(one.ValueText(kIncoming), "1");

  {
    one.activateWindow();
    QImage shot = one.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    const std::string path = (std::filesystem::current_path() / "monitor_dialog.png").string();
    EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
    std::printf("screenshot: %s\n", path.c_str());
  }

  // Clear Stats on alpha: the question first; No leaves it, Yes clears it.
  modal.AnswerClear(false);
  QTest::mouseClick(one.ClearButton(), Qt::LeftButton);
  EXPECT_EQ(modal.Count("Clear the selected list statistics?"), 1);
  EXPECT_EQ(one.ValueText(kIncoming), "1");
  modal.AnswerClear(true);
  QTest::mouseClick(one.ClearButton(), Qt::LeftButton);
  EXPECT_EQ(modal.Count("Clear the selected list statistics?"), 2);
  EXPECT_TRUE(WaitFor([&] { return one.ValueText(kIncoming) == "0"; }));
  EXPECT_EQ(one.ValueText(kRejects), "0");
  EXPECT_EQ(one.ValueText(kLastMessage), "n/a");
  EXPECT_TRUE(ShowsNow(one.ValueText(kSince))) << one.ValueText(kSince).toStdString();
  two.Tabs()->setCurrentIndex(1);  // the other monitor reads the same cleared list
  EXPECT_EQ(two.ValueText(kIncoming), "0");
  EXPECT_EQ(two.ValueText(kLastMessage), "n/a");
  two.Tabs()->setCurrentIndex(2);  // and shows beta

  // Removing the list a monitor shows: its tab goes and All Lists is shown and selected.
  RemoveList("beta");
  const std::vector<std::string> after{"All Lists", "alpha", "Gamma"};
  EXPECT_TRUE(WaitFor([&] { return TabLabels(one) == after && TabLabels(two) == after; }));
  EXPECT_EQ(two.Tabs()->currentIndex(), 0);
  EXPECT_EQ(two.ValueText(kNewSubscribers), "1");  // the aggregate's
  EXPECT_EQ(one.Tabs()->currentIndex(), 1);        // alpha: unaffected
  EXPECT_EQ(TabLabels(one)[static_cast<size_t>(one.Tabs()->currentIndex())], "alpha");

  // The server stops: each monitor says so and ends.
  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return one.Ended() && two.Ended(); }));
  EXPECT_EQ(modal.Count("Merrowtide server has been shut down."), 2);
  EXPECT_EQ(one.ValueText(kIncoming), "n/a");
  EXPECT_EQ(one.ValueText(kSince), "n/a");
  EXPECT_EQ(server.Wait(std::chrono::milliseconds(kBoundMs)), 0);
  EXPECT_EQ(ReadHkcu("WindowPosition"), "30,40");
}

// A server that dies without a word: the monitor says the connection was lost at once (nothing
// it shows could be trusted any more), shows "n/a", and connects again through the Server Name
// dialog once the server runs again. A Clear that fails says so.
TEST_F(MonitorTest, ALostConnectionIsShownAndConnectedAgain) {
  ChildProcess server;
  StartServer(&server, 2);
  ModalResponder modal;
  mon::CMonitorDlg dlg;
  ASSERT_TRUE(dlg.Initialize());
  dlg.show();
  Count(&server, "alpha", STAT_TOTALINCOMING);
  EXPECT_TRUE(WaitFor([&] { return dlg.ValueText(kIncoming) == "1"; }));
  const std::string lost = "The connection to the Merrowtide server on local computer was lost.";

  // While the retry dialog is open the server comes back; OK with the same (empty) name.
  ChildProcess again;
  bool valuesWhileLost = false;
  modal.QueueName({"", /*save=*/false, /*ok=*/true, [&] {
                     valuesWhileLost = TabLabels(dlg).empty() && dlg.ValueText(kIncoming) == "n/a" &&
                                       dlg.ValueText(kSince) == "n/a";
                     const std::string path =
                         (std::filesystem::current_path() / "monitor_dialog_connection_lost.png").string();
                     EXPECT_TRUE(dlg.grab().toImage().save(QString::fromStdString(path))) << path;
                     std::printf("screenshot: %s\n", path.c_str());
                     StartServer(&again, 2);
                   }});
  server.Signal(SIGKILL);
  EXPECT_EQ(server.Wait(std::chrono::milliseconds(kBoundMs)), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return modal.NamesOffered().size() == 1 && TabLabels(dlg).size() == 3; }))
      << ::testing::PrintToString(modal.Messages());
  EXPECT_TRUE(valuesWhileLost);
  ASSERT_EQ(modal.Messages().size(), 2u);
  EXPECT_EQ(modal.Messages()[0], lost);
  EXPECT_EQ(modal.Messages()[1], "Unable to find Merrowtide server on local computer:\n\nServer execution failed.");
  EXPECT_EQ(modal.NamesOffered(), std::vector<std::string>{""});
  EXPECT_EQ(TabLabels(dlg), (std::vector<std::string>{"All Lists", "alpha", "beta"}));
  EXPECT_FALSE(dlg.Ended());
  // Connected again: the new server's counts show, live.
  Count(&again, "beta", STAT_REJECTS);
  EXPECT_TRUE(WaitFor([&] { return dlg.ValueText(kRejects) == "1"; })) << dlg.ValueText(kRejects).toStdString();

  // The server dies while Clear is asked: the failed Clear is said, then the lost connection;
  // the retry dialog cancelled ends the monitor.
  modal.Before("Clear the selected list statistics?", [&] {
    again.Signal(SIGKILL);
    (void)again.Wait(std::chrono::milliseconds(kBoundMs));
  });
  QTest::mouseClick(dlg.ClearButton(), Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return dlg.Ended(); })) << ::testing::PrintToString(modal.Messages());
  EXPECT_EQ(modal.Count("There was an error communicating with the Merrowtide server."), 1)
      << ::testing::PrintToString(modal.Messages());
  EXPECT_EQ(modal.Count(lost), 2);
  for (int i = kIncoming; i <= kSince; ++i) EXPECT_EQ(dlg.ValueText(i), "n/a") << i;
}

// A server that cannot be reached: the message, then the Server Name dialog, until the user
// cancels; a name saved as default is used at the next start and offered for correction.
TEST_F(MonitorTest, AServerThatCannotBeReachedOffersTheRetryDialog) {
  std::optional<ModalResponder> modal(std::in_place);
  modal->QueueName({"nosuchcomputer", /*save=*/true});
  {
    mon::CMonitorDlg dlg;
    EXPECT_FALSE(dlg.Initialize());  // cancelled at the second dialog
  }
  ASSERT_EQ(modal->Messages().size(), 2u);
  EXPECT_EQ(modal->Messages()[0],
            "Unable to find Merrowtide server on local computer:\n\nServer execution failed.");
  EXPECT_EQ(modal->Messages()[1],
            "Unable to find Merrowtide server on nosuchcomputer:\n\nThe network path was not found.");
  EXPECT_EQ(modal->NamesOffered(), (std::vector<std::string>{"", "nosuchcomputer"}));
  EXPECT_EQ(ReadHkcu("Server"), "nosuchcomputer");
  modal.reset();

  // Started again: straight to the saved name, which is offered for correction; a name that is
  // not saved is not written.
  ModalResponder again;
  again.QueueName({"127.0.0.1:1", /*save=*/false});
  {
    mon::CMonitorDlg dlg;
    EXPECT_FALSE(dlg.Initialize());
    EXPECT_EQ(dlg.windowTitle(), "Merrowtide Monitor");
  }
  ASSERT_EQ(again.Messages().size(), 2u);
  EXPECT_EQ(again.Messages()[0],
            "Unable to find Merrowtide server on nosuchcomputer:\n\nThe network path was not found.");
  EXPECT_EQ(again.Messages()[1].rfind("Unable to find Merrowtide server on 127.0.0.1:1", 0), 0u)
      << again.Messages()[1];
  EXPECT_EQ(again.NamesOffered(), (std::vector<std::string>{"nosuchcomputer", "127.0.0.1:1"}));
  EXPECT_EQ(ReadHkcu("Server"), "nosuchcomputer");
}

// An empty name in the Server Name dialog is this computer, as an empty "Server" value is: the
// monitor connects locally and its title names no computer.
TEST_F(MonitorTest, AnEmptyServerNameIsThisComputer) {
  ChildProcess server;
  StartServer(&server, 2);
  ASSERT_TRUE(mon::SetRegistryString("Server", "nosuchcomputer", mon::kMonitorKey));
  ModalResponder modal;
  modal.QueueName({"", /*save=*/false});
  mon::CMonitorDlg dlg;
  ASSERT_TRUE(dlg.Initialize());
  EXPECT_EQ(dlg.windowTitle(), "Merrowtide Monitor");
  EXPECT_EQ(modal.NamesOffered(), (std::vector<std::string>{"nosuchcomputer"}));
  EXPECT_EQ(TabLabels(dlg), (std::vector<std::string>{"All Lists", "alpha", "beta"}));
}

// Another computer: the list server and its gateway in their own instance root, the monitor in
// this one, the two roots sharing only the gateway's secret.
TEST_F(MonitorTest, FollowsAServerThroughItsGateway) {
  // The server's computer: the gateway listens on 127.0.0.1 with the shared secret.
  const std::string serverSecret = root_ + "/gateway.secret";
  merrowtide::testing::WriteFile(serverSecret, std::string(kSecret) + "\n");
  ASSERT_EQ(::chmod(serverSecret.c_str(), 0600), 0);
  {
    merrowtide::registry::Key key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_GATEWAY_KEY), ERROR_SUCCESS);
    // A port of its own, so the gateway comes back on it after a restart.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"SecretFile", serverSecret},
                                      {"Listen", "127.0.0.1:" + std::to_string(merrowtide::testing::FreePort())}})
      ASSERT_EQ(merrowtide::registry::SetValue(key.get(), name, REG_SZ, value + std::string(1, '\0')),
                ERROR_SUCCESS);
  }
  ChildProcess gateway;
  ASSERT_TRUE(gateway.Start({MERROWTIDE_GATEWAY}, ServerEnv(), true));
  const std::string line = gateway.WaitLine("listening on ");
  ASSERT_FALSE(line.empty());
  const std::string address = line.substr(std::string("listening on ").size());
  ChildProcess server;
  StartServer(&server, 2);

  // The monitor's computer: a root of its own, where the server's socket is not.
  merrowtide::testing::TempRoot monitorRoot;
  const std::string monitorSecret = monitorRoot / "gateway.secret";
  merrowtide::testing::WriteFile(monitorSecret, std::string(kSecret) + "\n");
  ASSERT_EQ(::chmod(monitorSecret.c_str(), 0600), 0);
  {
    merrowtide::registry::Key key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_GATEWAY_KEY), ERROR_SUCCESS);
    ASSERT_EQ(merrowtide::registry::SetValue(key.get(), "SecretFile", REG_SZ, monitorSecret + std::string(1, '\0')),
              ERROR_SUCCESS);
    merrowtide::registry::Key computers;
    ASSERT_EQ(computers.Create(HKEY_LOCAL_MACHINE, MERROWTIDE_GATEWAY_COMPUTERS_KEY), ERROR_SUCCESS);
    ASSERT_EQ(merrowtide::registry::SetValue(computers.get(), "listhost", REG_SZ, address + std::string(1, '\0')),
              ERROR_SUCCESS);
  }
  ASSERT_TRUE(mon::SetRegistryString("Server", "listhost", mon::kMonitorKey));
  {
    com::ComPtr<IServerStatus> local;
    EXPECT_TRUE(FAILED(mon::ConnectLocal(&local)));  // nothing of the server is here
  }

  ModalResponder modal;
  mon::CMonitorDlg dlg;
  ASSERT_TRUE(dlg.Initialize()) << (modal.Messages().empty() ? "" : modal.Messages()[0]);
  dlg.show();
  EXPECT_EQ(modal.Messages(), std::vector<std::string>{});
  EXPECT_EQ(dlg.windowTitle(), "Merrowtide Monitor - listhost");
  EXPECT_EQ(TabLabels(dlg), (std::vector<std::string>{"All Lists", "alpha", "beta"}));

  Count(&server, "beta", STAT_UNSUBSCRIBERS);
  EXPECT_TRUE(WaitFor([&] { return dlg.ValueText(kUnsubscribers) == "1"; }, 1000));
  dlg.Tabs()->setCurrentIndex(2);
  EXPECT_EQ(dlg.ValueText(kUnsubscribers), "1");
  QTest::mouseClick(dlg.ClearButton(), Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return dlg.ValueText(kUnsubscribers) == "0"; }));
  EXPECT_TRUE(ShowsNow(dlg.ValueText(kSince)));
  {
    merrowtide::testing::ScopedEnv serverRoot("MERROWTIDE_ROOT", root_);
    ASSERT_TRUE(db_.AddList("delta"));
  }
  EXPECT_TRUE(WaitFor([&] {
    return TabLabels(dlg) == std::vector<std::string>{"All Lists", "alpha", "beta", "delta"};
  }));
  {
    merrowtide::testing::ScopedEnv serverRoot("MERROWTIDE_ROOT", root_);
    RemoveList("beta");
  }
  EXPECT_TRUE(WaitFor([&] { return TabLabels(dlg) == std::vector<std::string>{"All Lists", "alpha", "delta"}; }));
  EXPECT_EQ(dlg.Tabs()->currentIndex(), 0);

  // A monitor whose secret the gateway does not know is refused.
  merrowtide::testing::WriteFile(monitorSecret, std::string(kSecret).replace(0, 4, "0000") + "\n");
  ASSERT_EQ(::chmod(monitorSecret.c_str(), 0600), 0);
  {
    mon::CMonitorDlg refused;
    EXPECT_FALSE(refused.Initialize());
  }
  ASSERT_EQ(modal.Messages().size(), 2u);  // the Clear question, then the refusal
  EXPECT_EQ(modal.Messages()[1], "Unable to find Merrowtide server on listhost:\n\nAccess is denied.");
  EXPECT_EQ(modal.NamesOffered(), std::vector<std::string>{"listhost"});

  // The gateway restarts while the server goes on counting: the monitor says the connection was
  // lost (rather than show figures that no longer change), and once the gateway is back it is
  // connected again and shows what was counted meanwhile.
  merrowtide::testing::WriteFile(monitorSecret, std::string(kSecret) + "\n");
  ASSERT_EQ(::chmod(monitorSecret.c_str(), 0600), 0);
  ASSERT_EQ(dlg.ValueText(kIncoming), "0");
  const std::string lost = "The connection to the Merrowtide server on listhost was lost.";
  ChildProcess restarted;
  bool valuesWhileLost = false;
  modal.Before(lost, [&] {
    valuesWhileLost = TabLabels(dlg).empty() && dlg.ValueText(kIncoming) == "n/a";
    // Counted one at a time (two signals sent at once may arrive as one), read on the server's
    // own computer.
    merrowtide::testing::ScopedEnv serverRoot("MERROWTIDE_ROOT", root_);
    for (int i = 1; i <= 2; ++i) {
      Count(&server, "alpha", STAT_TOTALINCOMING);
      ASSERT_TRUE(merrowtide::testing::Eventually([&] {
        com::ComPtr<IServerStatus> status;
        com::ComPtr<IListInfo> alpha;
        int32_t count = 0;
        return SUCCEEDED(mon::ConnectLocal(&status)) && SUCCEEDED(status->GetListInfo("alpha", alpha.put())) &&
               alpha && SUCCEEDED(alpha->get_TotalIncoming(&count)) && count == i;
      }, std::chrono::milliseconds(kBoundMs)));
    }
    std::string error;
    ASSERT_TRUE(restarted.Start({MERROWTIDE_GATEWAY}, ServerEnv(), true, &error)) << error;
    ASSERT_EQ(restarted.WaitLine("listening on "), line);
  });
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::milliseconds(kBoundMs)), 0);
  EXPECT_TRUE(WaitFor([&] { return modal.Count(lost) == 1 && TabLabels(dlg).size() == 3; }))
      << ::testing::PrintToString(modal.Messages());
  EXPECT_TRUE(valuesWhileLost);
  EXPECT_EQ(dlg.windowTitle(), "Merrowtide Monitor - listhost");
  EXPECT_EQ(TabLabels(dlg), (std::vector<std::string>{"All Lists", "alpha", "delta"}));
  EXPECT_TRUE(WaitFor([&] { return dlg.ValueText(kIncoming) == "2"; })) << dlg.ValueText(kIncoming).toStdString();
  EXPECT_EQ(modal.NamesOffered(), std::vector<std::string>{"listhost"});  // connected at once: no retry
  {
    dlg.activateWindow();
    QImage shot = dlg.grab().toImage();
    // The tabs show whole again (the bar had lost its height with its last tab).
    EXPECT_EQ(dlg.Tabs()->height(), dlg.Tabs()->sizeHint().height());
    const std::string path = (std::filesystem::current_path() / "monitor_dialog_reconnected.png").string();
    EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
    std::printf("screenshot: %s\n", path.c_str());
  }

  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return dlg.Ended(); }));
  EXPECT_EQ(modal.Count("Merrowtide server has been shut down."), 1);
  EXPECT_EQ(modal.Count(lost), 1);  // the shutdown was said, not a lost connection
  EXPECT_EQ(server.Wait(std::chrono::milliseconds(kBoundMs)), 0);
  restarted.Signal(SIGTERM);
  (void)restarted.Wait(std::chrono::milliseconds(kBoundMs));
}

}  // namespace
