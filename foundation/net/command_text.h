// Small text rules shared by the line-based mail clients (SMTP and POP3).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when value may go into a command line: no CR, LF or NUL (which would end the command and
// start another), and short enough that the command still fits maxCommand characters.
bool FitsCommandLine(std::string_view value, size_t maxCommand);

// A command as shown in a transcript or log text: without its line end and trailing blanks.
std::string ForTranscript(const char* command);
