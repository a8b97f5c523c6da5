// The About dialog: numbers grouped with the locale's separator, the texts, and a screenshot.
#include "foundation/app/about_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QRegularExpression>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

class LocaleScope {
 public:
  explicit LocaleScope(const QLocale& locale) : m_old(QLocale()) { QLocale::setDefault(locale); }
  ~LocaleScope() { QLocale::setDefault(m_old); }

 private:
  QLocale m_old;
};

TEST(AboutDlg, FormatNumberGroupsByThreeWithTheLocaleSeparator) {
  const struct {
    QLocale::Language language;
    QLocale::Territory territory;
    const char* digits;
    const char* text;
  } cases[] = {
      {QLocale::English, QLocale::UnitedStates, "262144", "262,144"},
      {QLocale::English, QLocale::UnitedStates, "1234567", "1,234,567"},
      {QLocale::English, QLocale::UnitedStates, "999", "999"},
      {QLocale::English, QLocale::UnitedStates, "1000", "1,000"},
      {QLocale::English, QLocale::UnitedStates, "0", "0"},
      {QLocale::German, QLocale::Germany, "1234567", "1.234.567"},
      // 38 characters with separators: the most that fits with the terminating zero is 39
      {QLocale::English, QLocale::UnitedStates, "12345678901234567890123456789",
       "12,345,678,901,234,567,890,123,456,789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    LocaleScope scope(QLocale(c.language, c.territory));
    std::string out;
    EXPECT_EQ(CAboutDlg::FormatNumber(&out, c.digits), static_cast<int>(std::strlen(c.text)));
    EXPECT_EQ(out, c.text);
  }
  LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
  std::string out = "left over";
  for (const char* bad : {"", "12a", "-5", "1 000", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CAboutDlg::FormatNumber(&out, bad), 0);
    EXPECT_EQ(out, "");
  }
}

TEST(AboutDlg, TextsAndScreenshot) {
  LocaleScope scope(QLocale(QLocale::English, QLocale::UnitedStates));
  CAboutDlg dialog(nullptr);
  EXPECT_EQ(dialog.windowTitle(), "About Merrowtide");
  QStringList texts;
  for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Korvane Merrowtide v2.2"));
  EXPECT_TRUE(texts.contains("Physical Memory Available to Linux:"));
  EXPECT_TRUE(texts.contains("Connected Server:"));
  EXPECT_FALSE(texts.join(' ').contains("Windows"));
  QString memory = dialog.MemoryLabel()->text();
  EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{0,2}(,[0-9]{3})* KB$").match(memory).hasMatch())
      << memory.toStdString();
  QLabel* icon = dialog.findChild<QLabel*>("iconProgram");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->pixmap().size(), QSize(48, 48));

  CAboutDlg smtp(nullptr, "SMTP/POP3", "Korvane SMTP/POP3 v2.2");
  EXPECT_EQ(smtp.windowTitle(), "About SMTP/POP3");

  dialog.show();
  QImage shot = dialog.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  const std::string path = (std::filesystem::current_path() / "about_dialog.png").string();
  EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
  std::printf("screenshot: %s\n", path.c_str());
}

}  // namespace
