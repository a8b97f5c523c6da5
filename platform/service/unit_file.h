// systemd unit files of the services: what "install" writes and "remove" deletes, and what the
// direct backend reads back to start a service.
//
// A unit is written as <unit directory>/<service name>.service. The unit directory is a setting:
// the REG_SZ value "UnitDirectory" under HKEY_LOCAL_MACHINE "Software\Korvane\Merrowtide", by
// default /etc/systemd/system under the instance root.
//
// Every text that goes into a unit is checked first: names must be valid unit names, and paths and
// values may hold no control characters (a newline would add directives of its own). Words of
// ExecStart= and Environment= are always quoted and escaped, so spaces, quotes, "%" and "$" in a
// path stay what they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace merrowtide::service {

// The service that stands where the services depended on the remote procedure call service: the
// remote-access gateway, whose unit is named after its program.
inline constexpr char kGatewayServiceName[] = "merrowtide-gateway";

struct UnitConfig {
  std::string name;                // service name: "Merrowtide"
  std::string displayName;         // Description=
  std::string program;             // absolute path of the program
  std::vector<std::string> arguments;
  bool autoStart = false;          // started at boot (WantedBy=multi-user.target)
  std::vector<std::string> dependencies;  // service or unit names: Requires= and After=
  std::vector<std::pair<std::string, std::string>> environment;
};

// A service name that makes a valid unit name: 1 to 247 characters of [A-Za-z0-9:_.@-], not
// beginning with "." or "-" (a unit name is at most 255 characters with ".service").
bool IsValidServiceName(const std::string& name);

// The unit of a dependency: a name that already ends in a unit type (".target", ".service"...)
// is kept, any other gets ".service".
std::string DependencyUnitName(const std::string& name);

// Checks everything that goes into the unit; false with the reason in *error.
[[nodiscard]] bool ValidateUnit(const UnitConfig& config, std::string* error);

// The unit text of a validated config.
std::string FormatUnit(const UnitConfig& config);

// Reads a unit written by FormatUnit (or by hand in the same syntax): name is not set, the rest is.
// False (with *error) when ExecStart= is missing or cannot be split.
[[nodiscard]] bool ParseUnit(const std::string& text, UnitConfig* out, std::string* error);

// Splits a command line in the unit syntax: words separated by blanks, "..." and '...' quoting
// with C escapes inside, then "%%" -> "%" and "$$" -> "$". False on an unclosed quote.
[[nodiscard]] bool SplitUnitWords(const std::string& line, std::vector<std::string>* words);

// Reads <dir>/<name>.service; false (with *error) when it is missing or unreadable.
[[nodiscard]] bool ReadUnit(const std::string& dir, const std::string& name, UnitConfig* out,
                            std::string* error);

// The unit directory setting, read at each call.
std::string UnitDirectory();

// <dir>/<name>.service
std::string UnitPath(const std::string& dir, const std::string& name);

}  // namespace merrowtide::service
