// The script host: creates an object by ProgID (or "{CLSID}"), on this computer or on a named one,
// and runs steps on it, each a property get, a property put or a method call by member name:
//
//   merrowtide-script [--computer NAME] PROGID STEP [-- STEP ...]
//   STEP:  get MEMBER [ARG ...]          (an indexed property takes its index as ARG)
//          put MEMBER [ARG ...] VALUE
//          call MEMBER [ARG ...]
//
// Each step works on the object the previous step returned, or on the same object when it
// returned none, so "call NewListItem -- put Name x -- call Save" works on the new item.
// Arguments are given as text; each member converts them to the types it takes. Every result
// that is not empty is printed on a line of its own (arrays one element per line, objects as
// "[object]").
//
// Exit status: 0 when every step succeeded, 1 when a step failed (its code and error text go to
// standard error), 2 for a command line that cannot be understood.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace merrowtide::remote {

int RunScript(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace merrowtide::remote
