/*
 * Splits command text into words, finds a program on the search path and runs it without a shell.
 * The splitters and the search keep no state between calls. RunCommand takes words that are
 * already split and resolves a bare program name through FindOnPath itself, so a caller can pass
 * the output of SplitCommandLine straight on.
 */
#include "install/instaid/command_line.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/base/process.h"

namespace merrowtide::install {

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word so that an empty quoted argument survives: a "" b gives three
  // words, the second empty.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Tested before the plain quote, so an escaped quote never toggles quoted. Of two backslashes
    // before a quote, the first stays literal and the second escapes the quote.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      word += '"';
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::vector<std::string> SplitBars(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // A trailing bar leaves start at the end and adds nothing: "a||b|" gives a and b.
  while (start < text.size()) {
    size_t bar = text.find('|', start);
    std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (!part.empty()) parts.emplace_back(part);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return parts;
}

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon count as an empty entry: "/bin:" tries /bin, then the current
  // folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

bool RunCommand(const std::vector<std::string>& argv, bool wait, uint32_t* exitCode,
                std::string* error) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = "no program";
    return false;
  }
  std::vector<std::string> args = argv;
  if (args[0].find('/') == std::string::npos) {
    // A bare name was found on the search path, as a command line's program was.
    std::string found = FindOnPath(args[0]);
    if (found.empty()) {
      if (error) *error = args[0] + ": not found";
      return false;
    }
    args[0] = found;
  }
  // Without wait, *exitCode is left untouched.
  if (!wait) {
    pid_t pid = base::SpawnDetached(args, {}, STDOUT_FILENO, error);
    return pid > 0;
  }
  base::SpawnOptions options;
  options.stdinFd = base::SpawnOptions::kInherit;
  base::Process process;
  if (!process.Spawn(args, options, error)) return false;
  int status = process.Wait();
  if (exitCode != nullptr) *exitCode = static_cast<uint32_t>(status);
  return true;
}

}  // namespace merrowtide::install
