#include "mailserver/spool_message.h"

#include <unistd.h>

#include <cerrno>

#include "mailformat/smtp_data.h"
#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

// Enough of a line to read a field name from.
constexpr size_t kLookahead = 1024;
constexpr size_t kMaxValue = 1024;

// The name of a field line ("name" [blanks] ":"), or false when the line is none.
bool FieldName(std::string_view line, std::string* name) {
  size_t i = 0;
  while (i < line.size() && line[i] >= 33 && line[i] <= 126 && line[i] != ':') ++i;
  if (i == 0) return false;
  size_t end = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != ':') return false;
  name->assign(line.substr(0, end));
  return true;
}


// The fields the router completes: 1 Date, 2 From, 3 Message-Id, 0 any other.
int CompletedField(std::string_view name) {
  if (base::EqualsNoCase(name, "Date")) return 1;
  if (base::EqualsNoCase(name, "From")) return 2;
  if (base::EqualsNoCase(name, "Message-Id")) return 3;
  return 0;
}

}  // namespace

bool FdSource::Read(uint64_t offset, size_t n, std::string* out) {
  out->clear();
  if (offset >= Size()) return true;
  if (n > Size() - offset) n = static_cast<size_t>(Size() - offset);
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out->data() + got, n - got, static_cast<off_t>(begin_ + offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = EIO;  // the file is shorter than it was a moment ago
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool TextSource::Read(uint64_t offset, size_t n, std::string* out) {
  out->clear();
  if (offset < text_.size()) out->assign(text_.substr(static_cast<size_t>(offset), n));
  return true;
}

bool MessageReader::Fill() {
  // At a line start: enough bytes to tell the line's kind, or the whole line, or all that is left.
  while (buffer_.size() - used_ < kLookahead &&
         std::string_view(buffer_).substr(used_).find('\n') == std::string_view::npos) {
    const uint64_t next = offset_ + buffer_.size();
    if (next >= source_.Size()) return true;
    buffer_.erase(0, used_);
    offset_ += used_;
    used_ = 0;
    std::string more;
    if (!source_.Read(next, kBlock, &more)) {
      failed_ = true;
      return false;
    }
    if (more.empty()) return true;
    buffer_ += more;
  }
  return true;
}

bool MessageReader::Next(Part* part, std::string_view* bytes) {
  if (ended_ || failed_) return false;
  if (used_ >= buffer_.size()) {
    const uint64_t next = offset_ + buffer_.size();
    offset_ = next;
    buffer_.clear();
    used_ = 0;
    if (next < source_.Size() && !source_.Read(next, kBlock, &buffer_)) {
      failed_ = true;
      return false;
    }
  }
  if (!inHeader_) {
    if (used_ >= buffer_.size()) {
      ended_ = true;
      return false;
    }
    *part = Part::Body;
    *bytes = std::string_view(buffer_).substr(used_);
    used_ = buffer_.size();
    return true;
  }
  if (lineStart_ && !Fill()) return false;
  std::string_view rest = std::string_view(buffer_).substr(used_);
  const size_t lf = rest.find('\n');
  std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
  if (rest.empty()) {
    // The message ends inside its header: no body.
    inHeader_ = false;
    blankLineMissing_ = false;
    *part = Part::BodyStart;
    *bytes = rest;
    return true;
  }
  if (lineStart_) {
    const bool empty = line == "\r\n" || line == "\n";
    const bool finalDot = (line == ".\r\n" || line == ".\n") && offset_ + used_ + line.size() == source_.Size();
    bool body = empty || finalDot;
    blankLineMissing_ = false;
    if (!body) {
      if (line[0] == ' ' || line[0] == '\t') {
        *part = Part::FieldMore;
        body = !inField_;
      } else if (FieldName(line, &name_)) {
        *part = Part::FieldStart;
        inField_ = true;
      } else {
        body = true;
      }
      blankLineMissing_ = body;
    }
    if (body) {
      inHeader_ = false;
      *part = Part::BodyStart;
      *bytes = rest;
      used_ = buffer_.size();
      return true;
    }
  } else {
    *part = Part::FieldMore;
  }
  *bytes = line;
  used_ += line.size();
  lineStart_ = lf != std::string_view::npos;
  return true;
}

void FieldValueCollector::Start(std::string_view firstPiece) {
  text_.clear();
  cut_ = false;
  size_t colon = firstPiece.find(':');
  More(colon == std::string_view::npos ? std::string_view() : firstPiece.substr(colon + 1));
}

void FieldValueCollector::More(std::string_view piece) {
  for (char c : piece) {
    if (c == '\r' || c == '\n') continue;
    if (text_.size() >= kMaxValue) {
      cut_ = true;
      return;
    }
    text_ += c;
  }
}

std::string FieldValueCollector::value() const { return base::TrimBlanks(text_); }

bool MessageCopy::Scan(ByteSource& message) {
  hasDate_ = hasFrom_ = hasId_ = false;
  keep_.clear();
  MessageReader reader(message);
  MessageReader::Part part;
  std::string_view bytes;
  int field = 0;  // the completed field being read, 0 for none
  FieldValueCollector value;
  auto close = [&] {
    if (field == 0) return;
    const bool has = value.cut() || !value.value().empty();
    keep_.push_back(has);
    if (has) (field == 1 ? hasDate_ : field == 2 ? hasFrom_ : hasId_) = true;
    field = 0;
  };
  while (reader.Next(&part, &bytes)) {
    if (part == MessageReader::Part::FieldStart) {
      close();
      field = CompletedField(reader.name());
      if (field != 0) value.Start(bytes);
    } else if (part == MessageReader::Part::FieldMore) {
      if (field != 0) value.More(bytes);
    } else {
      break;
    }
  }
  close();
  return !reader.failed();
}

namespace {

std::string DestinationFields(const std::vector<std::string>& destinations) {
  std::string out;
  for (const std::string& d : destinations) out += std::string(kDestinationField) + ": " + d + "\r\n";
  return out;
}

}  // namespace

bool MessageCopy::Write(ByteSource& message, const std::vector<std::string>& destinations,
                        const std::string& originator, const std::string& date, const std::string& messageId,
                        const std::function<bool(std::string_view)>& write) const {
  std::string out = DestinationFields(destinations) + kOriginatorField + ": " + originator + "\r\n";
  if (!hasDate_) out += "Date: " + date + "\r\n";
  if (!hasFrom_) out += "From: " + originator + "\r\n";
  if (!hasId_) out += "Message-Id: " + messageId + "\r\n";
  TransmissionWriter writer(TransmissionWriter::Input::Stuffed);
  MessageReader reader(message);
  MessageReader::Part part;
  std::string_view bytes;
  size_t completed = 0;
  bool drop = false;
  while (reader.Next(&part, &bytes)) {
    switch (part) {
      case MessageReader::Part::FieldStart:
        drop = IsPrivateField(reader.name());
        if (!drop && CompletedField(reader.name()) != 0) {
          drop = completed < keep_.size() && !keep_[completed];
          ++completed;
        }
        [[fallthrough]];
      case MessageReader::Part::FieldMore:
        if (drop)
          writer.Skip(bytes);
        else
          writer.Append(bytes, &out);
        break;
      case MessageReader::Part::BodyStart:
        if (reader.blankLineMissing()) out += "\r\n";
        writer.Append(bytes, &out);
        break;
      case MessageReader::Part::Body:
        writer.Append(bytes, &out);
        break;
    }
    if (out.size() >= MessageReader::kBlock) {
      if (!write(out)) return false;
      out.clear();
    }
  }
  if (reader.failed()) return false;
  writer.Finish(&out);
  return write(out);
}

bool CopySource(ByteSource& source, const std::function<bool(std::string_view)>& write) {
  std::string block;
  for (uint64_t offset = 0; offset < source.Size(); offset += block.size()) {
    if (!source.Read(offset, MessageReader::kBlock, &block)) return false;
    if (block.empty()) {
      errno = EIO;
      return false;
    }
    if (!write(block)) return false;
  }
  return true;
}

bool IsPrivateField(std::string_view name) {
  return base::EqualsNoCase(name, kDestinationField) || base::EqualsNoCase(name, kOriginatorField) ||
         base::EqualsNoCase(name, kServedField);
}

bool WithoutPrivateFields(ByteSource& file, const std::function<bool(std::string_view)>& write) {
  MessageReader reader(file);
  MessageReader::Part part;
  std::string_view bytes;
  bool drop = false;
  while (reader.Next(&part, &bytes)) {
    if (part == MessageReader::Part::FieldStart)
      drop = IsPrivateField(reader.name());
    else if (part != MessageReader::Part::FieldMore)
      drop = false;
    if (!drop && !write(bytes)) return false;
  }
  return !reader.failed();
}

}  // namespace merrowtide::mail
