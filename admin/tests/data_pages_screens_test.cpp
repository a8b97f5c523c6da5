// The Subscribers, Users and Request Files pages as real windows (offscreen): each page and
// dialog is opened and saved as a PNG in the build folder, and a few interactions are driven
// through the widgets end to end against the database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "admin/data_pages.h"
#include "admin/request_files_widgets.h"
#include "admin/subscribers_rows_view.h"
#include "admin/subscribers_widgets.h"
#include "admin/tests/data_pages_fixture.h"
#include "admin/tests/qt_app.h"
#include "admin/users_widgets.h"
#include "admin/widget_helpers.h"

namespace merrowtide::admin::test {
namespace {

// Saves a picture of the widget in the test's working folder (the build folder) and says where.
void Shot(QWidget* widget, const std::string& name) {
  // The ASSERT below returns from this helper only, so after a failed grab the calling test goes
  // on with its other checks.
  QImage image = widget->grab().toImage();
  ASSERT_FALSE(image.isNull()) << name;
  const std::string path = (std::filesystem::current_path() / (name + ".png")).string();
  EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
  std::printf("screenshot: %s\n", path.c_str());
}

// Runs fn on the next modal window that opens (a dialog's exec()), once.
void WhenModal(std::function<void(QWidget*)> fn) {
  // A window that is modal already is remembered and skipped, which makes nested use possible:
  // while the user sheet is open, a second WhenModal waits for the alias dialog instead of firing
  // on the sheet again.
  QWidget* before = QApplication::activeModalWidget();
  // Arm this before the click that opens the dialog: exec() holds that click until the dialog
  // closes, and the timer ticks inside exec()'s own event loop. The timer has no parent and
  // deletes itself once it has found its window.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, before, fn = std::move(fn)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == before || !modal->isVisible()) return;
    // Stopped before fn runs, because fn may open another dialog whose event loop would let this
    // timer tick again and call fn a second time. deleteLater() rather than delete, since the
    // running lambda, and fn with it, belongs to the timer's connection.
    timer->stop();
    timer->deleteLater();
    fn(modal);
  });
  timer->start();
}

// Delivers the click synchronously: when the button opens a dialog, this returns after the dialog
// has closed, so the lines after a Click can check the result.
void Click(QPushButton* button) {
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

class DataPagesScreensTest : public DataPagesTest {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is made.
    EnsureQtApplication();
    DataPagesTest::SetUp();
  }
};

// Import, edit and add run in turn on one page, so each step builds on the rows the one before it
// left.
TEST_F(DataPagesScreensTest, SubscribersPageImportsAFileAndEditsAMember) {
  ASSERT_TRUE(db.AddUser("first@example.com"));
  ASSERT_TRUE(db.AddSubscriber("first@example.com", "tools"));
  PropertySheet sheet("List Properties", true);
  auto* page = new CSubscribersPage(context, listId, "tools");
  sheet.AddPage(page);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_EQ(page->View()->RowCount(), 1);
  Shot(&sheet, "subscribers_page");

  // Import through the button: the file dialog is scripted, the status window is real.
  std::string content;
  // 300 good lines with CR LF ends, then one line without an '@': hence 300 imported, 1 rejected,
  // and 1 + 300 = 301 rows.
  for (int i = 0; i < 300; ++i) content += "member" + std::to_string(i) + "@example.com\r\n";
  content += "not an address\n";
  // Queued before the click, because the page asks for the file while the click is still being
  // handled.
  prompter.files.push_back(WriteFile("members.txt", content));
  Click(page->Button(3));
  EXPECT_EQ(prompter.Texts(RecordingPrompter::Kind::Inform),
            (std::vector<std::string>{"300 users imported, 1 users rejected."}));
  EXPECT_EQ(page->View()->RowCount(), 301);
  EXPECT_EQ(Count("subscrib"), 301);
  EXPECT_TRUE(context.usersChanged);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the status window is gone

  // Edit the first member through the dialog: tick Ack and Digest.
  page->View()->SelectRow(0);
  WhenModal([](QWidget* modal) {
    auto* dlg = dynamic_cast<CSubscriberPropertiesDlg*>(modal);
    ASSERT_NE(dlg, nullptr);
    Shot(dlg, "subscriber_properties_existing");
    // An existing member's dialog has no address field; the dialog for a new member, further down,
    // has one.
    EXPECT_EQ(dlg->AddressEdit(), nullptr);
    dlg->Check(1048)->setChecked(true);
    dlg->Check(1014)->setChecked(true);
    dlg->accept();
  });
  Click(page->Button(1003));
  // A fresh record reads the flags back from the database, so the check does not rest on what the
  // widgets show.
  CSubscriberRecord s(&db);
  ASSERT_TRUE(s.Get("first@example.com", "tools"));
  EXPECT_TRUE(s.m_Ack);
  EXPECT_TRUE(s.m_Digest);

  // Add with a refused address: the dialog stays open with the address focused.
  WhenModal([this](QWidget* modal) {
    auto* dlg = dynamic_cast<CSubscriberPropertiesDlg*>(modal);
    ASSERT_NE(dlg, nullptr);
    Shot(dlg, "subscriber_properties_new");
    QTest::keyClicks(dlg->AddressEdit(), "no-at-sign");
    // The first accept() is refused and leaves exec() running, so the same dialog takes the
    // corrected address. The second accept() has to succeed, or the Click that opened the dialog
    // would not return.
    dlg->accept();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(prompter.Errors().back(), "Invalid email address.");
    EXPECT_EQ(dlg->focusWidget(), dlg->AddressEdit());
    dlg->AddressEdit()->setText("added@example.com");
    dlg->accept();
  });
  Click(page->Button(1002));
  EXPECT_EQ(page->View()->RowCount(), 302);
  EXPECT_EQ(Count("subscrib"), 302);
}

