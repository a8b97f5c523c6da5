// The program's windows for real, offscreen: every page of the main sheet, the List Properties
// sheet and the dialogs are shown and saved as PNG screenshots into the test's folder (the build
// folder), and a few interactions are driven with QTest end to end: a list created on the Mailing
// Lists page is seen through merrowtide-script; a bad field keeps its page; the Service page
// starts and stops a real service program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "admin/data_pages.h"
#include "admin/list_widgets.h"
#include "admin/main_sheet.h"
#include "admin/qt_prompter.h"
#include "admin/request_files_widgets.h"
#include "admin/subscribers_rows_view.h"
#include "admin/subscribers_widgets.h"
#include "admin/users_widgets.h"
#include "admin/service_widgets.h"
#include "admin/settings_controllers.h"
#include "admin/settings_widgets.h"
#include "admin/strings.h"
#include "admin/tests/admin_fixture.h"
#include "admin/tests/qt_app.h"
#include "admin/widget_helpers.h"
#include "testing/temp_root.h"

namespace merrowtide::admin::test {
namespace {

void SaveScreenshot(QWidget* w, const std::string& name) {
  QApplication::processEvents();
  QImage shot = w->grab().toImage();
  ASSERT_FALSE(shot.isNull()) << name;
  const std::string path = (std::filesystem::current_path() / ("admin_" + name + ".png")).string();
  ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG")) << path;
  std::printf("screenshot: %s\n", path.c_str());
}

// Runs f on the next modal window other than outer once it shows (the caller then opens it).
void WhenModal(QWidget* outer, std::function<void(QWidget*)> f) {
  auto* timer = new QTimer;
  auto started = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, outer, f, started] {
    QWidget* modal = QApplication::activeModalWidget();
    if ((modal != nullptr && modal != outer && modal->isVisible()) || ++*started > 500) {
      timer->stop();
      timer->deleteLater();
      if (modal != nullptr && modal != outer) f(modal);
    }
  });
  timer->start(10);
}

