#include "foundation/runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/runtime/registry_helpers.h"
#include "platform/base/folders.h"
#include "platform/base/unique_fd.h"
#include "platform/eventlog/eventlog.h"
#include "platform/paths/paths.h"

namespace {

std::recursive_mutex g_csLog;
// Unset until the program chooses: the default then follows the instance root in force.
std::optional<std::string> g_logDirectory;
std::string g_logFileName = "merrowtide.log";
const CEventLogSource* g_pEventSource = nullptr;

// The log directory without its trailing separator (the root stays "/"), and the log path.
std::string LogDirectoryLocked() {
  std::string storage =
      g_logDirectory ? *g_logDirectory : merrowtide::RootedPath("/var/spool/merrowtide");
  std::string dir = StripTrailingBackslash(storage);
  if (dir.empty() && !storage.empty()) dir = storage;
  return dir;
}

std::string LogPathLocked(const std::string& dir) { return AppendBackslash(dir) + g_logFileName; }

void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\t') {
      out += '\t';
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void ReportToSyslog(const std::string& text) {
  std::string source = g_pEventSource != nullptr ? g_pEventSource->Name() : "merrowtide";
  (void)merrowtide::eventlog::EventSource(source).ReportError(0, text);  // last resort: nowhere else to go
}

// The log's own folder is the storage directory, which also holds mail: its owner writes, the
// service's group may read the log (the file is 0640), others nothing. The folders above it are
// plain path components, made as mkdir -p makes them, so that no other user can write them.
constexpr mode_t kLogFolderMode = 0750;
constexpr mode_t kParentFolderMode = 0755;

// The log file whose dropped lines were last reported; empty while lines get through, so a
// failure is reported once, not for every line.
std::string g_reportedFailure;

merrowtide::base::UniqueFd OpenLogLocked(const std::string& dir, const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  merrowtide::base::UniqueFd fd(open(path.c_str(), kFlags, 0640));
  int error = errno;
  std::string failed = path;
  if (!fd && error == ENOENT && !dir.empty()) {
    if (merrowtide::base::MakeFolders(dir, kLogFolderMode, kParentFolderMode, &failed, &error)) {
      fd.reset(open(path.c_str(), kFlags, 0640));
      error = errno;
    }
  }
  if (fd) {
    g_reportedFailure.clear();
  } else if (g_reportedFailure != path) {
    g_reportedFailure = path;
    ReportToSyslog(Format("Log lines for \"%s\" are dropped: cannot create \"%s\": %s",
                          path.c_str(), failed.c_str(), strerror(error)));
  }
  return fd;
}

// The log file kept open between lines, with the path it was opened under and what stat said of
// it then.
merrowtide::base::UniqueFd g_logFd;
std::string g_logFdPath;
dev_t g_logDev = 0;
ino_t g_logIno = 0;

void CloseLogLocked() {
  if (g_logFd && !g_logFd.Close()) ReportToSyslog(Format("Unable to close the log file!  Error %d", errno));
  g_logFd.reset();
  g_logFdPath.clear();
}

// The open log file for path: the one kept open while path still names it, else a new open (the
// file was moved away, deleted or replaced, e.g. by a rotation, or the program chose another).
int LogFdLocked(const std::string& dir, const std::string& path) {
  struct stat st {};
  if (g_logFd && g_logFdPath == path && ::stat(path.c_str(), &st) == 0 && st.st_dev == g_logDev &&
      st.st_ino == g_logIno)
    return g_logFd.get();
  CloseLogLocked();
  merrowtide::base::UniqueFd fd = OpenLogLocked(dir, path);
  if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
  g_logFd = std::move(fd);
  g_logFdPath = path;
  g_logDev = st.st_dev;
  g_logIno = st.st_ino;
  return g_logFd.get();
}

}  // namespace

std::recursive_mutex& LogLock() { return g_csLog; }

void SetLogDirectory(const std::string& directory) {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  g_logDirectory = directory;
}

void UseDefaultLogDirectory() {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  g_logDirectory.reset();
}

void SetLogFileName(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  g_logFileName = fileName;
}

std::string LogFilePath() {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  return LogPathLocked(LogDirectoryLocked());
}

std::string FormatLogLine(const struct tm& localTime, std::string_view text) {
  // The fields fill their columns exactly: MM/DD/YYYY is 10 characters and HH:MM:SS is 8.
  char date[80];
  char clock[80];
  strftime(date, sizeof date, "%m/%d/%Y", &localTime);
  strftime(clock, sizeof clock, "%H:%M:%S", &localTime);
  char head[200];
  snprintf(head, sizeof head, "%-10s %-8s ", date, clock);
  std::string line = head;
  AppendEscaped(line, text);
  line += '\n';
  return line;
}

void WriteLogLine(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  std::string dir = LogDirectoryLocked();
  const int fd = LogFdLocked(dir, LogPathLocked(dir));
  if (fd < 0) return;  // reported once by OpenLogLocked; the line is dropped

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string line = FormatLogLine(local, text);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // disk full or I/O error: the rest of the line is lost, as with any write
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Log(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  WriteLogLine(text);
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

CEventLogSource::CEventLogSource(const char* name) : m_name(name != nullptr ? name : "") {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  g_pEventSource = this;
}

CEventLogSource::~CEventLogSource() {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  if (g_pEventSource == this) g_pEventSource = nullptr;
}

void ReportEventError(uint32_t eventId, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  std::string_view message = text != nullptr ? text : "";
  if (g_pEventSource == nullptr) {
    WriteLogLine(message);
    return;
  }
  (void)merrowtide::eventlog::EventSource(g_pEventSource->Name()).ReportError(eventId, message);  // failures are ignored by design
}

bool IsWindows9x() { return false; }
