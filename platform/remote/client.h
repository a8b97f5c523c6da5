// The client side of remote access: activation of a class on another computer, and the registry
// of another computer (RegConnectRegistry), both through that computer's gateway.
//
// A computer is named by a configured name (settings.h) or as "host:port". The connection is
// TLS keyed by the shared secret from this computer's secret file (tls.h), so it succeeds only
// with a gateway that knows the same secret. An object connection is handed to the object layer
// as the TLS stream itself, which the object layer reads and writes directly (no relay thread).
#pragma once

#include <memory>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/com/byte_stream.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/registry/registry.h"

namespace merrowtide::remote {

namespace gw {
class Channel;
}

// Installs remote activation into the object layer and the remote connector into the registry.
// Call once at start-up in every program that may reach another computer.
void InstallClient();

// A logged-in connection to the gateway of a computer, ready for its first request, or a
// failure: HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) for a name that is neither configured nor
// host:port, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when nothing answers or the gateway
// closes without a word (it is full, or holds back logins from this address), E_ACCESSDENIED
// when the secret is refused (or the gateway does not know it, or the local secret file is
// unusable or its secret too short), RPC_E_TIMEOUT when the gateway is too slow. Failures are
// logged.
[[nodiscard]] HRESULT ConnectGateway(const std::string& computer,
                                     std::unique_ptr<gw::Channel>* channel);

// Asks the computer's gateway for a class; on success *stream speaks the object protocol.
[[nodiscard]] HRESULT RemoteActivate(const std::string& computer, REFCLSID clsid,
                                     std::unique_ptr<com::ByteStream>* stream);

// The registry connector: HKEY_LOCAL_MACHINE of another computer.
[[nodiscard]] LONG ConnectRemoteRegistry(const std::string& machine, HKEY predefined,
                           std::shared_ptr<registry::Hive>* out);

constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

}  // namespace merrowtide::remote
