#include "monitor/monitor_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabBar>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/app/about_dlg.h"
#include "foundation/app/program_icon.h"
#include "monitor/server_name_dlg.h"
#include "platform/com/rpc/remote_proxy.h"

namespace merrowtide::monitor {

namespace com = merrowtide::com;

namespace {

// The wait cursor for the length of a read from the server.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

QLabel* AddRow(QGridLayout* grid, int row, const char* caption, const char* name, QWidget* parent) {
  grid->addWidget(new QLabel(caption, parent), row, 0);
  auto* value = new QLabel(kNotAvailable, parent);
  value->setObjectName(name);
  value->setMinimumWidth(140);
  grid->addWidget(value, row, 1);
  return value;
}

}  // namespace

CMonitorDlg::CMonitorDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("dlgMonitor");
  setWindowTitle(kDialogTitle);
  setWindowIcon(ProgramIcon());

  m_tabs = new QTabBar(this);
  m_tabs->setObjectName("tabLists");
  m_tabs->setExpanding(false);
  m_tabs->setUsesScrollButtons(true);

  auto* incoming = new QGroupBox("Incoming", this);
  auto* incomingGrid = new QGridLayout(incoming);
  m_values[0] = AddRow(incomingGrid, 0, "Total Messages", "value1014", incoming);
  m_values[1] = AddRow(incomingGrid, 1, "New Subscribers", "value1016", incoming);
  m_values[2] = AddRow(incomingGrid, 2, "Last Message Date", "value1018", incoming);

  auto* outgoing = new QGroupBox("Outgoing", this);
  auto* outgoingGrid = new QGridLayout(outgoing);
  m_values[3] = AddRow(outgoingGrid, 0, "Total Messages", "value1020", outgoing);
  m_values[4] = AddRow(outgoingGrid, 1, "Unsubscribers", "value1024", outgoing);
  m_values[5] = AddRow(outgoingGrid, 2, "Rejects", "value1028", outgoing);

  auto* groups = new QHBoxLayout;
  groups->addWidget(incoming);
  groups->addWidget(outgoing);

  auto* since = new QHBoxLayout;
  since->addWidget(new QLabel("Statistics Since:", this));
  m_values[6] = new QLabel(kNotAvailable, this);
  m_values[6]->setObjectName("value1025");
  since->addWidget(m_values[6], 1);
  m_clear = new QPushButton("&Clear Stats", this);
  m_clear->setObjectName("buttonClearStats");
  m_clear->setAutoDefault(false);
  since->addWidget(m_clear);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs);
  layout->addLayout(groups);
  layout->addLayout(since);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) { OnTabChanged(index); });
  connect(m_clear, &QPushButton::clicked, this, [this] { OnClearStats(); });

  // The system menu's About entry: the window's context menu here.
  auto* about = new QAction(kAboutCommand, this);
  about->setObjectName("actionAbout");
  connect(about, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* help = new QShortcut(QKeySequence::HelpContents, this);
  connect(help, &QShortcut::activated, this, [this] { OnHelp(); });
  m_link->dialog = this;
}

CMonitorDlg::~CMonitorDlg() {
  {
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->dialog = nullptr;
  }
  // Unadvise before the lists go, as the dialog's destruction did.
  m_listSink.reset();
  m_serverSink.reset();
  m_lists.Clear();
  m_shown = nullptr;
}

Poster CMonitorDlg::MakePoster() {
  // Queued to this dialog's thread; Qt drops what is still queued when the dialog is deleted.
  return [this](std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  };
}

void CMonitorDlg::Message(int icon, const std::string& text) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), kAppName, QString::fromStdString(text),
                  QMessageBox::Ok, isVisible() ? this : nullptr);
  box.exec();
}

