// Process-wide state of the object protocol: the published classes and their listening sockets,
// the server connections, the counters a stopping server waits on, and the limits.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/server.h"

namespace merrowtide::com::rpc {

class Connection;

class Runtime {
 public:
  static Runtime& Get();

  ServerLimits limits();
  void set_limits(const ServerLimits& l);

  [[nodiscard]] HRESULT RegisterClass(const CLSID& clsid, IUnknown* factory, uint32_t* cookie);
  [[nodiscard]] HRESULT RevokeClass(uint32_t cookie);

  void AddServerConnection(const std::shared_ptr<Connection>& c);
  void RemoveServerConnection(const Connection* c);
  std::vector<std::shared_ptr<Connection>> ServerConnections();

  std::atomic<size_t> remoteReferences{0};
  std::atomic<size_t> serverConnections{0};

 private:
  Runtime() = default;
  std::mutex mutex_;
  ServerLimits limits_;
  struct Published;
  std::vector<std::shared_ptr<Published>> published_;
  uint32_t nextCookie_ = 1;
  std::vector<std::weak_ptr<Connection>> connections_;
};

// Connects to a class socket on this computer; CO_E_SERVER_EXEC_FAILURE when nothing listens.
[[nodiscard]] HRESULT ConnectLocalClass(const CLSID& clsid, const IID& iid, void** out);

}  // namespace merrowtide::com::rpc
