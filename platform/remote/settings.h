// Where the gateway and its clients find their settings (HKEY_LOCAL_MACHINE):
//   Software\Korvane\Merrowtide\Gateway            "Listen"     REG_SZ  "address:port" to listen
//                                                                        on; missing or empty: off
//                                                  "SecretFile" REG_SZ  the shared secret's file
//                                                                        (default etc/merrowtide/
//                                                                        gateway.secret under the
//                                                                        instance root)
//   Software\Korvane\Merrowtide\Gateway\Computers  <name>       REG_SZ  "host:port" of the gateway
//                                                                        of the computer called
//                                                                        <name>
// The secret file holds the secret (any bytes, at least 32 of them; one trailing newline is
// ignored). It must be a regular file that neither its group nor others can read or write (mode
// 0600 or stricter), otherwise it is refused.
#pragma once

#include <string>

namespace merrowtide::remote {

#define MERROWTIDE_GATEWAY_KEY "Software\\Korvane\\Merrowtide\\Gateway"
#define MERROWTIDE_GATEWAY_COMPUTERS_KEY "Software\\Korvane\\Merrowtide\\Gateway\\Computers"

std::string ListenSetting();
std::string SecretFileSetting();

// False with a reason (never the secret) when the file is missing, too open or unreadable, or
// the secret is shorter than kMinSecretBytes (tls.h) or empty.
[[nodiscard]] bool LoadSecret(const std::string& path, std::string* secret, std::string* why);

// "host:port" for a computer name: a configured name (compared ignoring case), or the name
// itself when it already has the "host:port" form. Leading backslashes are ignored. False when
// the name is neither.
[[nodiscard]] bool ResolveComputer(const std::string& name, std::string* hostPort);

}  // namespace merrowtide::remote
