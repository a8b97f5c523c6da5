// The stop control of a program that runs in the foreground. SIGTERM (sent by systemd and by the
// direct backend) and SIGINT (Ctrl-C at a terminal) become calls of the control handler on a
// thread of its own; the signal handler itself only writes the signal number into a pipe.
//
// The handler may post to the main loop and set flags; it runs one call at a time. Setting a new
// handler waits until a call of the old one has returned, so an object the old handler used may
// be destroyed right after.
//
// Failures: SetControlHandler returns false (with *error) when the pipe, the signal handlers or
// the thread cannot be set up; the program then keeps the default action of the signals.
#pragma once

#include <functional>
#include <string>

#include "platform/base/windows_types.h"

namespace merrowtide::service {

// control is one of the SERVICE_CONTROL_* codes.
using ControlHandler = std::function<void(DWORD control)>;

// Routes the stop signals to handler; a null handler drops them (the signals stay caught). A
// signal that comes while the first call sets the control up goes to that call's handler.
[[nodiscard]] bool SetControlHandler(ControlHandler handler, std::string* error = nullptr);
// Called by the first SetControlHandler once the signals are caught and the control's thread
// runs (a test sends its signal there).
void SetStartHookForTesting(std::function<void()> hook);

}  // namespace merrowtide::service
