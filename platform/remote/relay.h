// Carries bytes both ways between a TLS connection and a local stream socket, for as long as
// both are open: how an object connection crosses the gateway once TLS holds it (the TLS state
// cannot be handed to another process with the socket). The gateway runs one towards a class's
// server.
//
// One thread per relay, buffers allocated once per relay, nothing per message; a relay that has
// just moved bytes looks for more for a moment before it sleeps. When one side ends, what the
// other side still has to receive is delivered first, then the relay returns. Output that the
// receiving side leaves untaken for stallLimit ends the relay. Nothing here logs; the reason it
// ended comes back ("closed by the peer", "closed locally", or what went wrong).
#pragma once

#include <chrono>
#include <string>

#include "platform/remote/tls.h"

namespace merrowtide::remote {

// Both descriptors stay open; the local one is made non-blocking.
std::string Relay(TlsStream& tls, int local, std::chrono::milliseconds stallLimit);

}  // namespace merrowtide::remote