QPushButton* ButtonNamed(QWidget* w, const QString& text) {
  for (QPushButton* b : w->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

class ScreensTest : public AdminTest {
 protected:
  void SetUp() override {
    EnsureQtApplication();
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    // A fresh instance has blank settings, which the General page does not let go.
    ASSERT_EQ(config->put_AdminEmail("owner@example.org"), S_OK);
    ASSERT_EQ(config->put_ControlDomain("lists.example.org"), S_OK);
    ASSERT_EQ(config->put_ControlName("control"), S_OK);
    ASSERT_EQ(config->put_ControlPassword("c0ntrol"), S_OK);
    ASSERT_EQ(config->put_ProbeEmailAddress("probe"), S_OK);
    ASSERT_EQ(config->put_ProbePassword("pr0be"), S_OK);
    ASSERT_EQ(config->put_POP3Server("127.0.0.1"), S_OK);
    ASSERT_EQ(config->put_SMTPServer("127.0.0.1"), S_OK);
    ASSERT_EQ(config->put_LocalDomain("example.org"), S_OK);
    ASSERT_EQ(config->put_MailDirectory(units_.path() + "/spool"), S_OK);
    manager_ = std::make_unique<service::DirectServiceManager>(units_.path());
    service::UnitConfig c;
    c.name = kListServiceName;
    c.displayName = "Merrowtide";
    c.program = NOTIFY_HELPER;
    c.arguments = {"ready", units_.path() + "/record"};
    std::string error;
    ASSERT_TRUE(manager_->Install(c, &error)) << error;
  }
  void TearDown() override {
    std::string error;
    if (manager_) (void)manager_->Stop(kListServiceName, true, &error);
  }

  merrowtide::testing::TempDir units_;
  std::unique_ptr<service::DirectServiceManager> manager_;
};

TEST_F(ScreensTest, EveryPageOfTheMainSheet) {
  MainSheet sheet(context, manager_.get());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  std::vector<std::string> captions;
  for (int i = 0; i < sheet.PageCount(); ++i) {
    ASSERT_TRUE(sheet.SetActivePage(i)) << i;
    std::string caption = S(sheet.Page(i)->Caption());
    captions.push_back(caption);
    std::string file = caption;
    for (char& ch : file) if (ch == ' ') ch = '_';
    SaveScreenshot(&sheet, "sheet_" + file);
  }
  // On SQLite: no login page; the data pages sit between Mailing Lists and Advanced.
  ASSERT_GE(captions.size(), 4u);
  EXPECT_EQ(captions.front(), "General");
  EXPECT_EQ(captions[1], "Mailing Lists");
  EXPECT_EQ(captions.back(), "Service");
  EXPECT_EQ(captions[captions.size() - 2], "Advanced");
  EXPECT_EQ(S(sheet.windowTitle()), "Merrowtide Setup");
  EXPECT_TRUE(prompter.Errors().empty());

  // The pages this data source does not show, each in a sheet of its own.
  PropertySheet other("Merrowtide Setup", true);
  other.AddPage(new DatabaseSecurityPage(context));
  other.AddPage(new MaintenancePage(context));
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  ASSERT_TRUE(other.SetActivePage(0));
  SaveScreenshot(&other, "database_security");
  ASSERT_TRUE(other.SetActivePage(1));
  SaveScreenshot(&other, "database_maintenance");
}

TEST_F(ScreensTest, ABadFieldKeepsItsPage) {
  MainSheet sheet(context, manager_.get());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* general = static_cast<GeneralPage*>(sheet.FindPage("General"));
  ASSERT_NE(general, nullptr);
  QLineEdit* admin = general->Field(kAdminEmailField);
  admin->selectAll();
  QTest::keyClicks(admin, "no-at-sign");
  EXPECT_TRUE(sheet.ApplyButton()->isEnabled());
  // A click on another tab is refused: the tab and the page stay.
  QTabBar* tabs = sheet.findChild<QTabBar*>();
  ASSERT_NE(tabs, nullptr);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(sheet.PageCount() - 1).center());
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(sheet.ActiveIndex(), 0);
  EXPECT_TRUE(general->isVisible());
  // The message names the field.
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{"Administrator email: " + LoadString(106)});
  prompter.Clear();
  EXPECT_FALSE(sheet.SetActivePage(sheet.PageCount() - 1));
  EXPECT_EQ(sheet.ActiveIndex(), 0);
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{"Administrator email: " + LoadString(106)});
  EXPECT_TRUE(admin->hasFocus() || QApplication::focusWidget() == admin);

  // Mended, Apply stores it and Cancel becomes Close.
  prompter.Clear();
  admin->selectAll();
  QTest::keyClicks(admin, "fixed@example.org");
  QTest::mouseClick(sheet.ApplyButton(), Qt::LeftButton);
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());
  EXPECT_EQ(Setting(MERROWTIDE_PRODUCT_KEY, "ListAdminEmailAddress"), "fixed@example.org");
  EXPECT_EQ(sheet.CancelButton()->text(), "Close");
  EXPECT_FALSE(sheet.ApplyButton()->isEnabled());
}

TEST_F(ScreensTest, CreateAListOnTheListsPage) {
  MainSheet sheet(context, manager_.get());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  QPointer<MailingListsPage> lists = static_cast<MailingListsPage*>(sheet.FindPage("Mailing Lists"));
  ASSERT_TRUE(lists);
  ASSERT_TRUE(sheet.SetActivePage(1));

  bool sawSheet = false;
  WhenModal(&sheet, [&](QWidget* modal) {
    auto* props = dynamic_cast<ListPropertiesSheet*>(modal);
    if (props == nullptr) return;
    sawSheet = true;
    SaveScreenshot(props, "list_general");
    auto* general = static_cast<ListGeneralPage*>(props->Page(0));
    EXPECT_EQ(S(general->Field(kListAdministratorField)->text()), "owner@example.org");
    // "Unmoderated" chosen: the moderator field goes off.
    general->ListType()->setCurrentIndex(1);
    EXPECT_FALSE(general->Field(kListModeratorField)->isEnabled());
    QTest::keyClicks(general->Field(kListNameField), "Chat");

    // The welcome text in its dialog.
    WhenModal(props, [](QWidget* dlg) {
      auto* text = dynamic_cast<MessagePropertiesDlg*>(dlg);
      if (text == nullptr) return;
      EXPECT_EQ(S(text->windowTitle()), "Welcome Message Properties");
      text->Edit()->setPlainText("Hello\nand welcome\n");
      SaveScreenshot(text, "message_properties");
      text->accept();
    });
    QTest::mouseClick(ButtonNamed(general, "&Welcome..."), Qt::LeftButton);

    ASSERT_TRUE(props->SetActivePage(1));
    SaveScreenshot(props, "list_options");
    ASSERT_TRUE(props->SetActivePage(2));
    SaveScreenshot(props, "list_digest");
    QTest::mouseClick(props->OkButton(), Qt::LeftButton);
  });
  QTest::mouseClick(ButtonNamed(lists, "&Add..."), Qt::LeftButton);
  EXPECT_TRUE(sawSheet);
  ASSERT_EQ(lists->View()->topLevelItemCount(), 1);
  EXPECT_EQ(S(lists->View()->topLevelItem(0)->text(0)), "Chat");
  SaveScreenshot(&sheet, "sheet_Mailing_Lists_with_a_list");

  // Seen from outside the program, through the script host.
  std::string out;
  EXPECT_EQ(merrowtide::testenv::Run({MERROWTIDE_SCRIPT, "Ruddock.ListServerConfig", "call", "GetListItem",
                                      "Chat", "--", "get", "Welcome", "--", "get", "ListType"},
                                     &out),
            0)
      << out;
  EXPECT_EQ(out, "[object]\nHello\nand welcome\n\n85\n");
}

