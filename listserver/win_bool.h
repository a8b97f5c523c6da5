// BOOL as the list server's interfaces use it: an int that is exactly 1 (TRUE) or 0 (FALSE).
#pragma once

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
