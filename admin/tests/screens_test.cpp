// The program's windows for real, offscreen: every page of the main sheet, the List Properties
// sheet and the dialogs are shown and saved as PNG screenshots into the test's folder (the build
// folder), and a few interactions are driven with QTest end to end: a list created on the Mailing
// Lists page is seen through merrowtide-script; a bad field keeps its page; the Service page
// starts and stops a real service program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "admin/list_widgets.h"
#include "admin/main_sheet.h"
#include "admin/service_widgets.h"
#include "admin/settings_controllers.h"
#include "admin/settings_widgets.h"
#include "admin/strings.h"
#include "admin/tests/admin_fixture.h"
#include "admin/tests/qt_app.h"
#include "admin/widget_helpers.h"
#include "platform/base/testsupport/temp_root.h"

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
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(106)});
  prompter.Clear();
  EXPECT_FALSE(sheet.SetActivePage(sheet.PageCount() - 1));
  EXPECT_EQ(sheet.ActiveIndex(), 0);
  EXPECT_EQ(prompter.Errors(), std::vector<std::string>{LoadString(106)});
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

}  // namespace
}  // namespace merrowtide::admin::test
