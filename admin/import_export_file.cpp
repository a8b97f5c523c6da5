#include "admin/import_export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "admin/field_exchange.h"
#include "admin/prompter.h"
#include "admin/text_encoding.h"
#include "datastore/field_check.h"
#include "datastore/merrowtidedb.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::admin {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Lines per import transaction: large enough that the commit cost vanishes, small enough that a
// service waiting for the database waits only briefly.
constexpr int kImportBatch = 500;

int Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<int>(part * 100 / whole);
}

}  // namespace

// ---- LineReader ------------------------------------------------------------------------------

bool LineReader::Open(const std::string& path) {
  // Non-blocking, so that opening a FIFO cannot hang the window; it is refused just below.
  m_fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!m_fd) return false;
  struct stat st {};
  if (::fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    m_fd.reset();
    errno = EINVAL;
    return false;
  }
  m_length = static_cast<uint64_t>(st.st_size);
  m_buffer.clear();
  m_start = 0;
  m_consumed = 0;
  m_eof = false;
  m_error = false;
  return true;
}

bool LineReader::Fill() {
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
  size_t old = m_buffer.size();
  m_buffer.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::read(m_fd.get(), m_buffer.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    m_buffer.resize(old);
    if (n < 0) m_error = true;
    m_eof = true;
    return false;
  }
  m_buffer.resize(old + static_cast<size_t>(n));
  return true;
}

void LineReader::SkipRestOfLine() {
  for (;;) {
    size_t lf = m_buffer.find('\n', m_start);
    if (lf != std::string::npos) {
      m_consumed += lf + 1 - m_start;
      m_start = lf + 1;
      return;
    }
    m_consumed += m_buffer.size() - m_start;
    m_buffer.clear();
    m_start = 0;
    if (m_eof || !Fill()) return;
  }
}

bool LineReader::Next(std::string* line) {
  if (!m_fd) return false;
  m_cut = false;
  size_t scanned = 0;  // bytes after m_start already searched for a line end
  for (;;) {
    size_t lf = m_buffer.find('\n', m_start + scanned);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > m_start && m_buffer[end - 1] == '\r') --end;
      if (end - m_start > m_maxLine) {
        m_cut = true;
        end = m_start + m_maxLine;
      }
      line->assign(m_buffer, m_start, end - m_start);
      m_consumed += lf + 1 - m_start;
      m_start = lf + 1;
      return true;
    }
    scanned = m_buffer.size() - m_start;
    if (scanned > m_maxLine) {
      // Too long to keep: its head is the line, the rest is read past.
      m_cut = true;
      line->assign(m_buffer, m_start, m_maxLine);
      SkipRestOfLine();
      return !m_error;
    }
    if (m_eof || !Fill()) break;  // Fill moves the unread part to the front: scanned stays valid
  }
  if (m_error || m_start >= m_buffer.size()) return false;
  // The last line, without a line end.
  line->assign(m_buffer, m_start, std::string::npos);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  m_consumed += m_buffer.size() - m_start;
  m_start = m_buffer.size();
  return true;
}

// ---- text files ------------------------------------------------------------------------------

TextFile ReadTextFile(const std::string& path) {
  TextFile result;
  LineReader reader(fieldcheck::kMaxStoredText);
  if (!reader.Open(path)) {
    result.outcome = errno == ENOENT ? TextFileOutcome::NotFound
                     : errno == EINVAL ? TextFileOutcome::NotRegular
                                       : TextFileOutcome::ReadError;
    return result;
  }
  if (reader.Length() > fieldcheck::kMaxStoredText) {
    result.outcome = TextFileOutcome::TooLarge;
    return result;
  }
  std::string bytes;
  std::string line;
  while (reader.Next(&line)) {
    bytes += line;
    bytes += "\r\n";
    // The file may have grown since its length was taken.
    if (reader.cut() || bytes.size() > fieldcheck::kMaxStoredText + 2) {
      result.outcome = TextFileOutcome::TooLarge;
      return result;
    }
  }
  if (reader.error()) return result;
  result.windows1252 = !IsValidUtf8(bytes);
  result.text = result.windows1252 ? Utf8FromWindows1252(bytes) : std::move(bytes);
  result.outcome = TextFileOutcome::Read;
  return result;
}

