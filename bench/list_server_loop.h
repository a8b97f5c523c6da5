// The list server's main loop for the benchmarks that run its send processor in process: a
// plain loop on a thread of its own, the database proxy that sends the database calls there, and
// the runtime the send processor is handed. All go when the object does.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "listserver/database_proxy.h"
#include "listserver/runtime.h"
#include "platform/mainloop/main_loop.h"

namespace merrowtide::bench {

class ListServerLoop {
 public:
  ListServerLoop() {
    std::promise<std::unique_ptr<mainloop::MainLoop>> made;
    thread_ = std::thread([&made] {
      auto loop = std::make_unique<mainloop::PlainMainLoop>();
      mainloop::MainLoop* raw = loop.get();
      made.set_value(std::move(loop));
      (void)raw->Run();
    });
    loop_ = made.get_future().get();
    g_pDatabaseProxy = new CDatabaseProxy(loop_.get());
  }
  ~ListServerLoop() {
    loop_->Quit(0);
    thread_.join();
    delete g_pDatabaseProxy;
    g_pDatabaseProxy = nullptr;
  }
  ListServerLoop(const ListServerLoop&) = delete;
  ListServerLoop& operator=(const ListServerLoop&) = delete;

  const ListServerRuntime& Runtime() const { return runtime_; }

 private:
  ListServerRuntime runtime_;
  std::thread thread_;
  std::unique_ptr<mainloop::MainLoop> loop_;
};

}  // namespace merrowtide::bench