TEST_F(ScreensTest, HeadersDialogAndServiceButtons) {
  MainSheet sheet(context, manager_.get());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* advanced = static_cast<AdvancedPage*>(sheet.FindPage("Advanced"));
  ASSERT_NE(advanced, nullptr);
  ASSERT_TRUE(sheet.SetActivePage(sheet.PageCount() - 2));
  bool saw = false;
  WhenModal(&sheet, [&saw](QWidget* w) {
    auto* dlg = dynamic_cast<MessageHeadersDlg*>(w);
    if (dlg == nullptr) return;
    saw = true;
    SaveScreenshot(dlg, "message_headers");
    dlg->Combo(0)->setCurrentIndex(1);
    dlg->accept();
  });
  QTest::mouseClick(advanced->HeadersButton(), Qt::LeftButton);
  EXPECT_TRUE(saw);
  VARIANT_BOOL fromList = VARIANT_FALSE;
  ASSERT_EQ(config->get_MessagesFromList(&fromList), S_OK);
  EXPECT_EQ(fromList, VARIANT_TRUE);

  auto* service = static_cast<ServicePage*>(sheet.FindPage("Service"));
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(sheet.SetActivePage(sheet.PageCount() - 1));
  EXPECT_EQ(S(service->SmtpGroup().status->text()), "Not installed.");
  EXPECT_FALSE(service->SmtpGroup().start->isEnabled());
  EXPECT_EQ(S(service->ListGroup().status->text()), "Stopped.");
  QTest::mouseClick(service->ListGroup().start, Qt::LeftButton);
  EXPECT_EQ(S(service->ListGroup().status->text()), "Running.");
  EXPECT_EQ(manager_->Query(kListServiceName), service::State::Running);
  SaveScreenshot(&sheet, "sheet_Service_running");
  QTest::mouseClick(service->ListGroup().stop, Qt::LeftButton);
  EXPECT_EQ(S(service->ListGroup().status->text()), "Stopped.");
  EXPECT_EQ(manager_->Query(kListServiceName), service::State::Stopped);
}

// Shows the sheet and makes it the active window, so that shortcuts and mnemonics reach it.
void ShowActive(QWidget* w) {
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QApplication::setActiveWindow(w);
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

// The tabs of the main sheet all show whole, at whatever font size the run has (the tests also
// run at 144 DPI, with QT_FONT_DPI=144).
TEST_F(ScreensTest, EveryTabOfTheSheetShowsWhole) {
  MainSheet sheet(context, manager_.get());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  QTabBar* tabs = sheet.findChild<QTabBar*>();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), sheet.PageCount());
  for (int i = 0; i < tabs->count(); ++i) {
    SCOPED_TRACE(S(tabs->tabText(i)));
    const QRect tab = tabs->tabRect(i);
    EXPECT_GE(tab.left(), 0);
    EXPECT_LE(tab.right(), tabs->width() - 1);
    EXPECT_LE(tabs->mapTo(&sheet, tab.topRight()).x(), sheet.width() - 1);
  }
  for (QToolButton* arrow : tabs->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible());
  ASSERT_TRUE(sheet.SetActivePage(sheet.PageCount() - 1));
  SaveScreenshot(&sheet, "sheet_tabs_at_" + qEnvironmentVariable("QT_FONT_DPI", "96").toStdString() + "_dpi");
}

