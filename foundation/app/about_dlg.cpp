#include "foundation/app/about_dlg.h"

#include <sys/sysinfo.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "foundation/app/program_icon.h"

namespace {
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
constexpr size_t kNumberBuffer = 40;  // the output buffer of the dialog, its zero included
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent, const std::string& appName, const std::string& productLine)
    : QDialog(parent) {
  setObjectName("CAboutDlg");
  setWindowTitle(QString("About %1").arg(Q(appName)));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  auto* icon = new QLabel(this);
  icon->setObjectName("iconProgram");
  icon->setPixmap(ProgramIcon().pixmap(48, 48));
  grid->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
  auto* product = new QLabel(Q(productLine), this);
  product->setObjectName("labelProduct");
  grid->addWidget(product, 0, 1, 1, 2);
  grid->addWidget(new QLabel("Physical Memory Available to Linux:", this), 1, 1);
  m_memory = new QLabel(Q(MemoryText()), this);
  m_memory->setObjectName("labelMemory");
  grid->addWidget(m_memory, 1, 2);
  grid->addWidget(new QLabel("Connected Server:", this), 2, 1);
  auto* server = new QLabel(this);
  server->setObjectName("labelConnectedServer");
  grid->addWidget(server, 2, 2);
  grid->setColumnStretch(2, 1);
  layout->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

int CAboutDlg::FormatNumber(std::string* output, const std::string& digits) {
  output->clear();
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  const std::string separator = QLocale().groupSeparator().toStdString();
  std::string text;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) text += separator;
    text += digits[i];
  }
  if (text.size() + 1 > kNumberBuffer) return 0;
  *output = text;
  return static_cast<int>(text.size());
}

std::string CAboutDlg::MemoryText() {
  struct sysinfo info {};
  unsigned long long kb = 0;
  if (::sysinfo(&info) == 0) {
    kb = static_cast<unsigned long long>(info.totalram) * info.mem_unit / 1024;
  }
  std::string number;
  if (FormatNumber(&number, std::to_string(kb)) == 0) number = std::to_string(kb);
  return number + " KB";
}