TEST_F(DataPagesScreensTest, ImportStatusWindow) {
  CImportStatusDlg status(true, nullptr);
  status.SetPercent(40);
  status.SetCounts(1234, 5);
  // Pump() reports whether Cancel was pressed: false here, true once reject() has run.
  EXPECT_FALSE(status.Pump());
  EXPECT_EQ(status.findChild<QLabel*>("imported")->text(), "1234");
  Shot(&status, "import_status");
  status.reject();  // Escape or Cancel: only the flag
  EXPECT_TRUE(status.Pump());
  // QDialog's own reject() would hide the window; this one stays up, and the cancel is learnt from
  // Pump().
  EXPECT_TRUE(status.isVisible());
  CImportStatusDlg exportStatus(false, nullptr);
  EXPECT_FALSE(exportStatus.findChild<QLabel*>("imported")->isVisible());
  EXPECT_EQ(exportStatus.windowTitle(), "Export Status");
  Shot(&exportStatus, "export_status");
}

// Runs two dialogs deep: page, user sheet, alias dialog. Both have to be accepted before the outer
// Click returns and the database is checked.
TEST_F(DataPagesScreensTest, UsersPageAddsAUserWithAnAlias) {
  ASSERT_TRUE(db.AddUser("someone@example.com"));
  PropertySheet sheet("Merrowtide Setup", true);
  auto* page = new CUsersPage(context);
  sheet.AddPage(page);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_EQ(page->View()->RowCount(), 1);
  Shot(&sheet, "users_page");

  WhenModal([this](QWidget* modal) {
    auto* props = dynamic_cast<CUserPropertiesSheet*>(modal);
    ASSERT_NE(props, nullptr);
    QTest::keyClicks(props->General()->AddressEdit(), "new@example.com");
    QTest::keyClicks(props->General()->PasswordEdit(), "secret");
    Shot(props, "user_properties_general");
    // Leaving the General page runs its address check, so the address is typed before the switch.
    ASSERT_TRUE(props->SetActivePage(1));
    // Armed only here, with the user sheet modal, so that the sheet counts as the window to skip.
    WhenModal([this](QWidget* inner) {
      auto* alias = dynamic_cast<CEditAliasDlg*>(inner);
      ASSERT_NE(alias, nullptr);
      EXPECT_EQ(alias->windowTitle(), "Add Alias");
      QTest::keyClicks(alias->Edit(), "Nick@Example.com");
      Shot(alias, "edit_alias");
      alias->accept();
    });
    Click(props->Aliases()->Button(1002));
    EXPECT_EQ(props->Aliases()->List()->count(), 1);
    EXPECT_EQ(props->Aliases()->List()->item(0)->text(), "nick@example.com");
    Shot(props, "user_properties_alias");
    props->accept();
  });
  Click(page->Button(1002));
  EXPECT_EQ(page->View()->RowCount(), 2);
  CUserRecord user(&db);
  ASSERT_TRUE(user.Get("new@example.com"));
  EXPECT_EQ(user.GetField("password"), "secret");
  CAliasRecord alias(&db);
  ASSERT_TRUE(alias.Get("nick@example.com"));
  // The alias has to carry the id of the user made in the same sheet.
  EXPECT_EQ(alias.m_UserId, user.m_UserId);

  // Leaving the General page with another user's address is refused and stays there.
  page->View()->SelectRow(0);
  WhenModal([this](QWidget* modal) {
    auto* props = dynamic_cast<CUserPropertiesSheet*>(modal);
    ASSERT_NE(props, nullptr);
    props->General()->AddressEdit()->setText("someone@example.com");
    EXPECT_FALSE(props->SetActivePage(1));
    EXPECT_EQ(props->ActiveIndex(), 0);
    EXPECT_EQ(prompter.Errors().back(), "User name already exists.");
    // Closes the sheet without saving, which lets the outer Click return.
    props->reject();
  });
  Click(page->Button(1003));
}

