// The out-of-process side: a server program publishes class objects on Unix sockets under
// $MERROWTIDE_ROOT/run/com/ (one socket per class, "<CLSID>.sock", mode 0660). Each peer's uid is
// checked with SO_PEERCRED: it must be root, the socket's owner, or in the socket's group.
//
// Incoming calls from every client run one at a time on this process's call thread, so objects
// see one call at a time from outside (calls that the process makes itself from other threads are
// its own affair). Events fired to clients are queued and never waited for.
//
// A client that disconnects or dies releases every reference it held and every sink it advised.
// Clients on other computers arrive through the remote-access gateway, which authenticates them
// and then hands their connection to the class's socket; from then on they are served like local
// ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/byte_stream.h"
#include "platform/com/unknown.h"

constexpr uint32_t REGCLS_SINGLEUSE = 0;
constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

namespace merrowtide::com {

// Publishes a class object (an IClassFactory) for local and remote activation. Fails with
// CO_E_SERVER_EXEC_FAILURE (and a log line) when the socket cannot be made, and with
// E_ACCESSDENIED (0x80070005) when another live server already publishes the class.
[[nodiscard]] HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, uint32_t clsctx,
                                            uint32_t flags, uint32_t* cookie);
// Stops publishing: the socket is removed; connected clients keep their objects.
[[nodiscard]] HRESULT CoRevokeClassObject(uint32_t cookie);

// References held by clients in other processes on this process's objects (the count a
// stopping server waits on).
size_t CoRemoteReferenceCount();
// Clients connected to this process's class sockets.
size_t CoClientConnectionCount();

// For a stopping server, after it has fired its shutdown event: waits up to `wait` for clients to
// release their references, then closes every client connection (events already queued are sent
// first, for a bounded time). True when every reference was released in time. Not to be called
// on the call thread, which is the one that serves the clients' releases.
[[nodiscard]] bool CoDisconnectClients(std::chrono::milliseconds wait);

// Limits that protect the server from peers that misbehave.
struct ServerLimits {
  // A new connection must say hello within this time.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Once a frame has begun, the rest of it must arrive within this time.
  std::chrono::milliseconds frameTimeout{30000};
  // Output that a peer leaves unread for this long, or beyond maxQueuedBytes, closes it.
  std::chrono::milliseconds writeStallTimeout{30000};
  size_t maxQueuedBytes = 16u << 20;
  size_t maxConnections = 4096;
};
void SetServerLimits(const ServerLimits& limits);

// The socket path of a class: $MERROWTIDE_ROOT/run/com/<CLSID without braces>.sock.
std::string ClassSocketPath(REFCLSID clsid);

// Wraps a connected stream to another computer (from the gateway) into a client connection and
// creates an object on it; the connection stays on the stream. Used by the remote activation path.
[[nodiscard]] HRESULT CreateInstanceOnStream(std::unique_ptr<ByteStream> stream, REFCLSID clsid,
                                             REFIID iid, void** out);

}  // namespace merrowtide::com