WorkArea CMonitorDlg::CurrentWorkArea() const {
  const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (s == nullptr) return WorkArea{};
  const QRect r = s->availableGeometry();
  return WorkArea{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

bool CMonitorDlg::Initialize() {
  std::string name;
  bool remote = false;
  std::string saved;
  if (GetRegistryString(kServerValue, &saved, kServerNameChars, kMonitorKey) && !saved.empty()) {
    name = saved;
    remote = true;
  }
  com::ComPtr<IServerStatus> status = Connect(&name, &remote);
  if (!status || !Load(status.get())) return false;

  std::string position;
  if (GetRegistryString(kWindowPositionValue, &position, kWindowPositionChars, kMonitorKey)) {
    if (std::optional<Point> at = PlaceFromSetting(position, CurrentWorkArea())) move(at->x, at->y);
  }
  return true;
}

com::ComPtr<IServerStatus> CMonitorDlg::Connect(std::string* name, bool* remote) {
  std::string serverText = *remote ? *name : kLocalComputer;
  com::ComPtr<IServerStatus> status;
  for (;;) {
    HRESULT hr;
    if (*remote) {
      *name = name->substr(0, kServerNameChars);
      serverText = *name;
      hr = ConnectRemote(*name, &status);
    } else {
      hr = ConnectLocal(&status);
    }
    if (SUCCEEDED(hr)) break;
    Message(QMessageBox::Warning, ConnectFailureMessage(serverText, hr));
    CServerNameDlg ask(nullptr, *name);
    if (ask.exec() != QDialog::Accepted) return nullptr;
    *name = ask.Name();
    // A user hive that cannot be written only means the name is asked for again next time.
    if (ask.SaveAsDefault()) (void)SetRegistryString(kServerValue, *name, kMonitorKey);
    // No name is this computer, as a missing or empty "Server" value is.
    *remote = !name->empty();
    serverText = *remote ? *name : kLocalComputer;
  }
  m_serverName = *remote ? *name : std::string();
  setWindowTitle(m_serverName.empty() ? QString(kDialogTitle)
                                      : QString(kDialogTitle) + " - " + QString::fromStdString(m_serverName));
  return status;
}

bool CMonitorDlg::Load(IServerStatus* status) {
  // The object layer says when the connection ends, on its own thread: the report is posted here,
  // and one that arrives after the dialog went, or for an older connection, is dropped.
  const uint64_t generation = ++m_generation;
  com::ComPtr<IRemoteProxy> proxy;
  if (SUCCEEDED(status->QueryInterface(IRemoteProxy::kIID, proxy.put_void())) && proxy) {
    std::weak_ptr<Link> weak = m_link;
    proxy->OnDisconnect([weak, generation] {
      std::shared_ptr<Link> link = weak.lock();
      if (!link) return;
      std::lock_guard<std::mutex> lock(link->mutex);
      CMonitorDlg* dialog = link->dialog;
      if (dialog == nullptr) return;
      QMetaObject::invokeMethod(
          dialog, [dialog, generation] { dialog->OnConnectionLost(generation); }, Qt::QueuedConnection);
    });
  }

  m_serverSink = std::make_unique<CServerStatusSinkHolder>(status, this, MakePoster());
  if (!m_serverSink->Connected()) Message(QMessageBox::Warning, kRegisterWarning);

  com::Variant lists;
  HRESULT hr = status->GetListOfLists(&lists);
  if (SUCCEEDED(hr) && lists.vt() == (VT_ARRAY | VT_DISPATCH)) {
    for (const com::Variant& element : lists.AsArray().elements) {
      com::ComPtr<IListInfo> list;
      if (!element.IsObject() || FAILED(com::QueryInto(element.AsObject(), &list)) || !list) continue;
      if (FAILED(hr = AddList(list.get()))) break;
    }
  }
  if (FAILED(hr)) {
    Message(QMessageBox::Critical, kCommunicationError);
    return false;
  }
  {
    QSignalBlocker quiet(m_tabs);
    m_tabs->setCurrentIndex(0);
  }
  // The tab bar lost its height with its last tab; the window takes its size again from the
  // tabs it has now.
  m_tabs->updateGeometry();
  layout()->invalidate();
  layout()->activate();
  ShowListStatistics(m_lists.size() > 0 ? m_lists.at(0).info.get() : nullptr);
  return true;
}

void CMonitorDlg::Forget() {
  m_serverSink.reset();
  m_listSink.reset();
  m_lists.Clear();
  m_shown = nullptr;
  {
    QSignalBlocker quiet(m_tabs);
    while (m_tabs->count() > 0) m_tabs->removeTab(0);
  }
  ShowTexts(FormatStatistics(nullptr, QLocale()));
}

void CMonitorDlg::OnConnectionLost(uint64_t generation) {
  // The server's shutdown closes the connection too: that end has been said already.
  if (generation != m_generation || m_shuttingDown || m_ended || m_reconnecting) return;
  m_reconnecting = true;
  Forget();
  Message(QMessageBox::Warning, ConnectionLostMessage(m_serverName.empty() ? kLocalComputer : m_serverName));
  std::string name = m_serverName;
  bool remote = !name.empty();
  com::ComPtr<IServerStatus> status = Connect(&name, &remote);
  const bool loaded = status && Load(status.get());
  m_reconnecting = false;
  if (!loaded) {
    Forget();
    done(QDialog::Rejected);
  }
}

HRESULT CMonitorDlg::AddList(IListInfo* list) {
  if (list == nullptr) return E_POINTER;
  std::string name;
  HRESULT hr = list->get_Name(&name);
  if (FAILED(hr)) return hr;
  const int position = m_lists.Add(name, list);
  if (position < 0) return S_OK;
  // The shown tab stays selected when one is inserted before it.
  QSignalBlocker quiet(m_tabs);
  m_tabs->insertTab(position, QString::fromStdString(ListTabs::Label(name)));
  return S_OK;
}

void CMonitorDlg::OnAddList(IListInfo* list) {
  // A list that cannot be read now gets no tab; the next start lists it.
  (void)AddList(list);
}

void CMonitorDlg::OnRemoveList(const std::string& name) {
  const int position = m_lists.Find(name);
  if (position < 0) return;
  const bool shown = m_shown && com::Identity(m_lists.at(position).info.get()) ==
                                    com::Identity(m_shown.get());
  if (shown) ShowListStatistics(m_lists.at(0).info.get());
  m_lists.RemoveAt(position);
  QSignalBlocker quiet(m_tabs);
  m_tabs->removeTab(position);
  // Select the aggregate's tab too, so Clear acts on the list that is shown.
  if (shown) m_tabs->setCurrentIndex(0);
}

void CMonitorDlg::OnChanged() { ShowListStatistics(m_shown.get()); }

void CMonitorDlg::OnTabChanged(int index) {
  if (m_lists.Valid(index)) ShowListStatistics(m_lists.at(index).info.get());
}

void CMonitorDlg::ShowListStatistics(IListInfo* list) {
  WaitCursor wait;
  if (com::Identity(list) != com::Identity(m_shown.get())) {
    m_shown = list;
    m_listSink.reset();
    if (list != nullptr) m_listSink = std::make_unique<CListInfoSinkHolder>(list, this, MakePoster());
  }
  StatisticsValues values;
  const HRESULT hr = list != nullptr ? ReadStatistics(list, &values) : E_POINTER;
  ShowTexts(FormatStatistics(SUCCEEDED(hr) ? &values : nullptr, QLocale()));
}

void CMonitorDlg::ShowTexts(const DisplayTexts& texts) {
  for (size_t i = 0; i < texts.size(); ++i) m_values[i]->setText(QString::fromStdString(texts[i]));
}

QString CMonitorDlg::ValueText(int index) const { return m_values.at(static_cast<size_t>(index))->text(); }

void CMonitorDlg::OnClearStats() {
  const int index = m_tabs->currentIndex();
  if (!m_lists.Valid(index)) return;
  com::ComPtr<IListInfo> list = m_lists.at(index).info;
  QMessageBox ask(QMessageBox::Question, kAppName, kClearQuestion, QMessageBox::Yes | QMessageBox::No,
                  this);
  if (ask.exec() != QMessageBox::Yes) return;
  // The server answers with OnChanged; a call that failed cleared nothing, and says so.
  if (FAILED(list->Clear())) Message(QMessageBox::Critical, kCommunicationError);
}

void CMonitorDlg::OnServerShutdown() {
  if (m_shuttingDown) return;
  m_shuttingDown = true;
  // Deleting the holder whose callback this is is safe: the event call has long returned to the
  // server, and the holder's later callbacks are dropped.
  m_serverSink.reset();
  m_listSink.reset();
  m_lists.Clear();
  m_shown = nullptr;
  ShowTexts(FormatStatistics(nullptr, QLocale()));
  QMetaObject::invokeMethod(this, [this] { OnServerShutdownCommand(); }, Qt::QueuedConnection);
}

void CMonitorDlg::OnServerShutdownCommand() {
  Message(QMessageBox::Information, kShutdownMessage);
  done(QDialog::Rejected);
}

void CMonitorDlg::done(int result) {
  if (isVisible()) {
    const QPoint at = pos();
    (void)SetRegistryString(kWindowPositionValue, PositionSetting(Point{at.x(), at.y()}, CurrentWorkArea()),
                            kMonitorKey);  // a user hive that cannot be written only loses the place
  }
  m_ended = true;
  QDialog::done(result);
}

void CMonitorDlg::OnAbout() {
  CAboutDlg about(this, kAppName);
  about.exec();
}

void CMonitorDlg::OnHelp() {
  const QString path = QCoreApplication::applicationDirPath() + "/" + kHelpFileName;
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace merrowtide::monitor
