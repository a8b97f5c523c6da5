// Mail client throughput against real local peers, printed as figures:
//   POP3: retrieving 5,000 messages of 4 KiB from a private dovecot in one session (messages/s),
//         next to Python's poplib on the same mailbox for reference;
//   SMTP: one 4 KiB message to 1,000 recipients in transactions of 50 into an aiosmtpd sink
//         (recipients/s). A client that waited on delayed acknowledgements would stall about 40 ms
//         per transaction step and show a few tens of recipients per second.
// Run: build/bench/foundation_bench [pop3|smtp]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/net/pop3_client.h"
#include "foundation/net/smtp_client.h"
#include "testing/child_process.h"
#include "testing/dovecot.h"
#include "testing/smtp_sink.h"
#include "testing/support.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using merrowtide::testing::ChildProcess;
using merrowtide::testing::DovecotServer;
using merrowtide::testing::SmtpSink;
using merrowtide::testing::TempRoot;
using merrowtide::testing::WriteFile;

// Measures the POP3 and SMTP clients against servers started for the purpose on this machine. Each
// benchmark starts its server, connects, times only the mail commands and prints a rate, then has
// a Python child do the same work on the same server for comparison. A failure of the client or
// server makes the benchmark return 1, while a missing Python result merely leaves out its line.
// main chooses which of the two run and combines their results.
double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each added line is 71 bytes and the loop ends at 4,024 or more, so a message has 4,024 to 4,094
// bytes. The filler letter follows n: 0 gives a, 27 gives b.
std::string Message4K(int n) {
  std::string text = "From: sender@example.org\nTo: list@example.org\nSubject: message " +
                     std::to_string(n) + "\n\n";
  while (text.size() < 4096 - 72) text += std::string(70, static_cast<char>('a' + n % 26)) + "\n";
  return text;
}

int BenchPop3() {
  constexpr int kMessages = 5000;
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(Message4K(i));
  DovecotServer server;
  std::string error;
  if (!server.Start(messages, &error)) {
    fprintf(stderr, "pop3: %s\n", error.c_str());
    return 1;
  }
  {  // dovecot indexes the new mailbox on the first login; keep that out of the figures
    CPop3Client warm;
    // The count from Stat also confirms that the server holds all 5,000 messages before anything
    // is timed.
    if (!warm.Connect(server.Server(), "box", "secret") || warm.Stat() != kMessages) {
      fprintf(stderr, "pop3: warm-up login failed\n");
      return 1;
    }
    // Ends this session before the next login, since a POP3 server may lock the mailbox for as
    // long as a session lasts.
    warm.Quit();
  }
  CPop3Client client;
  if (!client.Connect(server.Server(), "box", "secret")) return 1;
  // Starts after the login, so the figure covers the retrievals alone. The Python script sets its
  // clock at the same point.
  auto start = Clock::now();
  int64_t bytes = 0;
  // POP3 numbers messages from 1.
  for (int i = 1; i <= kMessages; ++i) {
    CMessageText text;
    if (!client.Retrieve(i, &text)) {
      fprintf(stderr, "pop3: retrieval %d failed\n", i);
      return 1;
    }
    bytes += text.GetLength();
  }
  double elapsed = Seconds(start);
  client.Quit();
  printf("pop3: CPop3Client retrieved %d messages (%lld bytes) in %.3f s: %.0f messages/s\n",
         kMessages, static_cast<long long>(bytes), elapsed, kMessages / elapsed);

  // Prints the message count and the seconds on one line, which the sscanf below takes apart. With
  // -c, the first argument after the script is sys.argv[1], here the port.
  std::string script =
      "import poplib, sys, time\n"
      "p = poplib.POP3('127.0.0.1', int(sys.argv[1]))\n"
      "p.user('box'); p.pass_('secret'); n = p.stat()[0]\n"
      "t = time.monotonic()\n"
      "for i in range(1, n + 1): p.retr(i)\n"
      "e = time.monotonic() - t\n"
      "p.quit()\n"
      "print('%d %.3f' % (n, e), flush=True)\n";
  ChildProcess python;
  if (python.Start({"/usr/bin/python3", "-c", script, std::to_string(server.Port())}, {}, false,
                   &error)) {
    std::string line;
    int n = 0;
    double seconds = 0;
    // Both numbers must be read and the time be above zero, as it is the divisor.
    if (python.ReadLine(&line, std::chrono::minutes(10)) && sscanf(line.c_str(), "%d %lf", &n, &seconds) == 2 && seconds > 0)
      printf("pop3: Python poplib on the same mailbox: %.0f messages/s\n", n / seconds);
  }
  return 0;
}

