// Subscriber import and export files: plain text, one address per line. Import reads LF and
// CRLF files and judges every line whole, so a long line never subscribes a cut-off part of it:
// a line past kMaxImportLine is rejected without being held in memory. Export writes each
// address followed by LF. The text files of the message dialogs' "Import..." are read here too.
//
// Both run on the program's one thread and keep the window alive through a TransferProgress
// (the status dialog in the program, a recorder in the tests), which also carries Cancel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

class CMerrowtideDatabaseManager;

namespace merrowtide::admin {

class Prompter;

// What a long import or export reports to, and how it learns of Cancel.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void SetPercent(int percent) = 0;
  virtual void SetCounts(int imported, int rejected) = 0;
  // Lets waiting window events run (repaint, the Cancel button); true once Cancel was pressed.
  [[nodiscard]] virtual bool Pump() = 0;
};

// Reads a file one line at a time. The line end (LF, or CR LF) is not part of the line; a last
// line without a line end is still a line. Only a regular file is read (a device or a pipe may
// never end). A line longer than maxLine is cut: its first maxLine bytes are the line, the rest is
// read past without being kept, so memory stays bounded whatever the file holds.
class LineReader {
 public:
  explicit LineReader(size_t maxLine = SIZE_MAX) : m_maxLine(maxLine) {}
  // False when the file cannot be opened or is not a regular file (errno: ENOENT for a missing
  // file, EINVAL for one that is not regular).
  [[nodiscard]] bool Open(const std::string& path);
  // False at the end of the file or on a read error (error() tells).
  [[nodiscard]] bool Next(std::string* line);
  // The line Next gave last was cut at maxLine.
  bool cut() const { return m_cut; }
  uint64_t Position() const { return m_consumed; }
  uint64_t Length() const { return m_length; }
  bool error() const { return m_error; }

 private:
  bool Fill();
  void SkipRestOfLine();

  size_t m_maxLine;
  base::UniqueFd m_fd;
  std::string m_buffer;
  size_t m_start = 0;
  uint64_t m_consumed = 0;
  uint64_t m_length = 0;
  bool m_eof = false;
  bool m_error = false;
  bool m_cut = false;
};

// The longest line of a subscriber import that is judged: far more than the longest address the
// store keeps, with room for blanks around it. A longer line is rejected without being held.
inline constexpr size_t kMaxImportLine = 1024;

// A text file read for a message text or a request file (the dialogs' "Import...").
enum class TextFileOutcome { Read, NotFound, NotRegular, TooLarge, ReadError };
struct TextFile {
  TextFileOutcome outcome = TextFileOutcome::ReadError;
  std::string text;          // its lines, each ended by CR LF, in UTF-8
  bool windows1252 = false;  // the file was not UTF-8 and was read as Windows-1252
};
// Reads a regular file of at most fieldcheck::kMaxStoredText bytes (what a stored text can hold).
TextFile ReadTextFile(const std::string& path);
// Reads path into *text as ReadTextFile does and tells the person what happened: "File not
// found.", a file that is no regular file or too large, a read error, or that the file was read
// as Windows-1252. True when *text was replaced.
bool ImportTextFile(Prompter& prompter, const std::string& path, std::string* text);

// The address a line of an import file stands for: the line without leading and trailing white
// space. It is accepted when it holds an '@' with text on both sides, none of "!() /<>,;:\[]", no
// control character, only ASCII (no 8-bit byte: mail could not be delivered to it) and at most
// fieldcheck::kMaxDatabaseText characters.
std::string ImportLineAddress(std::string_view line);
bool IsImportableAddress(std::string_view address);

struct ImportResult {
  bool opened = false;     // false: the file could not be opened, nothing was done
  bool cancelled = false;
  bool readError = false;  // the file could not be read to its end
  int imported = 0;        // new memberships
  int rejected = 0;        // lines refused by the address check (too long ones included)
  int tooLong = 0;         // lines longer than kMaxImportLine
  int eightBit = 0;        // rejected lines that hold 8-bit characters (not ASCII)
  int failed = 0;          // accepted addresses the store could not subscribe (neither counter)
};

// Subscribes every acceptable address of the file to the list areaId, with conceal and
// receive-own-postings on, every other flag off and one subscription date for the whole import.
// An address that is a member already is counted in neither counter and keeps its settings.
// Lines are written in batches, each one transaction, so a large file imports quickly while
// another process waits for at most one batch.
ImportResult ImportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, const std::string& path,
                               TransferProgress* progress);
// The same over a file the caller opened already (so it can say itself that the open failed).
ImportResult ImportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, LineReader* reader,
                               TransferProgress* progress);

enum class ExportOutcome { Written, Cancelled, QueryFailed, CreateFailed, WriteFailed };

// Writes the members of the list areaId, oldest user first, one address and LF a line. An empty
// list gives an empty file. Cancel keeps what was written so far. The file replaces an existing
// one only once it is complete (a failed export leaves the old file as it was).
ExportOutcome ExportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, const std::string& path,
                                TransferProgress* progress, int* written);

}  // namespace merrowtide::admin
