/*
 * Sends what the mail clients report to the log file, formatting with FormatV and writing one line
 * through WriteLogLine.
 */
#include "foundation/net/logging_clients.h"

#include <cstdarg>

#include "foundation/runtime/log.h"

void CLoggingSmtpClient::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLine(FormatV(format, args));
  va_end(args);
}

void CLoggingPop3Client::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLine(FormatV(format, args));
  va_end(args);
}