TEST_F(DataPagesScreensTest, RequestFilesPageAddsAFile) {
  BindComponent();
  PropertySheet sheet("Merrowtide Setup", true);
  auto* page = new CRequestFilesPage(context);
  sheet.AddPage(page);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_EQ(page->View()->RowCount(), 0);

  // The file ends its lines with CR LF; the edit field and the stored body are both expected with
  // LF alone.
  prompter.files.push_back(WriteFile("faq.txt", "Question one\r\nAnswer one\r\n"));
  WhenModal([](QWidget* modal) {
    auto* dlg = dynamic_cast<CRequestFilePropertiesDlg*>(modal);
    ASSERT_NE(dlg, nullptr);
    QTest::keyClicks(dlg->Description(), "FAQ");
    Click(dlg->ImportButton());
    EXPECT_EQ(dlg->Text()->toPlainText(), "Question one\nAnswer one\n");
    Shot(dlg, "request_file_properties");
    dlg->accept();
  });
  Click(page->Button(1002));
  EXPECT_EQ(page->View()->RowCount(), 1);
  Shot(&sheet, "request_files_page");
  CListFileRecord file(&db);
  CMessageRecord text(&db);
  // Only a description is typed, no name, and the entry is still found as "faq" after the import
  // of faq.txt. Get() fills both records, the entry and the message with its text.
  ASSERT_TRUE(file.Get("faq", text));
  EXPECT_EQ(text.m_Message.body, "Question one\nAnswer one\n");
}

// Two sheets share one context. The subscriber is added on the list's sheet while the Users page
// stays open on the other, and that page has to show the new user without being reopened.
TEST_F(DataPagesScreensTest, UserMadeOnTheSubscribersPageShowsOnTheUsersPageAtOnce) {
  BindComponent();
  PropertySheet main("Merrowtide Setup", true);
  AddDataPages(main, context);
  ASSERT_EQ(main.PageCount(), 2);
  EXPECT_EQ(main.Page(0)->Caption(), "Users");
  EXPECT_EQ(main.Page(1)->Caption(), "Request Files");
  auto* users = dynamic_cast<CUsersPage*>(main.Page(0));
  ASSERT_NE(users, nullptr);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  EXPECT_EQ(users->View()->RowCount(), 0);

  PropertySheet list("List Properties", true);
  AddSubscribersPage(list, context, listId);
  auto* subscribers = dynamic_cast<CSubscribersPage*>(list.Page(0));
  ASSERT_NE(subscribers, nullptr);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  WhenModal([](QWidget* modal) {
    auto* dlg = dynamic_cast<CSubscriberPropertiesDlg*>(modal);
    ASSERT_NE(dlg, nullptr);
    dlg->AddressEdit()->setText("brand-new@example.com");
    dlg->accept();
  });
  Click(subscribers->Button(1002));
  EXPECT_EQ(subscribers->View()->RowCount(), 1);
  EXPECT_EQ(users->View()->RowCount(), 1);
  // RowCount() looks at the view, Rows() at the controller behind it; both have to be up to date.
  EXPECT_EQ(users->Controller().Rows(), (std::vector<std::string>{"brand-new@example.com"}));
}

}  // namespace
}  // namespace merrowtide::admin::test
