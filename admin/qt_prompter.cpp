/*
 * Carries out the page logic's prompts as Qt dialogs, converting UTF-8 strings to QString on the
 * way in and chosen paths back to UTF-8 on the way out. Boxes and file dialogs run modally and
 * return the answer directly. Progress instead works across calls: BeginProgress opens one dialog,
 * Progress updates it and reports a cancel, and EndProgress destroys it.
 */
#include "admin/qt_prompter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>

#include "admin/strings.h"

namespace merrowtide::admin {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

QString Caption(const std::string& caption) { return Q(caption.empty() ? LoadString(kIdCaption) : caption); }

}  // namespace

QtPrompter::QtPrompter(QWidget* parent) : parent_(parent) {}
// Defined here, where QProgressDialog is a complete type, because the unique_ptr member has to
// delete it.
QtPrompter::~QtPrompter() = default;

void QtPrompter::Error(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::Critical, Caption(caption), Q(text), QMessageBox::Ok,
                  parent_);
  // Without this Qt guesses the format, and text that looks like HTML would be rendered instead of
  // shown as written.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtPrompter::Inform(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::NoIcon, Caption(caption), Q(text), QMessageBox::Ok,
                  parent_);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool QtPrompter::Ask(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::Question, Caption(caption), Q(text),
                  QMessageBox::Yes | QMessageBox::No, parent_);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

std::optional<std::string> QtPrompter::OpenFile(const std::string& title,
                                                const std::string& filter) {
  QString path = QFileDialog::getOpenFileName(parent_, Q(title), QString(), Q(filter));
  if (path.isEmpty()) return std::nullopt;
  return S(path);
}

std::optional<std::string> QtPrompter::SaveFile(const std::string& title,
                                                const std::string& filter,
                                                const std::string& suggested) {
  QString path = QFileDialog::getSaveFileName(parent_, Q(title), Q(suggested), Q(filter));
  if (path.isEmpty()) return std::nullopt;
  return S(path);
}

std::optional<std::string> QtPrompter::BrowseForFolder(const std::string& title,
                                                       const std::string& start) {
  QString path = QFileDialog::getExistingDirectory(parent_, Q(title), Q(start));
  if (path.isEmpty()) return std::nullopt;
  return S(path);
}

void QtPrompter::BeginBusy() { QApplication::setOverrideCursor(Qt::WaitCursor); }
void QtPrompter::EndBusy() { QApplication::restoreOverrideCursor(); }

void QtPrompter::BeginProgress(const std::string& title, uint64_t total) {
  total_ = total;
  progress_ = std::make_unique<QProgressDialog>(Q(title), QObject::tr("Cancel"), 0, 1000, parent_);
  progress_->setWindowTitle(Q(LoadString(kIdCaption)));
  progress_->setWindowModality(Qt::WindowModal);
  // With no delay the dialog appears at once; by default Qt holds it back for the first seconds.
  progress_->setMinimumDuration(0);
  progress_->setValue(0);
}

// Answers true when no dialog is open, so that is not taken for a cancel. With total_ at 2000, a
// done of 250 sets the bar to 125 and one past 2000 stays at 1000; a zero total_ keeps it at 0 and
// avoids the division.
bool QtPrompter::Progress(uint64_t done, const std::string& text) {
  if (!progress_) return true;
  // A per-mille scale: the counts of a large import do not fit QProgressDialog's int range.
  int value = total_ == 0 ? 0 : static_cast<int>(std::min<uint64_t>(1000, done * 1000 / total_));
  progress_->setLabelText(Q(text));
  progress_->setValue(value);
  // Lets a click on Cancel be handled before wasCanceled is read, since the work occupies the same
  // thread.
  QCoreApplication::processEvents();
  return !progress_->wasCanceled();
}

void QtPrompter::EndProgress() { progress_.reset(); }

}  // namespace merrowtide::admin