// The keys of a tabbed dialog: the sheet opens in its first field; Ctrl+Tab, Ctrl+PageDown,
// Ctrl+Shift+Tab and Ctrl+PageUp turn the pages; Alt+A is "&Add..." on the pages that have it and
// "&Administrator Account" on General (the About button answers to Alt+B).
TEST_F(ScreensTest, KeysOfTheMainSheet) {
  MainSheet sheet(context, manager_.get());
  ShowActive(&sheet);
  auto* general = static_cast<GeneralPage*>(sheet.FindPage("General"));
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), general->Field(kControlDomainField));

  const int last = sheet.PageCount() - 1;
  const struct {
    QKeyCombination key;
    int page;
  } turns[] = {{Qt::CTRL | Qt::Key_Tab, 1},           {Qt::CTRL | Qt::Key_PageDown, 2},
               {Qt::CTRL | Qt::Key_PageUp, 1},        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, 0},
               {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, last}, {Qt::CTRL | Qt::Key_Tab, 0}};
  for (const auto& t : turns) {
    SCOPED_TRACE(QKeySequence(t.key).toString().toStdString());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &sheet, t.key.key(),
                    t.key.keyboardModifiers());
    EXPECT_EQ(sheet.ActiveIndex(), t.page);
  }

  // Alt+A on General goes to the administrator's address.
  QTest::keyClick(&sheet, Qt::Key_A, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), general->Field(kAdminEmailField));

  // On the pages with "&Add...", Alt+A adds: each page's dialog opens (and is cancelled).
  for (const char* caption : {"Mailing Lists", "Users", "Request Files"}) {
    SCOPED_TRACE(caption);
    PropertyPage* page = sheet.FindPage(caption);
    ASSERT_NE(page, nullptr);
    int index = 0;
    while (sheet.Page(index) != page) ++index;
    ASSERT_TRUE(sheet.SetActivePage(index));
    // Back from the dialog before: the sheet is the active window again.
    QApplication::setActiveWindow(&sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    auto opened = std::make_shared<std::string>(), focused = std::make_shared<std::string>();
    WhenModal(&sheet, [opened, focused](QWidget* modal) {
      *opened = S(modal->windowTitle());
      if (QWidget* f = modal->focusWidget()) *focused = f->metaObject()->className();
      static_cast<QDialog*>(modal)->reject();
    });
    QTest::keyClick(&sheet, Qt::Key_A, Qt::AltModifier);
    (void)QTest::qWaitFor([&] { return !opened->empty(); }, 6000);  // the checks below say what is missing
    EXPECT_FALSE(opened->empty()) << "Alt+A added nothing";
    // The tabbed ones, List Properties and User Properties, open in their first field.
    if (std::string(caption) != "Request Files") {
      EXPECT_EQ(*focused, "QLineEdit") << "not in the first field";
    }
  }
  EXPECT_TRUE(sheet.isVisible());
}

