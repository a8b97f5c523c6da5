/*
 * Runs a Python SMTP server as a child process and reads back the mail it stored. Start passes the
 * rules as arguments and waits for the child to print its port. The reading methods then look
 * messages up by number in the temporary folder, without asking the child.
 */
#include "testing/smtp_sink.h"

#include <filesystem>
#include <sstream>

#include "testing/support.h"

namespace merrowtide::testing {

bool SmtpSink::Start(const std::vector<std::string>& rules, std::string* error, bool keepMessages) {
  const std::string script = SourceDir() + "/testing/smtp_sink.py";
  std::vector<std::string> argv = {"/usr/bin/python3", script, "--dir", dir_.path()};
  for (const std::string& rule : rules) {
    argv.push_back("--rule");
    argv.push_back(rule);
  }
  if (!keepMessages) argv.push_back("--discard");
  if (!process_.Start(argv, {}, false, error)) return false;
  std::string line = process_.WaitLine("PORT ", std::chrono::seconds(20));
  if (line.empty()) {
    if (error)
      *error = "the aiosmtpd sink " + script + " did not start (is python3-aiosmtpd installed?)";
    return false;
  }
  // Skips the five characters of "PORT ": the line "PORT 40213" gives 40213.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return true;
}

int SmtpSink::MessageCount() const {
  // Counts up from 1.msg and stops at the first number without a file.
  int count = 0;
  while (std::filesystem::exists(dir_ / (std::to_string(count + 1) + ".msg"))) ++count;
  return count;
}

std::string SmtpSink::Message(int n) const { return ReadFile(dir_ / (std::to_string(n) + ".msg")); }

std::vector<std::string> SmtpSink::Envelope(int n) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ / (std::to_string(n) + ".env")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace merrowtide::testing
