// A message as the spools hold it, read in pieces so that memory does not grow with its size: the
// bytes of a file region (or of a text), a reader that tells header fields from the body, and
// the copy the router makes of a received message for one recipient.
//
// Header (RFC 5322 2.2): it runs from the start to the first empty line, or to the first line
// that is neither a field ("name:", the name of printable characters but ":") nor, after a
// field, a continuation (it begins with a blank). Such a line belongs to the body, and a copy
// puts the empty line that was missing before it, so a message without header lines keeps its
// body as body. The "." line that ends stored data is no body line.
//
// Failures: reads return false with errno; nothing is logged here.
// Threads: one object per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::mail {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to n bytes at offset (fewer only at the end); false with errno on a read error.
  [[nodiscard]] virtual bool Read(uint64_t offset, size_t n, std::string* out) = 0;
};

// The region [begin, end) of an open file.
class FdSource : public ByteSource {
 public:
  FdSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), begin_(begin), end_(end) {}
  uint64_t Size() const override { return end_ - begin_; }
  [[nodiscard]] bool Read(uint64_t offset, size_t n, std::string* out) override;

 private:
  int fd_;
  uint64_t begin_, end_;
};

class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  uint64_t Size() const override { return text_.size(); }
  [[nodiscard]] bool Read(uint64_t offset, size_t n, std::string* out) override;

 private:
  std::string_view text_;
};

// Walks a message piece by piece: the header line by line (a long line in several pieces), then
// the body in blocks.
class MessageReader {
 public:
  static constexpr size_t kBlock = 65536;

  enum class Part {
    FieldStart,  // the first piece of a field; name() is its name
    FieldMore,   // the rest of a field's line, or a continuation line
    BodyStart,   // the first piece after the header (empty when the message has no body)
    Body,
  };
  explicit MessageReader(ByteSource& source) : source_(source) {}

  // The next piece; false at the end (after BodyStart) or on a read error (failed()).
  [[nodiscard]] bool Next(Part* part, std::string_view* bytes);
  bool failed() const { return failed_; }
  // FieldStart: the field's name.
  const std::string& name() const { return name_; }
  // BodyStart: the body begins with a line that should have had an empty line before it.
  bool blankLineMissing() const { return blankLineMissing_; }

 private:
  bool Fill();

  ByteSource& source_;
  std::string buffer_;
  size_t used_ = 0;        // bytes of buffer_ handed out
  uint64_t offset_ = 0;    // source offset of buffer_[0]
  bool inHeader_ = true;
  bool lineStart_ = true;  // the next header byte begins a line
  bool inField_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool blankLineMissing_ = false;
  std::string name_;
};

// The text of a field's value as the pieces of the field give it: the value after the colon,
// unfolded, blanks at both ends removed; at most a kilobyte of it is kept (cut() then says so).
class FieldValueCollector {
 public:
  void Start(std::string_view firstPiece);
  void More(std::string_view piece);
  std::string value() const;
  bool cut() const { return cut_; }

 private:
  std::string text_;
  bool cut_ = false;
};

// The router's copy of a received message (SMTP data as the incoming spool holds it, dot-stuffed
// and ending with its "." line) for its recipients, in transmission form (TransmissionWriter):
// one "X-KVSMTP-Destination" per recipient and "X-KVSMTP-Originator" first, then a Date, From or
// Message-Id where the message has none or an empty one, then the message as received without its
// own private fields and empty Date, From or Message-Id fields, and with the empty line after the
// header where it was missing. Every other byte is kept.
class MessageCopy {
 public:
  // Reads the header once; false on a read error.
  [[nodiscard]] bool Scan(ByteSource& message);
  // Writes the copy in pieces to write; false when a read or write fails (errno kept).
  [[nodiscard]] bool Write(ByteSource& message, const std::vector<std::string>& destinations,
                           const std::string& originator, const std::string& date, const std::string& messageId,
                           const std::function<bool(std::string_view)>& write) const;

 private:
  bool hasDate_ = false, hasFrom_ = false, hasId_ = false;
  // For each Date, From and Message-Id field in order: whether it is kept (it has a value).
  std::vector<bool> keep_;
};

// The router's two private fields of an outgoing copy: one per recipient, and its envelope sender.
inline constexpr char kDestinationField[] = "X-KVSMTP-Destination";
inline constexpr char kOriginatorField[] = "X-KVSMTP-Originator";
// A recipient field of a copy that still names others, once its recipient was served (sent or
// returned to the sender): the first byte of its name is overwritten with kServedMark. One byte
// in place: the file needs no room to change (a full disk), and a crash cannot tear the change.
inline constexpr char kServedMark = 'Y';
inline constexpr char kServedField[] = "Y-KVSMTP-Destination";
static_assert(sizeof kServedField == sizeof kDestinationField && kServedField[0] == kServedMark);
// The most recipients one outgoing copy names: what one transaction to an exchanger carries.
inline constexpr size_t kMaxCopyRecipients = 50;
// The destination, originator and served fields.
bool IsPrivateField(std::string_view name);

// An outgoing copy as its exchanger gets it: every piece but those of the private fields; false
// when a read or write fails.
[[nodiscard]] bool WithoutPrivateFields(ByteSource& file, const std::function<bool(std::string_view)>& write);

// Reads source in blocks and hands each to write; false when a read or write fails.
[[nodiscard]] bool CopySource(ByteSource& source, const std::function<bool(std::string_view)>& write);

}  // namespace merrowtide::mail
