// Named event: a manual-reset event of this process that other processes can set by its name.
//
// The name is a file under $MERROWTIDE_ROOT/run/ that holds the owner's pid and on which the owner
// keeps a shared flock while the event exists. Setting the event from another process
// (SetNamedEvent) sends SIGTERM to that pid; the owner's stop control turns the signal into Set().
// The lock tells a live owner from a stale file, so a signal never reaches a process that merely
// reuses a dead owner's pid.
//
// Failures: Create returns false (and says why in *error) when the file cannot be written;
// SetNamedEvent returns false when no live owner holds the name.
#pragma once

#include <atomic>
#include <string>

#include "platform/base/unique_fd.h"

namespace merrowtide {

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, not set, and publishes the name. A second Create closes the first.
  [[nodiscard]] bool Create(const std::string& name, std::string* error = nullptr);

  // Sets the event in this process. Safe from any thread, also after Close.
  void Set() { m_set.store(true); }
  bool IsSet() const { return m_set.load(); }

  // Withdraws the name (the file is removed when it still names this process).
  void Close();

  bool IsOpen() const { return m_fd.valid(); }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  std::string m_path;
  // The published file, held open (with its shared lock) while the event exists.
  base::UniqueFd m_fd;
  std::atomic<bool> m_set{false};
};

// Sets the named event of another process: SIGTERM to the live owner of the name.
[[nodiscard]] bool SetNamedEvent(const std::string& name, std::string* error = nullptr);

}  // namespace merrowtide