// Enter on a selected row opens it, as a double click does, on the Mailing Lists, Users and
// Subscribers views; it never presses the sheet's OK (which would close the program).
TEST_F(ScreensTest, EnterOnARowOpensIt) {
  ASSERT_TRUE(db.AddList("chat"));
  ASSERT_TRUE(db.AddUser("ann@example.org"));
  ASSERT_TRUE(db.AddSubscriber("ann@example.org", "chat"));
  int32_t areaId = 0;
  ASSERT_TRUE(db.GetListAreaId(areaId, "chat"));
  MainSheet sheet(context, manager_.get());
  ShowActive(&sheet);

  auto enterOn = [&](QAbstractItemView* view, QWidget* outer) {
    auto opened = std::make_shared<std::string>();
    WhenModal(outer, [opened](QWidget* modal) {
      *opened = S(modal->windowTitle());
      static_cast<QDialog*>(modal)->reject();
    });
    view->setFocus();
    view->selectionModel()->select(view->model()->index(0, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view->setCurrentIndex(view->model()->index(0, 0));
    QTest::keyClick(view, Qt::Key_Return);
    (void)QTest::qWaitFor([&] { return !opened->empty(); }, 6000);  // the checks below say what is missing
    return *opened;
  };
  auto* lists = static_cast<MailingListsPage*>(sheet.FindPage("Mailing Lists"));
  ASSERT_TRUE(sheet.SetActivePage(1));
  EXPECT_EQ(enterOn(lists->View(), &sheet), "List Properties");
  auto* users = static_cast<CUsersPage*>(sheet.FindPage("Users"));
  ASSERT_TRUE(sheet.SetActivePage(2));
  EXPECT_EQ(enterOn(users->View(), &sheet), "User Properties");
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_NE(sheet.result(), QDialog::Accepted);

  PropertySheet listSheet("List Properties", true);
  AddSubscribersPage(listSheet, context, areaId);
  ShowActive(&listSheet);
  auto* subscribers = static_cast<CSubscribersPage*>(listSheet.Page(0));
  EXPECT_EQ(enterOn(subscribers->View(), &listSheet), "Subscriber Properties");
  EXPECT_TRUE(listSheet.isVisible());
}

// Message boxes carry the captions their pages give them, the program's own otherwise.
TEST_F(ScreensTest, MessageBoxesCarryTheirCaptions) {
  QWidget owner;
  QtPrompter boxes(&owner);
  const struct {
    std::function<void()> show;
    const char* caption;
  } cases[] = {
      {[&] { boxes.Error("x", kCaptionError); }, "Error"},
      {[&] { (void)boxes.Ask("x", kCaptionWarning); }, "Warning"},
      {[&] { boxes.Inform("x", kCaptionImportResults); }, "Import Results"},
      {[&] { boxes.Error("x"); }, "Merrowtide Setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    auto title = std::make_shared<std::string>();
    WhenModal(nullptr, [title](QWidget* modal) {
      *title = S(modal->windowTitle());
      static_cast<QMessageBox*>(modal)->done(0);
    });
    c.show();
    EXPECT_EQ(*title, c.caption);
  }
}

// Mail texts in a fixed-width font, kept byte for byte unless they were changed: a header in the
// Windows code page (as the old system stored it) shows as Windows-1252 and comes back as it was.
TEST_F(ScreensTest, MailTextsKeepTheirBytes) {
  const std::string latin = "Gr\xfc\xdf" "e aus K\xf6ln \x80 5\n-- \n";
  std::string text = latin;
  {
    MessagePropertiesDlg dlg("Footer Message Properties", &text, prompter, nullptr);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(dlg.Edit()->toPlainText(), QString::fromUtf8("Grüße aus Köln € 5\n-- \n"));
    EXPECT_TRUE(QFontInfo(dlg.Edit()->font()).fixedPitch());
    SaveScreenshot(&dlg, "message_properties_windows_1252");
    dlg.accept();
  }
  EXPECT_TRUE(text == latin) << testenv::Hex(text);

  // Changed: written back in the text's own code page while every character has a byte there...
  {
    MessagePropertiesDlg dlg("Footer Message Properties", &text, prompter, nullptr);
    dlg.Edit()->moveCursor(QTextCursor::End);
    dlg.Edit()->insertPlainText(QString::fromUtf8("Grüße"));
    dlg.accept();
  }
  EXPECT_TRUE(text == latin + "Gr\xfc\xdf" "e") << testenv::Hex(text);
  // ...else as UTF-8.
  {
    MessagePropertiesDlg dlg("Footer Message Properties", &text, prompter, nullptr);
    dlg.Edit()->moveCursor(QTextCursor::End);
    dlg.Edit()->insertPlainText(QString::fromUtf8(" \u2713"));
    dlg.accept();
  }
  EXPECT_TRUE(text == "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x82\xac 5\n-- \nGr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93")
      << testenv::Hex(text);

  // A request file: description and text alike.
  RequestFileValues values{"Caf\xe9", "Men\xfc\r\n"};
  {
    CRequestFilePropertiesDlg dlg(&values, context, nullptr);
    EXPECT_EQ(dlg.Description()->text(), QString::fromUtf8("Café"));
    EXPECT_TRUE(QFontInfo(dlg.Text()->font()).fixedPitch());
    dlg.accept();
  }
  EXPECT_TRUE(values.description == "Caf\xe9") << testenv::Hex(values.description);
  EXPECT_TRUE(values.text == "Men\xfc\n") << testenv::Hex(values.text);
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());
}

// The buttons' texts: three dots, no more.
TEST_F(ScreensTest, ButtonsEndInThreeDots) {
  ASSERT_TRUE(db.AddList("chat"));
  int32_t areaId = 0;
  ASSERT_TRUE(db.GetListAreaId(areaId, "chat"));
  UserValues user;
  CUserPropertiesSheet userSheet(&user, context, nullptr);
  PropertySheet listSheet("List Properties", true);
  AddSubscribersPage(listSheet, context, areaId);
  MainSheet sheet(context, manager_.get());
  for (QWidget* w : std::vector<QWidget*>{&userSheet, &listSheet, &sheet})
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
      SCOPED_TRACE(S(b->text()));
      EXPECT_FALSE(b->text().endsWith("...."));
    }
  EXPECT_NE(ButtonNamed(&userSheet, "&Add..."), nullptr);
  EXPECT_NE(ButtonNamed(&listSheet, "&Import..."), nullptr);
}

// The program on the instance that `make run` makes (scripts/setup-instance, which
// scripts/run-instance runs), its settings and demo list as they are: General lets go, by mouse,
// and the demo list's properties open on their Subscribers tab, with no message at all.
class MadeInstanceTest : public AdminTest {
 protected:
  void SetUp() override {
    EnsureQtApplication();
    OpenDatabase();
    if (HasFatalFailure()) return;
    // A new instance has none of the values the set-up fills only where none is yet; earlier
    // cases of this process set some in the shared registry.
    CListSettings settings;
    ASSERT_TRUE(settings.SetSMTPLocalDomainName("") && settings.SetControlDomainName("") &&
                settings.SetListAdminEmailAddress("") && settings.SetProbeEmailAddress(""));
    std::string out;
    ASSERT_EQ(merrowtide::testenv::Run({"/bin/bash", merrowtide::testing::SourceDir() + "/scripts/setup-instance",
                                        merrowtide::testing::BinaryPath("."),
                                        std::to_string(merrowtide::testing::FreePort()),
                                        std::to_string(merrowtide::testing::FreePort())},
                                       &out),
              0)
        << out;
    BindComponent();
  }
};

TEST_F(MadeInstanceTest, GeneralLetsGoAndTheDemoListsSubscribersOpen) {
  MainSheet sheet(context, nullptr);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  SaveScreenshot(&sheet, "made_instance_general");
  QTabBar* tabs = sheet.findChild<QTabBar*>();
  ASSERT_NE(tabs, nullptr);
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
  EXPECT_EQ(sheet.ActiveIndex(), 1) << ::testing::PrintToString(prompter.Errors());
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());
  auto* lists = static_cast<MailingListsPage*>(sheet.FindPage("Mailing Lists"));
  ASSERT_NE(lists, nullptr);
  ASSERT_EQ(lists->View()->topLevelItemCount(), 1);
  EXPECT_EQ(S(lists->View()->topLevelItem(0)->text(0)), "demo");

  bool sawSubscribers = false;
  WhenModal(&sheet, [&](QWidget* modal) {
    auto* props = dynamic_cast<ListPropertiesSheet*>(modal);
    if (props == nullptr) return;
    auto* general = static_cast<ListGeneralPage*>(props->Page(0));
    EXPECT_EQ(S(general->Field(kListAdministratorField)->text()), "user@example.test");
    QTabBar* listTabs = props->findChild<QTabBar*>();
    ASSERT_NE(listTabs, nullptr);
    const int last = props->PageCount() - 1;
    EXPECT_EQ(S(props->Page(last)->Caption()), "Subscribers");
    QTest::mouseClick(listTabs, Qt::LeftButton, {}, listTabs->tabRect(last).center());
    sawSubscribers = props->ActiveIndex() == last;
    SaveScreenshot(props, "made_instance_demo_subscribers");
    QTest::mouseClick(props->CancelButton(), Qt::LeftButton);
  });
  lists->View()->topLevelItem(0)->setSelected(true);
  QTest::mouseClick(ButtonNamed(lists, "&Edit..."), Qt::LeftButton);
  EXPECT_TRUE(sawSubscribers);
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());

  // And back on General, the instance's values pass as they are when the sheet is applied.
  ASSERT_TRUE(sheet.SetActivePage(0));
  auto* general = static_cast<GeneralPage*>(sheet.FindPage("General"));
  EXPECT_EQ(S(general->Field(kAdminEmailField)->text()), "user@example.test");
  EXPECT_EQ(S(general->Field(kProbeNameField)->text()), "probe");
  EXPECT_TRUE(sheet.SetActivePage(sheet.PageCount() - 1));
  EXPECT_TRUE(prompter.Errors().empty()) << ::testing::PrintToString(prompter.Errors());
}

}  // namespace
}  // namespace merrowtide::admin::test
