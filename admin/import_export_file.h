// Subscriber import and export files: plain text, one address per line. Import reads LF and
// CRLF files and takes every line whole, however long, so a long line is judged as one address
// and never subscribes a cut-off part of it; export writes each address followed by LF.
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

// What a long import or export reports to, and how it learns of Cancel.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void SetPercent(int percent) = 0;
  virtual void SetCounts(int imported, int rejected) = 0;
  // Lets waiting window events run (repaint, the Cancel button); true once Cancel was pressed.
  [[nodiscard]] virtual bool Pump() = 0;
};

// Reads a file one whole line at a time. The line end (LF, or CR LF) is not part of the line; a
// last line without a line end is still a line.
class LineReader {
 public:
  LineReader() = default;
  [[nodiscard]] bool Open(const std::string& path);
  // False at the end of the file or on a read error (error() tells).
  [[nodiscard]] bool Next(std::string* line);
  uint64_t Position() const { return m_consumed; }
  uint64_t Length() const { return m_length; }
  bool error() const { return m_error; }

 private:
  bool Fill();

  base::UniqueFd m_fd;
  std::string m_buffer;
  size_t m_start = 0;
  uint64_t m_consumed = 0;
  uint64_t m_length = 0;
  bool m_eof = false;
  bool m_error = false;
};

// The address a line of an import file stands for: the line without leading and trailing white
// space. It is accepted when it holds an '@', none of "!() /<>,;:\[]", no control
// character and at most fieldcheck::kMaxDatabaseText characters.
std::string ImportLineAddress(std::string_view line);
bool IsImportableAddress(std::string_view address);

struct ImportResult {
  bool opened = false;     // false: the file could not be opened, nothing was done
  bool cancelled = false;
  bool readError = false;  // the file could not be read to its end
  int imported = 0;        // new memberships
  int rejected = 0;        // lines refused by the address check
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
