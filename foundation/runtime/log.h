// The service log file and the event-log reporter.
//
// Every thread of a service writes its diagnostics as single lines to one plain-text file,
// "<log directory>/<log file name>". The program names the directory at start-up (its SMTP local
// storage directory); until then it is the default storage directory, /var/spool/merrowtide
// under the instance root. The directory and any missing folders above it are created when the
// file cannot be opened for want of them (the directory 0750, the folders above 0755). Each
// line is "%-10s %-8s %s\n": the local date (MM/DD/YYYY), the local time (24-hour HH:MM:SS), then
// the text. The file stays open between lines (opened with O_APPEND, so other writers of the same
// file interleave whole lines); before each line the path is looked up again, and when it no
// longer names the open file (moved away or deleted, e.g. by a rotation) the file is closed and
// the next line opens, or recreates, the file at the path. It is never truncated or rotated here.
//
// Control characters in a text (other than TAB) are written as escapes ("\r", "\n", "\xNN"), so
// outside text handed to the log can never split or forge lines.
//
// Failures never reach the caller: a line that cannot be written is dropped. A log file that
// cannot be opened or created is reported to the system log once, and again only after lines
// went through in between or for another file. A failed close is reported to the system log
// when the file is closed for a reopen (never to the file whose close failed).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

// The log lock: serialises the writer and the event reporter within the process; recursive, so
// a holder may write lines itself.
std::recursive_mutex& LogLock();

// Chooses the folder of the log (the program's storage directory, set once at start-up; a
// trailing separator makes no difference) and the file name ("merrowtide.log" for the list
// server, "smtp.log" for the mail server). UseDefaultLogDirectory() goes back to the default.
void SetLogDirectory(const std::string& directory);
void UseDefaultLogDirectory();
void SetLogFileName(const std::string& fileName);

// The file the next line goes to.
std::string LogFilePath();

// Appends one line holding text, written unchanged but for the escapes above.
void WriteLogLine(std::string_view text);

// printf-style: formats its arguments and writes the result as one line. A null format writes
// nothing. Outside text must be passed as an argument ("%s"), never as the format.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line as written for a given local time (exposed so the format can be checked exactly).
std::string FormatLogLine(const struct tm& localTime, std::string_view text);

// vsnprintf into a string, for the printf-style hooks of the mail clients and their subclasses.
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process's event source. Constructing it registers the source under its name (the product,
// "Merrowtide" for the list server); destroying it withdraws it. One per program.
class CEventLogSource {
 public:
  explicit CEventLogSource(const char* name);
  ~CEventLogSource();
  CEventLogSource(const CEventLogSource&) = delete;
  CEventLogSource& operator=(const CEventLogSource&) = delete;
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
};

// Writes an error entry with the event id and its text through the registered event source, under
// the log lock. Without a registered source the text goes to the log file as one line. Failures
// are ignored.
void ReportEventError(uint32_t eventId, const char* text);

// Always false here: the Windows 95/98 branches have no counterpart.
bool IsWindows9x();
