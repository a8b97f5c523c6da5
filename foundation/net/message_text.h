// CMessageText: the text of a mail message as a list of shared, reference-counted pieces, so that
// copying a text or building one from several costs no copying of characters. A piece that grows
// beyond 16384 bytes moves into an unlinked temporary file (in $TMPDIR, else /tmp), so that large
// messages do not stay in memory.
//
// Pieces shared by several texts never change: appending to a text whose last piece is shared adds
// a new piece. Reference counts are atomic, so texts may be handed between threads; a file piece
// serialises its own window, so shared pieces may be read from several threads at once.
//
// Failures: when no temporary file can be created the piece simply stays in memory (logged). A
// write or read error on a temporary file marks the text Failed(): its content is no longer whole,
// Append returns false, and the mail clients refuse to send or hand out such a text. Nothing throws
// except on memory exhaustion.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"

class CTextPiece {
 public:
  CTextPiece() = default;
  virtual ~CTextPiece() = default;
  CTextPiece(const CTextPiece&) = delete;
  CTextPiece& operator=(const CTextPiece&) = delete;

  virtual char GetAt(int64_t index) = 0;
  virtual bool Append(std::string_view text) = 0;
  virtual bool Append(char c) = 0;
  virtual int64_t Read(char* destination, int64_t offset, int64_t count) = 0;
  virtual int64_t GetLength() const = 0;
  virtual bool CanAppend() const { return m_refs.load(std::memory_order_acquire) == 1; }
  virtual bool IsLarge() const { return false; }
  // True once a file error has lost part of the piece's content.
  virtual bool Failed() const { return false; }

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int> m_refs{1};
};

class CMemoryTextPiece : public CTextPiece {
 public:
  // Above this many bytes a growing piece moves to a temporary file.
  static constexpr int64_t kLargeThreshold = 16384;

  explicit CMemoryTextPiece(std::string_view text) : m_text(text) {}
  char GetAt(int64_t index) override { return m_text[static_cast<size_t>(index)]; }
  bool Append(std::string_view text) override;
  bool Append(char c) override;
  int64_t Read(char* destination, int64_t offset, int64_t count) override;
  int64_t GetLength() const override { return static_cast<int64_t>(m_text.size()); }
  bool IsLarge() const override { return GetLength() > kLargeThreshold; }

 private:
  std::string m_text;
};

class CFileTextPiece : public CTextPiece {
 public:
  static constexpr int64_t kWindowSize = 4096;

  // A file piece holding a copy of source, or null when no temporary file could be made (or the
  // copy could not be written).
  static CFileTextPiece* FromPiece(CTextPiece& source);
  ~CFileTextPiece() override;

  char GetAt(int64_t index) override;
  bool Append(std::string_view text) override;
  bool Append(char c) override;
  int64_t Read(char* destination, int64_t offset, int64_t count) override;
  int64_t GetLength() const override;
  bool Failed() const override;

 private:
  explicit CFileTextPiece(merrowtide::base::UniqueFd fd) : m_fd(std::move(fd)) {}
  // An unnamed file in the temporary folder; invalid (errno set) when none could be made.
  static merrowtide::base::UniqueFd CreateTemporaryFile();
  bool FlushLocked();
  bool WriteAtLocked(const char* data, int64_t count, int64_t offset);
  // Reads up to count bytes; fewer only after a read error (recorded in m_failed).
  int64_t ReadAtLocked(char* destination, int64_t count, int64_t offset);
  void MoveWindowLocked(int64_t start);

  mutable std::mutex m_mutex;
  merrowtide::base::UniqueFd m_fd;
  int64_t m_length = 0;
  // The window caches [m_windowStart, m_windowStart + kWindowSize) up to the end of the data;
  // -kWindowSize when nothing is cached, so that no index falls inside.
  int64_t m_windowStart = -kWindowSize;
  char m_window[kWindowSize];
  bool m_dirty = false;
  bool m_failed = false;
};

class CMessageText {
 public:
  CMessageText() = default;
  CMessageText(const char* text);  // NOLINT: implicit, as texts are built from literals
  explicit CMessageText(std::string_view text);
  CMessageText(const CMessageText& other);
  CMessageText(CMessageText&& other) noexcept;
  ~CMessageText();

  CMessageText& operator=(const char* text);
  CMessageText& operator=(const CMessageText& other);
  CMessageText& operator=(CMessageText&& other) noexcept;

  // False when a temporary-file error lost text (see Failed()).
  bool Append(std::string_view text);
  bool Append(const char* text) { return Append(std::string_view(text != nullptr ? text : "")); }
  // Shares the other text's pieces; appending a text to itself doubles it.
  bool Append(const CMessageText& other);

  // The character at index, NUL outside 0 .. length - 1.
  char GetAt(int64_t index) const;
  int64_t GetLength() const { return m_length; }
  // Copies up to count characters from offset; 0 for a negative offset or count or an offset at
  // or beyond the end; a count beyond the end is cut there.
  int64_t Read(char* destination, int64_t offset, int64_t count) const;
  std::string ToString() const;

  // True when part of the text was lost to a temporary-file error.
  bool Failed() const;

 private:
  void Clear();

  std::vector<CTextPiece*> m_pieces;
  int64_t m_length = 0;
  // The last piece could not move to a file; it stays in memory until a new piece follows it.
  bool m_lastPieceStaysInMemory = false;
};
