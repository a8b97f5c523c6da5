// The call thread is the I/O loop's thread (io_loop.h); these names say which role is meant.
#pragma once

#include "platform/com/rpc/io_loop.h"

namespace merrowtide::com::rpc {

class CallThread {
 public:
  static CallThread& Get() {
    static CallThread t;
    return t;
  }
  void Post(std::function<void()> task) { IoLoop::Get().Post(std::move(task)); }
  [[nodiscard]] bool IsCurrent() const { return IoLoop::Get().IsCurrent(); }
  // Waits until *done, serving the loop meanwhile. Only on the call thread.
  void WaitRunning(const bool* done) { IoLoop::Get().PumpUntil(done); }
};

}  // namespace merrowtide::com::rpc
