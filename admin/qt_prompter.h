// Prompter on Qt Widgets: QMessageBox, QFileDialog, the override cursor and a window-modal
// QProgressDialog, all parented to the window given (the sheet or dialog that asks).
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "admin/prompter.h"

// Keeps what the Qt prompts need between calls: the window they belong to and, during a long
// operation, one progress dialog with its total. The prompter can be built before that window
// exists, and SetParent supplies it later.
class QProgressDialog;

namespace merrowtide::admin {

class QtPrompter : public Prompter {
 public:
  explicit QtPrompter(QWidget* parent = nullptr);
  ~QtPrompter() override;

  void SetParent(QWidget* parent) { parent_ = parent; }

  void Error(const std::string& text, const std::string& caption = {}) override;
  void Inform(const std::string& text, const std::string& caption = {}) override;
  bool Ask(const std::string& text, const std::string& caption = {}) override;
  std::optional<std::string> OpenFile(const std::string& title, const std::string& filter) override;
  std::optional<std::string> SaveFile(const std::string& title, const std::string& filter,
                                      const std::string& suggested) override;
  std::optional<std::string> BrowseForFolder(const std::string& title,
                                             const std::string& start) override;
  void BeginBusy() override;
  void EndBusy() override;
  void BeginProgress(const std::string& title, uint64_t total) override;
  bool Progress(uint64_t done, const std::string& text) override;
  void EndProgress() override;

 private:
  // Turns null by itself when the window is destroyed, so a later box opens without a parent
  // instead of using a dangling pointer.
  QPointer<QWidget> parent_;
  // Set from BeginProgress until EndProgress; null means no operation is being shown.
  std::unique_ptr<QProgressDialog> progress_;
  uint64_t total_ = 0;
};

}  // namespace merrowtide::admin
