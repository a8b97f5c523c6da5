// CDatabaseWindow: the main loop of a server as the one place its database is used. Worker
// threads never touch the database manager; each request is sent to the loop, runs there one at
// a time while the worker waits, and answers Found, Absent or Error, so a caller can tell a
// missing row from a database that cannot answer. Error also when the loop has ended or was
// never set (the request then never ran). Each server keeps a typed facade of its own over it
// (the list server's database proxy, the mail server's database window).
//
// Threads: any thread may send; SetLoop is called at start-up and at shutdown.
#pragma once

#include <atomic>
#include <functional>

#include "platform/mainloop/main_loop.h"

enum class DbLookup { Error = 0, Found, Absent };

class CDatabaseWindow {
 public:
  CDatabaseWindow() = default;
  explicit CDatabaseWindow(merrowtide::mainloop::MainLoop* loop) : m_loop(loop) {}

  void SetLoop(merrowtide::mainloop::MainLoop* loop) { m_loop.store(loop); }
  // No loop, or it has ended: requests are no longer run.
  bool HasEnded() const {
    merrowtide::mainloop::MainLoop* loop = m_loop.load();
    return loop == nullptr || loop->HasEnded();
  }
  // Runs request on the loop's thread and hands its answer back.
  DbLookup Run(const std::function<DbLookup()>& request) {
    merrowtide::mainloop::MainLoop* loop = m_loop.load();
    if (loop == nullptr) return DbLookup::Error;
    // A request the ending loop never ran answers the value-initialised result, Error.
    return loop->Send([&request] { return request(); });
  }

 private:
  std::atomic<merrowtide::mainloop::MainLoop*> m_loop{nullptr};
};
