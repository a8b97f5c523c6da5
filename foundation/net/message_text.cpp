/*
 * Holds a long text as a list of reference-counted pieces, each in memory or in a temporary file.
 * CMessageText appends to its last piece while that accepts more, and moves the piece to a
 * CFileTextPiece once it is large. Copying a text, or appending one text to another, shares the
 * pieces and raises their counts instead of copying bytes. A file piece keeps a window of its
 * bytes in memory, which also collects appended text until FlushLocked writes it out; its mutex
 * guards window, length and failure flag. I/O errors stay recorded in m_failed and show through
 * Failed.
 */
#include "foundation/net/message_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/runtime/log.h"

namespace {

std::string TemporaryDirectory() {
  const char* dir = getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

}  // namespace

// ---- memory pieces ----

bool CMemoryTextPiece::Append(std::string_view text) {
  m_text.append(text);
  return true;
}

bool CMemoryTextPiece::Append(char c) {
  m_text += c;
  return true;
}

int64_t CMemoryTextPiece::Read(char* destination, int64_t offset, int64_t count) {
  int64_t length = GetLength();
  if (offset < 0 || count <= 0 || offset >= length) return 0;
  // Cuts the request at the end of the text: with length 10, offset 8 and count 5, 2 bytes are
  // copied.
  count = std::min(count, length - offset);
  memcpy(destination, m_text.data() + offset, static_cast<size_t>(count));
  return count;
}

// ---- file pieces ----

merrowtide::base::UniqueFd CFileTextPiece::CreateTemporaryFile() {
  std::string dir = TemporaryDirectory();
  // An unnamed file never appears in the directory and vanishes with its last descriptor, even
  // when the process dies.
  merrowtide::base::UniqueFd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // These errors are how a kernel or file system without O_TMPFILE answers, so a named file is
  // tried next. Any other error is final and returns an invalid descriptor.
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string templ = dir + "/mrtXXXXXX";
  // mkostemp replaces the X characters in templ itself, so the unlink below gets the real file
  // name.
  fd.reset(mkostemp(templ.data(), O_CLOEXEC));
  if (!fd) return fd;
  (void)unlink(templ.c_str());  // the open descriptor keeps the data; a failed unlink leaves a file behind at worst
  return fd;
}

// Copies source into a new file piece and leaves source as it was. The caller owns the reference
// of the returned piece; null means that no file could be made or that the copy failed.
CFileTextPiece* CFileTextPiece::FromPiece(CTextPiece& source) {
  merrowtide::base::UniqueFd fd = CreateTemporaryFile();
  if (!fd) return nullptr;
  auto* piece = new CFileTextPiece(std::move(fd));
  char buffer[kWindowSize];
  int64_t total = source.GetLength();
  bool copied = true;
  {
    // The lock must be released before a failed piece is deleted with its mutex.
    std::lock_guard<std::mutex> lock(piece->m_mutex);
    // m_length serves as both the read and the write position, and it moves on only after a block
    // is fully written.
    while (copied && piece->m_length < total) {
      int64_t n = source.Read(buffer, piece->m_length, kWindowSize);
      copied = n > 0 && piece->WriteAtLocked(buffer, n, piece->m_length);
      if (copied) piece->m_length += n;
    }
  }
  if (copied) return piece;
  piece->Release();
  return nullptr;
}

// The unnamed file goes with its descriptor; nothing is left to save.
CFileTextPiece::~CFileTextPiece() = default;

// pwrite may take fewer bytes than asked, so the loop goes on with the rest. m_failed stays set,
// so only the first failure is logged.
bool CFileTextPiece::WriteAtLocked(const char* data, int64_t count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(m_fd.get(), data, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!m_failed)
        Log("Message text: writing the temporary file failed: %s", strerror(n < 0 ? errno : ENOSPC));
      m_failed = true;
      return false;
    }
    data += n;
    offset += n;
    count -= n;
  }
  return true;
}

// Only appends make the window dirty, and they add at the end of the text, so a dirty window
// always runs from m_windowStart to m_length. The flag is cleared before the write: a failed write
// is not repeated, and m_failed records the loss.
bool CFileTextPiece::FlushLocked() {
  if (!m_dirty) return true;
  m_dirty = false;
  return WriteAtLocked(m_window, m_length - m_windowStart, m_windowStart);
}

