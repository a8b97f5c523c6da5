// CMonitorDlg: the monitor's one window. It connects to the list server's ServerStatus (on this
// computer, or through the gateway of the computer saved as "Server" or typed into the Server
// Name dialog), shows one tab per list with "All Lists" first, and follows the server's events:
// lists come and go as tabs, the list shown is read again when it changes, and the server's
// shutdown ends the monitor with a message. A connection that ends without the server's word
// (a gateway that restarted, a server that died) is said so at once, every value shows "n/a", and
// the monitor connects again, offering the Server Name dialog while that fails, as at its start.
//
// Every call into this class runs on the GUI thread: the event sinks post their callbacks there
// (event_sink.h). The logic it shows lives in monitor_model.h.
#pragma once

#include <QDialog>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "monitor/event_sink.h"
#include "monitor/monitor_model.h"

class QLabel;
class QPushButton;
class QTabBar;

namespace merrowtide::monitor {

class CMonitorDlg : public QDialog, public CServerStatusEvents, public CListInfoEvents {
 public:
  explicit CMonitorDlg(QWidget* parent = nullptr);
  ~CMonitorDlg() override;

  // Connects (asking for another server while that fails), advises, reads the lists and places
  // the window. False when the monitor is to end instead: the user cancelled the Server Name
  // dialog, or the server could not be read (the message has been shown then).
  [[nodiscard]] bool Initialize();

  // Shows a list's seven values ("n/a" in all of them when a read fails); a list other than the
  // one shown becomes the one shown and gets the list-event sink.
  void ShowListStatistics(IListInfo* list);

  // CServerStatusEvents
  void OnServerShutdown() override;
  void OnAddList(IListInfo* list) override;
  void OnRemoveList(const std::string& name) override;
  // CListInfoEvents
  void OnChanged() override;

  // The "Clear Stats" button.
  void OnClearStats();

  // The connection of the server's objects ended without a shutdown (generation: the connection's
  // number, so a late report of an older connection changes nothing).
  void OnConnectionLost(uint64_t generation);

  // Ends the dialog; its window position is saved first.
  void done(int result) override;
  // True once the dialog has ended (closed by the user, by the server's shutdown, ...).
  bool Ended() const { return m_ended; }

  // For the tests and the screenshot: the controls as the user sees them.
  QTabBar* Tabs() const { return m_tabs; }
  QString ValueText(int index) const;
  QPushButton* ClearButton() const { return m_clear; }
  const ListTabs& Lists() const { return m_lists; }

 private:
  // The dialog as the object layer's call thread reaches it; cut when the dialog goes.
  struct Link {
    std::mutex mutex;
    CMonitorDlg* dialog = nullptr;
  };

  // Connects to the server named (this computer when remote is false), asking for another while
  // that fails; null when the person cancelled. name and remote then say what was reached.
  merrowtide::com::ComPtr<IServerStatus> Connect(std::string* name, bool* remote);
  // Advises, reads the lists and shows the first; false when they cannot be read (said then).
  [[nodiscard]] bool Load(IServerStatus* status);
  // Forgets the server's objects and shows "n/a" everywhere.
  void Forget();
  [[nodiscard]] HRESULT AddList(IListInfo* list);
  void ShowTexts(const DisplayTexts& texts);
  void OnTabChanged(int index);
  void OnServerShutdownCommand();
  void OnAbout();
  void OnHelp();
  void Message(int icon, const std::string& text);
  Poster MakePoster();
  WorkArea CurrentWorkArea() const;

  QTabBar* m_tabs = nullptr;
  // TotalIncoming, NewSubscribers, LastMessageDate, TotalOutgoing, Unsubscribers, Rejects,
  // LastCleared.
  std::array<QLabel*, 7> m_values{};
  QPushButton* m_clear = nullptr;

  ListTabs m_lists;
  merrowtide::com::ComPtr<IListInfo> m_shown;
  std::unique_ptr<CServerStatusSinkHolder> m_serverSink;
  std::unique_ptr<CListInfoSinkHolder> m_listSink;
  bool m_shuttingDown = false;
  bool m_ended = false;
  bool m_reconnecting = false;
  std::string m_serverName;  // empty: this computer
  uint64_t m_generation = 0;
  std::shared_ptr<Link> m_link = std::make_shared<Link>();
};

}  // namespace merrowtide::monitor