bool ImportTextFile(Prompter& prompter, const std::string& path, std::string* text) {
  TextFile file = ReadTextFile(path);
  switch (file.outcome) {
    case TextFileOutcome::Read:
      break;
    case TextFileOutcome::NotFound:
      prompter.Error("File not found.");
      return false;
    case TextFileOutcome::NotRegular:
      prompter.Error("Only a regular file can be imported.");
      return false;
    case TextFileOutcome::TooLarge:
      prompter.Error("The file is too large: a text holds at most " +
                     std::to_string(fieldcheck::kMaxStoredText / 1024 / 1024) + " MiB.");
      return false;
    case TextFileOutcome::ReadError:
      prompter.Error("Error reading input file");
      return false;
  }
  *text = std::move(file.text);
  if (file.windows1252)
    prompter.Inform("The file is not UTF-8 text: it was read as Windows-1252 and is kept as UTF-8.");
  return true;
}

// ---- addresses -------------------------------------------------------------------------------

std::string ImportLineAddress(std::string_view line) {
  // Every white space character of C, vertical tab and form feed included, as the files we read
  // have always been trimmed.
  return base::TrimBlanks(line, " \t\n\v\f\r");
}

bool IsImportableAddress(std::string_view address) {
  if (ContainsAnyOf(address, kRefusedChars)) return false;
  // Mail goes to a local part at a domain: a line with nothing on one side of its '@' (as the
  // bytes of a file that is no address list hold often enough) names nobody.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  std::string message;
  return fieldcheck::CheckAddress(address, fieldcheck::kMaxDatabaseText, &message);
}

// ---- import ----------------------------------------------------------------------------------

namespace {

// One import's writes: memberships made in batches of kImportBatch transactions.
class Importer {
 public:
  Importer(CMerrowtideDatabaseManager* db, int32_t areaId) : m_db(db) {
    // One record's defaults serve every line: every membership gets the import's start as its date.
    m_template = std::make_unique<CSubscriberRecord>(db);
    m_template->m_AreaId = areaId;
    m_template->m_Conceal = true;
    m_template->m_Repro = true;
  }

  // Adds the membership; false when it was not made (a member already, or a store failure).
  void Add(const std::string& address, ImportResult* result) {
    if (!m_tx) m_tx = std::make_unique<CDbTransaction>(m_db, "users");
    m_batch.push_back(address);
    Outcome outcome = m_tx->IsActive() ? AddOne(address) : Outcome::Failed;
    if (outcome == Outcome::Added) {
      ++m_batchAdded;
      ++result->imported;
    } else if (outcome == Outcome::Failed) {
      // The failed statement spoils the transaction: its earlier lines are written again, each
      // by itself, so only the line at fault is lost.
      result->imported -= m_batchAdded;
      Retry(result);
      return;
    }
    if (static_cast<int>(m_batch.size()) >= kImportBatch) Flush(result);
  }

  void Flush(ImportResult* result) {
    if (!m_tx) return;
    bool committed = m_tx->IsActive() && m_tx->Commit();
    m_tx.reset();
    if (!committed) {
      result->imported -= m_batchAdded;
      Retry(result);
      return;
    }
    m_batch.clear();
    m_batchAdded = 0;
  }

 private:
  enum class Outcome { Added, Member, Failed };

