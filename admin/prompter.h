// The one seam between the administration program's page logic and the person at the screen:
// message boxes, Yes/No questions, file and folder dialogs, the wait cursor and the progress of a
// long operation. Controllers talk only to this interface, so tests drive them headless with
// scripted answers (admin/tests/recording_prompter.h); the program hands them QtPrompter.
//
// Texts are shown as they are given: they are data, never a format. Every call runs on the
// program's one thread and may run a nested event loop (a modal box).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace merrowtide::admin {

// Captions of the boxes that do not carry the program's own ("Merrowtide Setup").
inline constexpr char kCaptionError[] = "Error";
inline constexpr char kCaptionWarning[] = "Warning";
inline constexpr char kCaptionImportResults[] = "Import Results";

class Prompter {
 public:
  virtual ~Prompter() = default;

  // Message boxes; an empty caption is the program's own.
  // A stop-icon box with OK (ShowErrorMessage).
  virtual void Error(const std::string& text, const std::string& caption = {}) = 0;
  // A box with OK and no icon (results such as "Packing completed successfully.").
  virtual void Inform(const std::string& text, const std::string& caption = {}) = 0;
  // A question with Yes and No and a question icon; true only for Yes.
  [[nodiscard]] virtual bool Ask(const std::string& text, const std::string& caption = {}) = 0;

  // File dialogs; nothing when the person cancels. filter is in Qt's form,
  // "Text Files (*.txt);;All Files (*)". OpenFile accepts only existing files.
  [[nodiscard]] virtual std::optional<std::string> OpenFile(const std::string& title,
                                                            const std::string& filter) = 0;
  [[nodiscard]] virtual std::optional<std::string> SaveFile(const std::string& title,
                                                            const std::string& filter,
                                                            const std::string& suggested) = 0;
  // A folder picker opening on start; nothing when cancelled.
  [[nodiscard]] virtual std::optional<std::string> BrowseForFolder(const std::string& title,
                                                                   const std::string& start) = 0;

  // The wait cursor, nested: shown while at least one Busy is held.
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;

  // Progress of a long operation that the person may cancel (window-modal, so nothing else can
  // start meanwhile). Progress answers false once the person asked to cancel.
  virtual void BeginProgress(const std::string& title, uint64_t total) = 0;
  [[nodiscard]] virtual bool Progress(uint64_t done, const std::string& text) = 0;
  virtual void EndProgress() = 0;
};

// Holds the wait cursor for a scope.
class BusyScope {
 public:
  explicit BusyScope(Prompter& p) : p_(p) { p_.BeginBusy(); }
  ~BusyScope() { p_.EndBusy(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Prompter& p_;
};

}  // namespace merrowtide::admin
