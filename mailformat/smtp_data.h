// SMTP message data (RFC 5321 4.1.1.4, 4.5.2): where the data of a DATA command ends, and the
// transmission form of a message, in which every line ends with CR LF and a line that begins
// with "." carries a second one.
//
// Both work on bytes fed in pieces of any size (down to one byte); what they decide never depends
// on where the pieces were cut. Bytes pass as they are: blanks before a line end and a bare CR
// (one not followed by LF) are data and are kept; NUL bytes too.
//
// Nothing here fails or logs; an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtide::mail {

// Finds the end of the data that follows a DATA command: CR LF "." CR LF on the wire, and
// nothing else, the first CR LF being the end of the DATA command line or of the data's last
// line. A "." line after a bare LF is data, never the end.
class DataEndReader {
 public:
  // maxLine: the longest text line taken, its line end included (RFC 5321 4.5.3.1.6: 1000);
  // 0 takes lines of any length.
  explicit DataEndReader(size_t maxLine = 0) : maxLine_(maxLine) {}

  // Reads data; returns how many bytes belong to the message data: all n, or the bytes up to and
  // including the last byte of the terminator, after which Ended() is true. Once ended, nothing
  // more is taken (0).
  size_t Feed(const char* data, size_t n);
  size_t Feed(std::string_view data) { return Feed(data.data(), data.size()); }

  bool Ended() const { return matched_ == 5; }
  // A line longer than maxLine was read (reading goes on to the end of the data).
  bool LineTooLong() const { return tooLong_; }
  // Bytes taken so far, the terminator included.
  uint64_t Size() const { return size_; }

 private:
  size_t maxLine_;
  int matched_ = 2;  // bytes of CR LF "." CR LF seen last; the command's CR LF starts it
  size_t line_ = 0;  // bytes of the current line before its LF
  bool tooLong_ = false;
  uint64_t size_ = 0;
};

// Writes a message in transmission form, ending with its CR LF "." CR LF.
class TransmissionWriter {
 public:
  enum class Input {
    // Plain text (a message as composed): a LF ends a line (CR LF is one line end, a bare LF
    // becomes CR LF), and every line that begins with "." gets a second one.
    Text,
    // SMTP data as received, dot-stuffed by its sender: every line passes as it is, its leading
    // dot being its sender's stuffing, whether CR LF or a bare LF ended the line before (senders
    // stuff any line that begins with "."); a bare LF becomes CR LF. A "." line followed by more
    // data is data (a "." line after a bare LF always is): it leaves stuffed, so the terminator
    // can only be the one at the end.
    Stuffed,
  };
  explicit TransmissionWriter(Input input) : input_(input) {}

  // Appends the transmission form of data to *out.
  void Append(std::string_view data, std::string* out);
  // Takes data as if it had been appended, and writes nothing of it (a line that is left out).
  void Skip(std::string_view data);
  // Appends what ends the data: CR LF when it ended inside a line, then "." CR LF, unless the
  // Stuffed input ended with its own "." line.
  void Finish(std::string* out);

 private:
  void Byte(char c, std::string* out);

  Input input_;
  bool lineStart_ = true;  // the next byte begins a line
  bool afterCrLf_ = true;  // that line follows CR LF (or the start of the data)
  bool prevCr_ = false;    // the last byte was a CR (written as it came)
  int dotLine_ = 0;        // Stuffed: 1 after a "." that began a line, 2 after its CR
  bool heldDot_ = false;   // Stuffed: a whole "." CR LF line held back until more data comes
};

// An SMTP path (RFC 5321 4.1.2): "<" [source route ":"] mailbox ">", or the mailbox alone
// without brackets (which many clients send). The source route is read and dropped (RFC 5321
// C.). Returns false for anything else: text after the path, blanks or control characters,
// brackets that do not pair, an empty local part, a domain that is not a host name or an
// address literal. The null path "<>" is valid only when allowNull is set (MAIL FROM).
// "<postmaster>" (any case) is valid without a domain (RFC 5321 4.5.1).
// On success *mailbox holds the mailbox ("" for the null path).
bool ParsePath(std::string_view text, bool allowNull, std::string* mailbox);

// Whether address is a mailbox that can go into an SMTP command as it is: a local part (dot
// string or quoted string) "@" a domain or address literal, with nothing before or after.
bool IsMailbox(std::string_view address);

}  // namespace merrowtide::mail
