// The client side of remote access: activation of a class on another computer, and the registry
// of another computer (RegConnectRegistry), both through that computer's gateway.
//
// A computer is named by a configured name (settings.h) or as "host:port". The client proves it
// knows the shared secret from its own secret file, and checks that the gateway knows it too.
#pragma once

#include <memory>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/registry/registry.h"

namespace merrowtide::remote {

// Installs remote activation into the object layer and the remote connector into the registry.
// Call once at start-up in every program that may reach another computer.
void InstallClient();

// An authenticated connection to the gateway of a computer (blocking socket), or a failure:
// HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) for a name that is neither configured nor host:port,
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when nothing answers, E_ACCESSDENIED when the
// secret is refused (or the gateway cannot prove it knows it, or the local secret file is
// unusable), RPC_E_TIMEOUT when the gateway is too slow. Failures are logged.
HRESULT ConnectGateway(const std::string& computer, int* fd);

// Asks the computer's gateway for a class; on success *fd speaks the object protocol.
HRESULT RemoteActivate(const std::string& computer, REFCLSID clsid, int* fd);

// The registry connector: HKEY_LOCAL_MACHINE of another computer.
LONG ConnectRemoteRegistry(const std::string& machine, HKEY predefined,
                           std::shared_ptr<registry::Hive>* out);

constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

}  // namespace merrowtide::remote
