// CMonitorDlg: the monitor's one window. It connects to the list server's ServerStatus (on this
// computer, or through the gateway of the computer saved as "Server" or typed into the Server
// Name dialog), shows one tab per list with "All Lists" first, and follows the server's events:
// lists come and go as tabs, the list shown is read again when it changes, and the server's
// shutdown ends the monitor with a message.
//
// Every call into this class runs on the GUI thread: the event sinks post their callbacks there
// (event_sink.h). The logic it shows lives in monitor_model.h.
#pragma once

#include <QDialog>

#include <array>
#include <memory>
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
};

}  // namespace merrowtide::monitor