int64_t CFileTextPiece::ReadAtLocked(char* destination, int64_t count, int64_t offset) {
  int64_t got = 0;
  while (got < count) {
    ssize_t n = pread(m_fd.get(), destination + got, static_cast<size_t>(count - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!m_failed)
        Log("Message text: reading the temporary file failed: %s", strerror(n < 0 ? errno : EIO));
      m_failed = true;
      break;
    }
    got += n;
  }
  return got;
}

// Overwrites the window, so unwritten bytes must be flushed first.
void CFileTextPiece::MoveWindowLocked(int64_t start) {
  m_windowStart = start;
  int64_t want = std::min(kWindowSize, m_length - start);
  int64_t got = ReadAtLocked(m_window, want, start);
  // After a failed read the missing characters read as NUL and not as leftovers of the previous
  // window.
  if (got < want) memset(m_window + got, 0, static_cast<size_t>(want - got));
}

// The index is not checked here; CMessageText::GetAt passes only valid ones. A new window starts
// at the index asked for, so a forward scan reads the file once per kWindowSize characters.
char CFileTextPiece::GetAt(int64_t index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (index < m_windowStart || index >= m_windowStart + kWindowSize) {
    (void)FlushLocked();  // a failure is recorded in m_failed
    MoveWindowLocked(index);
  }
  return m_window[index - m_windowStart];
}

bool CFileTextPiece::Append(char c) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // When the character no longer fits, the window is written out and an empty one starts at the
  // end of the text.
  if (m_length + 1 - m_windowStart > kWindowSize) {
    (void)FlushLocked();
    m_windowStart = m_length;
  }
  m_window[m_length - m_windowStart] = c;
  m_dirty = true;
  ++m_length;
  return !m_failed;
}

bool CFileTextPiece::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int64_t n = static_cast<int64_t>(text.size());
  if (m_length + n - m_windowStart > kWindowSize) {
    (void)FlushLocked();
    m_windowStart = m_length;
  }
  // Text larger than the window goes straight to the file; the flush above has already put
  // everything before it in place.
  if (n > kWindowSize) {
    if (WriteAtLocked(text.data(), n, m_length)) m_length += n;
    // This start covers no valid index, so the next GetAt loads a window and the next character
    // appended opens one at the end.
    m_windowStart = -kWindowSize;
    return !m_failed;
  }
  memcpy(m_window + (m_length - m_windowStart), text.data(), text.size());
  m_dirty = true;
  m_length += n;
  return !m_failed;
}

int64_t CFileTextPiece::Read(char* destination, int64_t offset, int64_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (offset < 0 || count <= 0 || offset >= m_length) return 0;
  count = std::min(count, m_length - offset);
  (void)FlushLocked();  // a failure is recorded in m_failed
  return ReadAtLocked(destination, count, offset);
}

int64_t CFileTextPiece::GetLength() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_length;
}

bool CFileTextPiece::Failed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failed;
}

// ---- texts ----

CMessageText::CMessageText(const char* text) : CMessageText(std::string_view(text != nullptr ? text : "")) {}

CMessageText::CMessageText(std::string_view text) {
  m_pieces.push_back(new CMemoryTextPiece(text));
  m_length = static_cast<int64_t>(text.size());
}

CMessageText::CMessageText(const CMessageText& other)
    : m_pieces(other.m_pieces), m_length(other.m_length),
      m_lastPieceStaysInMemory(other.m_lastPieceStaysInMemory) {
  // Copying the list copies bare pointers; without a reference of its own for each, both texts
  // would release the same one.
  for (CTextPiece* piece : m_pieces) piece->AddRef();
}

CMessageText::CMessageText(CMessageText&& other) noexcept
    : m_pieces(std::move(other.m_pieces)), m_length(other.m_length),
      m_lastPieceStaysInMemory(other.m_lastPieceStaysInMemory) {
  // The references now belong to this text, so the other must not release them in its destructor.
  other.m_pieces.clear();
  other.m_length = 0;
}

CMessageText::~CMessageText() { Clear(); }

void CMessageText::Clear() {
  // Gives up this text's reference only; a piece shared with another text lives on.
  for (CTextPiece* piece : m_pieces) piece->Release();
  m_pieces.clear();
  m_length = 0;
  m_lastPieceStaysInMemory = false;
}

