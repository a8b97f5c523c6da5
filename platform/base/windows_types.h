// The Windows integer types and constants that the system's own interfaces keep (status codes,
// window-show modes, service states). Only platform/ defines them; everything else includes this.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = unsigned int;

// BOOL as the interfaces use it: an int that is exactly 1 (TRUE) or 0 (FALSE). unixODBC's
// sqltypes.h makes BOOL a macro for int; where it came first, that macro stands for this type.
#ifndef BOOL
using BOOL = int;
#endif
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Service types, states and controls as the service control manager numbered them; they appear
// in exit codes and status reports.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 16;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// How a main window is first shown.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;

// Window messages the programs post to their own main loop.
constexpr UINT WM_USER = 0x0400;