  Outcome AddOne(const std::string& address) {
    // A present membership is found before the add: an add refused inside the batch would undo it.
    int32_t userId = 0;
    if (CUserRecord::FindUserId(m_db, address.c_str(), userId)) {
      CSubscriberRecord existing(m_db);
      if (existing.Get(userId, m_template->m_AreaId)) return Outcome::Member;
    }
    CSubscriberRecord record = *m_template;
    return record.Add(address.c_str()) ? Outcome::Added : Outcome::Failed;
  }

  void Retry(ImportResult* result) {
    m_tx.reset();  // rolls the spoiled batch back
    std::vector<std::string> lines;
    lines.swap(m_batch);
    m_batchAdded = 0;
    for (const std::string& address : lines) {
      Outcome outcome = AddOne(address);
      if (outcome == Outcome::Added) ++result->imported;
      if (outcome == Outcome::Failed) ++result->failed;
    }
  }

  CMerrowtideDatabaseManager* m_db;
  std::unique_ptr<CSubscriberRecord> m_template;
  std::unique_ptr<CDbTransaction> m_tx;
  std::vector<std::string> m_batch;
  int m_batchAdded = 0;
};

}  // namespace

ImportResult ImportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, const std::string& path,
                               TransferProgress* progress) {
  LineReader reader(kMaxImportLine);
  if (!reader.Open(path)) return ImportResult();
  return ImportSubscribers(db, areaId, &reader, progress);
}

ImportResult ImportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, LineReader* reader,
                               TransferProgress* progress) {
  ImportResult result;
  result.opened = true;
  progress->SetCounts(0, 0);
  Importer importer(db, areaId);
  std::string line;
  for (;;) {
    if (progress->Pump()) {
      result.cancelled = true;
      break;
    }
    progress->SetPercent(Percent(reader->Position(), reader->Length()));
    if (!reader->Next(&line)) break;
    std::string address = ImportLineAddress(line);
    if (reader->cut()) {
      ++result.tooLong;
      ++result.rejected;
    } else if (IsImportableAddress(address)) {
      importer.Add(address, &result);
    } else {
      ++result.rejected;
      auto eightBit = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
      if (std::any_of(address.begin(), address.end(), eightBit)) ++result.eightBit;
    }
    progress->SetCounts(result.imported, result.rejected);
  }
  importer.Flush(&result);
  result.readError = reader->error();
  progress->SetCounts(result.imported, result.rejected);
  return result;
}

// ---- export ----------------------------------------------------------------------------------

ExportOutcome ExportSubscribers(CMerrowtideDatabaseManager* db, int32_t areaId, const std::string& path,
                                TransferProgress* progress, int* written) {
  *written = 0;
  // The manager's own member query cannot tell an empty list from a failed query.
  std::vector<std::string> members;
  {
    CTextColumnRecord record(db, "EMAIL_ADDR");
    if (!record.Open("SELECT users.EMAIL_ADDR FROM subscrib INNER JOIN users ON subscrib.USER_ID = "
                     "users.USER_ID WHERE subscrib.AREA_ID = ? ORDER BY users.USER_ID",
                     {odbc::Value::Long(areaId)}, true, false))
      return ExportOutcome::QueryFailed;
    for (; !record.IsEOF(); record.MoveNext()) members.push_back(record.m_value);
  }
  base::AtomicFile file(path, 0600);
  if (!file.Open()) return ExportOutcome::CreateFailed;
  ExportOutcome outcome = ExportOutcome::Written;
  std::string chunk;
  const size_t count = members.size();
  for (size_t i = 0; i < count; ++i) {
    if (progress->Pump()) {
      outcome = ExportOutcome::Cancelled;
      break;
    }
    chunk += members[i];
    chunk += '\n';
    ++*written;
    if (chunk.size() >= kReadChunk) {
      if (!file.Write(chunk)) return ExportOutcome::WriteFailed;
      chunk.clear();
    }
    progress->SetPercent(Percent(i, count));
  }
  if (!file.Write(chunk) || !file.Commit()) return ExportOutcome::WriteFailed;
  return outcome;
}

}  // namespace merrowtide::admin
