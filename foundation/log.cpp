/*
 * Appends time-stamped lines to one log file and passes errors to the system's event log. Log
 * formats its arguments with FormatV and hands the text to WriteLogLine, which works out the path
 * from the settings in force, opens the file, writes one line built by FormatLogLine and closes
 * the file again. The settings pointer, file name and event source are globals guarded by one
 * mutex, which LogLock also hands to callers. ReportEventError falls back to the log file while no
 * event source is registered, and a failed close of the log file goes to syslog.
 */
#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "datastore/settings.h"
#include "foundation/registry_helpers.h"
#include "platform/eventlog/eventlog.h"

namespace {

// Recursive because calls nest: ReportEventError holds it while WriteLogLine takes it again, and a
// caller holding LogLock() may still log.
std::recursive_mutex g_csLog;
CListSettings* g_pLogSettings = nullptr;
CListSettings* g_pOwnSettings = nullptr;
std::string g_logFileName = "merrowtide.log";
const CEventLogSource* g_pEventSource = nullptr;

// The log outlives every other static object: a line may be written while the program's own
// statics are being destroyed, so the fallback settings object is never deleted.
CListSettings& LogSettingsLocked() {
  if (g_pLogSettings != nullptr) return *g_pLogSettings;
  if (g_pOwnSettings == nullptr) g_pOwnSettings = new CListSettings;
  return *g_pOwnSettings;
}

// The storage directory without its trailing separator (the root stays "/"), and the log path.
std::string LogDirectoryLocked() {
  std::string storage = LogSettingsLocked().GetSMTPLocalStorage();
  std::string dir = StripTrailingBackslash(storage);
  if (dir.empty() && !storage.empty()) dir = storage;
  return dir;
}

std::string LogPathLocked(const std::string& dir) { return AppendBackslash(dir) + g_logFileName; }

// Keeps one record on one line: a line feed in the text becomes the two characters \n, and other
// control bytes become hex. For example, 0x1B gives \x1B, since 0x1B >> 4 is 1 and 0x1B & 15 is
// 11, the digit B.
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters; the cast lets UTF-8 text pass unchanged.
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

}  // namespace

std::recursive_mutex& LogLock() { return g_csLog; }

// Keeps the pointer without taking ownership, so the object must live until another is set; null
// brings back the fallback object.
void SetLogSettings(CListSettings* settings) {
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  g_pLogSettings = settings;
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
  // Creates the last directory level only; if a parent is missing, the open below fails and the
  // line is dropped.
  if (!dir.empty()) (void)mkdir(dir.c_str(), 0750);  // an existing directory is the usual case
  std::string path = LogPathLocked(dir);

  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;  // an unopenable log drops the line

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
  // Not reported through Log, which would open and close the same file and could fail the same way
  // again.
  if (close(fd) != 0) ReportToSyslog(Format("Unable to close the log file!  Error %d", errno));
}

void Log(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  WriteLogLine(text);
}

// Tries a 512-byte stack buffer first; a result of 512 or more characters is formatted again into
// a string of the right size. The first pass uses a copy because vsnprintf consumes its argument
// list and the second pass still needs args.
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
  // A newer source may have replaced this one: after A and then B are created, destroying A leaves
  // B registered.
  if (g_pEventSource == this) g_pEventSource = nullptr;
}

void ReportEventError(uint32_t eventId, const char* text) {
  // Held through the whole report, so the source cannot be destroyed between the null test and the
  // use of its name.
  std::lock_guard<std::recursive_mutex> lock(g_csLog);
  std::string_view message = text != nullptr ? text : "";
  if (g_pEventSource == nullptr) {
    WriteLogLine(message);
    return;
  }
  (void)merrowtide::eventlog::EventSource(g_pEventSource->Name()).ReportError(eventId, message);  // failures are ignored by design
}

bool IsWindows9x() { return false; }
