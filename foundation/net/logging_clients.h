// The mail clients of the service programs: what they report goes to the program's log file
// (log.h), one line each - the list server's log in the list server, the mail server's in the
// mail server. Neither is verbose.
#pragma once

#include "foundation/net/pop3_client.h"
#include "foundation/net/smtp_client.h"

class CLoggingSmtpClient : public CSmtpClient {
 public:
  CLoggingSmtpClient() : CSmtpClient(false) {}
  void Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};

class CLoggingPop3Client : public CPop3Client {
 public:
  CLoggingPop3Client() : CPop3Client(false) {}
  void Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};