int BenchSmtp() {
  constexpr int kRecipients = 1000;
  // Must divide kRecipients evenly, because the inner loop below sends full batches: 1,000 by 50
  // makes 20 transactions. With 1,020 recipients it would send 1,050 while the rate still counted
  // 1,020.
  constexpr int kBatch = 50;
  SmtpSink sink;
  std::string error;
  if (!sink.Start({}, &error, false)) {
    fprintf(stderr, "smtp: %s\n", error.c_str());
    return 1;
  }
  CMessageText text(Message4K(1).c_str());
  CSmtpClient client;
  if (!client.Connect(sink.Server(), "bench.example.org")) return 1;
  auto start = Clock::now();
  for (int first = 0; first < kRecipients; first += kBatch) {
    if (!client.MailFrom("list@example.org")) return 1;
    for (int i = first; i < first + kBatch; ++i)
      if (!client.RcptTo("member" + std::to_string(i) + "@example.com")) return 1;
    if (!client.Data(text)) return 1;
  }
  double elapsed = Seconds(start);
  client.Quit();
  printf("smtp: one 4 KiB message to %d recipients in %d transactions in %.3f s: %.0f recipients/s "
         "(%.1f ms per transaction)\n",
         kRecipients, kRecipients / kBatch, elapsed, kRecipients / elapsed,
         elapsed * 1000 / (kRecipients / kBatch));

  // Repeats the 1000 and 50 as plain numbers, so they have to change along with kRecipients and
  // kBatch. smtplib sends bytes without converting line ends, hence the replacement of LF by CRLF.
  std::string script =
      "import smtplib, sys, time\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1])); s.helo('bench.example.org')\n"
      "msg = open(sys.argv[2], 'rb').read().replace(b'\\n', b'\\r\\n')\n"
      "t = time.monotonic()\n"
      "for first in range(0, 1000, 50):\n"
      "    s.mail('list@example.org')\n"
      "    for i in range(first, first + 50): s.rcpt('member%d@example.com' % i)\n"
      "    s.data(msg)\n"
      "e = time.monotonic() - t\n"
      "s.quit()\n"
      "print('%.3f' % e, flush=True)\n";
  // The script reads the text from this file, so both clients send the same message.
  std::string messageFile = sink.Folder() + "/message.txt";
  WriteFile(messageFile, Message4K(1));
  ChildProcess python;
  if (python.Start({"/usr/bin/python3", "-c", script, std::to_string(sink.Port()), messageFile}, {},
                   false, &error)) {
    std::string line;
    double seconds = 0;
    if (python.ReadLine(&line, std::chrono::minutes(10)) && sscanf(line.c_str(), "%lf", &seconds) == 1 && seconds > 0)
      printf("smtp: Python smtplib into the same sink: %.0f recipients/s\n", kRecipients / seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A value already in the environment wins; the built-in default only fills the gap.
  if (getenv("MERROWTIDE_SOURCE_DIR") == nullptr) setenv("MERROWTIDE_SOURCE_DIR", MERROWTIDE_SOURCE_DIR_DEFAULT, 1);
  TempRoot root;  // anything the clients log stays out of the machine's folders
  std::string which = argc > 1 ? argv[1] : "all";
  int rc = 0;
  // The results are combined with |=, so a failed POP3 run does not keep SMTP from running and
  // still shows in the exit status.
  if (which == "all" || which == "pop3") rc |= BenchPop3();
  if (which == "all" || which == "smtp") rc |= BenchSmtp();
  return rc;
}