CMessageText& CMessageText::operator=(const char* text) {
  // The new text is built before the old pieces are released, so the argument may point into this
  // text's own memory.
  CMessageText replacement(text);
  return *this = std::move(replacement);
}

CMessageText& CMessageText::operator=(const CMessageText& other) {
  if (this == &other) return *this;
  CMessageText copy(other);
  return *this = std::move(copy);
}

CMessageText& CMessageText::operator=(CMessageText&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  m_pieces = std::move(other.m_pieces);
  m_length = other.m_length;
  m_lastPieceStaysInMemory = other.m_lastPieceStaysInMemory;
  other.m_pieces.clear();
  other.m_length = 0;
  return *this;
}

bool CMessageText::Append(std::string_view text) {
  if (text.empty()) return !Failed();
  bool ok;
  if (!m_pieces.empty() && m_pieces.back()->CanAppend()) {
    ok = m_pieces.back()->Append(text);
  } else {
    m_pieces.push_back(new CMemoryTextPiece(text));
    m_lastPieceStaysInMemory = false;
    ok = true;
  }
  m_length += static_cast<int64_t>(text.size());

  // A reference to the list element, so the assignment below swaps the file piece into the list.
  // Other texts that share the memory piece keep using it.
  CTextPiece*& last = m_pieces.back();
  if (last->IsLarge() && !m_lastPieceStaysInMemory) {
    if (CFileTextPiece* file = CFileTextPiece::FromPiece(*last)) {
      last->Release();
      last = file;
    } else {
      // Keeping the text whole matters more than the memory bound.
      Log("Message text: no temporary file in \"%s\" (%s); the text stays in memory",
          TemporaryDirectory().c_str(), strerror(errno));
      // Stops every later append from trying, and logging, the same failed move again; the flag is
      // cleared when another piece becomes the last.
      m_lastPieceStaysInMemory = true;
    }
  }
  return ok;
}

bool CMessageText::Append(const CMessageText& other) {
  std::vector<CTextPiece*> pieces = other.m_pieces;  // a snapshot: other may be *this
  int64_t length = other.m_length;
  for (CTextPiece* piece : pieces) {
    piece->AddRef();
    m_pieces.push_back(piece);
  }
  m_length += length;
  // The flag described the former last piece, which is no longer at the end.
  if (!pieces.empty()) m_lastPieceStaysInMemory = false;
  return !Failed();
}

char CMessageText::GetAt(int64_t index) const {
  if (index < 0 || index >= m_length) return '\0';
  for (CTextPiece* piece : m_pieces) {
    int64_t length = piece->GetLength();
    if (index < length) return piece->GetAt(index);
    // Makes the index relative to the next piece: with pieces of 10 and 5 characters, index 12
    // becomes 2 in the second.
    index -= length;
  }
  return '\0';
}

int64_t CMessageText::Read(char* destination, int64_t offset, int64_t count) const {
  if (offset < 0 || count < 0 || offset >= m_length) return 0;
  count = std::min(count, m_length - offset);
  int64_t copied = 0;
  for (CTextPiece* piece : m_pieces) {
    if (copied == count) break;
    int64_t length = piece->GetLength();
    if (offset >= length) {
      offset -= length;
      continue;
    }
    int64_t n = piece->Read(destination + copied, offset, count - copied);
    copied += n;
    // Compares with what this piece should have given. With pieces of 10 and 5, offset 8 and count
    // 4, the first must give 2 and the second 2; stopping at a shortfall keeps later text from
    // closing up over the gap.
    if (n < std::min(count - copied + n, length - offset)) break;  // a failed file read
    offset = 0;
  }
  return copied;
}

std::string CMessageText::ToString() const {
  std::string out(static_cast<size_t>(m_length), '\0');
  // Cut to the bytes really read, so a failed read gives a shorter string and not one padded with
  // NULs.
  out.resize(static_cast<size_t>(Read(out.data(), 0, m_length)));
  return out;
}

bool CMessageText::Failed() const {
  return std::any_of(m_pieces.begin(), m_pieces.end(),
                     [](const CTextPiece* piece) { return piece->Failed(); });
}
