// CAboutDlg: the About dialog shared by the services, the administration program and the monitor:
// caption "About <application name>", the program's icon at 48 x 48, the product line, the
// machine's physical memory in KB with the locale's thousands separator, and "Connected Server:"
// (left empty).
#pragma once

#include <QDialog>

#include <string>

class QLabel;

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr, const std::string& appName = "Merrowtide",
                     const std::string& productLine = "Korvane Merrowtide v2.2");

  // Formats a string of decimal digits with the locale's thousands separator, in groups of 3,
  // without decimals. Returns the length written, or 0 (output empty) when digits is not a
  // string of digits or the result would not fit in 40 bytes with its terminating zero.
  static int FormatNumber(std::string* output, const std::string& digits);

  // The total physical memory in KB, as the dialog shows it ("262,144 KB").
  static std::string MemoryText();

  QLabel* MemoryLabel() const { return m_memory; }

 private:
  QLabel* m_memory = nullptr;
};
