// A Prompter for headless tests: it records every message, question and dialog in order and
// answers from scripts the test fills beforehand. An unscripted question answers No and an
// unscripted file dialog is cancelled, so a test that forgot an answer sees it in the log.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "admin/prompter.h"

namespace merrowtide::admin::test {

class RecordingPrompter : public Prompter {
 public:
  enum class Kind { Error, Inform, Ask, OpenFile, SaveFile, Folder, Progress };
  struct Event {
    Kind kind;
    std::string text;     // the message, question, dialog title or progress text
    std::string caption;  // of a message box or question; "" is the program's own
  };

  // Scripts, consumed front first.
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> files;    // OpenFile and SaveFile
  std::deque<std::optional<std::string>> folders;  // BrowseForFolder
  // Progress answers false (cancel) once this many progress calls were made; never when unset.
  std::optional<size_t> cancelAfter;

  std::vector<Event> events;
  int busyDepth = 0;
  int maxBusyDepth = 0;
  std::string progressTitle;
  uint64_t progressTotal = 0;
  uint64_t lastProgress = 0;
  size_t progressCalls = 0;

  void Error(const std::string& text, const std::string& caption = {}) override {
    events.push_back({Kind::Error, text, caption});
  }
  void Inform(const std::string& text, const std::string& caption = {}) override {
    events.push_back({Kind::Inform, text, caption});
  }
  bool Ask(const std::string& text, const std::string& caption = {}) override {
    events.push_back({Kind::Ask, text, caption});
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<std::string> OpenFile(const std::string& title, const std::string&) override {
    events.push_back({Kind::OpenFile, title, {}});
    return Next(&files);
  }
  std::optional<std::string> SaveFile(const std::string& title, const std::string&,
                                      const std::string&) override {
    events.push_back({Kind::SaveFile, title, {}});
    return Next(&files);
  }
  std::optional<std::string> BrowseForFolder(const std::string& title,
                                             const std::string&) override {
    events.push_back({Kind::Folder, title, {}});
    return Next(&folders);
  }
  void BeginBusy() override { maxBusyDepth = std::max(maxBusyDepth, ++busyDepth); }
  void EndBusy() override { --busyDepth; }
  void BeginProgress(const std::string& title, uint64_t total) override {
    progressTitle = title;
    progressTotal = total;
    progressCalls = 0;
  }
  bool Progress(uint64_t done, const std::string&) override {
    lastProgress = done;
    ++progressCalls;
    return !(cancelAfter && progressCalls >= *cancelAfter);
  }
  void EndProgress() override {}

  // The texts of one kind, in order.
  std::vector<std::string> Texts(Kind kind) const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> Errors() const { return Texts(Kind::Error); }
  // The captions of the boxes of one kind, in order.
  std::vector<std::string> Captions(Kind kind) const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e.caption);
    return out;
  }
  void Clear() { events.clear(); }

 private:
  static std::optional<std::string> Next(std::deque<std::optional<std::string>>* q) {
    if (q->empty()) return std::nullopt;
    auto v = q->front();
    q->pop_front();
    return v;
  }
};

}  // namespace merrowtide::admin::test
