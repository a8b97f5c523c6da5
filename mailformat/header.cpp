#include "mailformat/header.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace merrowtide::mail {

namespace {

// Long fields are folded at a blank once a line holds more than this many characters.
constexpr size_t kFoldColumn = 65;

// Every white space character of C: vertical tab and form feed too.
constexpr std::string_view kTrimmed = " \t\r\n\v\f";

}  // namespace

MailMessage ParseMessage(std::string_view text) {
  MailMessage out;

  // Where the body begins.
  size_t bodyStart = text.size();
  size_t headerEnd = text.size();
  for (size_t lineStart = 0; lineStart < text.size();) {
    size_t lf = text.find('\n', lineStart);
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string line = base::TrimTrailingBlanks(text.substr(lineStart, next - lineStart), kTrimmed);
    if (line.empty()) {
      headerEnd = lineStart;
      bodyStart = next;
      break;
    }
    if (line[0] != ' ' && line[0] != '\t' && line.find(':') == std::string::npos) {
      headerEnd = lineStart;
      bodyStart = lineStart;
      break;
    }
    lineStart = next;
  }
  out.body = std::string(text.substr(bodyStart));

  // Fields, from the last header line up, joining continuation lines. Collected in reverse and
  // turned round once, so a header of many lines costs linear time.
  std::vector<std::string> lines;
  for (size_t start = 0; start < headerEnd;) {
    size_t lf = text.find('\n', start);
    size_t next = (lf == std::string_view::npos || lf >= headerEnd) ? headerEnd : lf + 1;
    lines.push_back(base::TrimTrailingBlanks(text.substr(start, next - start), kTrimmed));
    start = next;
  }
  std::vector<std::string> reversed;
  std::vector<std::string> pending;  // continuation texts, bottom line first
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->empty()) continue;
    unsigned char first = static_cast<unsigned char>((*line)[0]);
    // A field name starts with a printable ASCII character; anything else continues a field.
    if (first < 0x21 || first >= 0x7F) {
      pending.push_back(base::TrimLeadingBlanks(*line, kTrimmed));
      continue;
    }
    std::string field = *line;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      field += ' ';
      field += *it;
    }
    pending.clear();
    reversed.push_back(base::TrimTrailingBlanks(field, kTrimmed));
  }
  // Continuation lines above the first field belong to no field and are dropped.
  out.fields.assign(reversed.rbegin(), reversed.rend());
  return out;
}

bool FieldNameIs(std::string_view field, std::string_view name) {
  size_t colon = field.find(':');
  return colon != std::string_view::npos && base::EqualsNoCase(field.substr(0, colon), name);
}

std::string FieldValue(const std::vector<std::string>& fields, std::string_view name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    size_t colon = it->find(':');
    if (colon == std::string::npos) return std::string();
    if (base::EqualsNoCase(std::string_view(*it).substr(0, colon), name)) {
      // The value starts after the colon and its blanks ("To:<a@b>" keeps its first character).
      size_t v = colon + 1;
      while (v < it->size() && ((*it)[v] == ' ' || (*it)[v] == '\t')) ++v;
      return it->substr(v);
    }
  }
  return std::string();
}

std::string MakeField(std::string_view name, std::string_view value) {
  std::string field = std::string(name) + ": " + std::string(value);
  // A field is one line: a line end inside a value would start a new field or end the header.
  for (char& c : field)
    if (c == '\r' || c == '\n') c = ' ';
  return field;
}

size_t DeleteFields(std::vector<std::string>* fields, std::string_view name) {
  size_t before = fields->size();
  fields->erase(std::remove_if(fields->begin(), fields->end(),
                               [name](const std::string& f) { return FieldNameIs(f, name); }),
                fields->end());
  return before - fields->size();
}

std::string FoldField(std::string_view field) {
  if (field.size() <= kFoldColumn) return std::string(field) + "\n";
  std::string out;
  size_t s = 0;
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      if (c == '<' || c == '[' || c == '(') {
        ++depth;
      } else if ((c == '>' || c == ']' || c == ')') && depth > 0) {
        --depth;
      }
    }
    if (c == ' ' && i - s > kFoldColumn && !quoted && depth == 0) {
      out += base::TrimLeadingBlanks(field.substr(s, i - s), kTrimmed);
      out += "\n\t";
      s = i;
    }
  }
  if (s != field.size() - 1) out += base::TrimLeadingBlanks(field.substr(s), kTrimmed);
  return base::TrimTrailingBlanks(out, kTrimmed) + "\n";
}

std::string WriteHeader(const std::vector<std::string>& fields) {
  static const char* const kOrder[] = {"return-path", "received", "date", "from",
                                       "subject",     "sender",   "to",   "cc"};
  std::vector<bool> used(fields.size(), false);
  std::string out;
  for (const char* name : kOrder) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (used[i] || !FieldNameIs(fields[i], name)) continue;
      out += FoldField(fields[i]);
      used[i] = true;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!used[i]) out += FoldField(fields[i]);
  return out;
}

std::string MailMessage::Field(std::string_view name) const { return FieldValue(fields, name); }

void MailMessage::AddField(std::string_view name, std::string_view value) {
  fields.push_back(MakeField(name, value));
}

size_t MailMessage::DeleteField(std::string_view name) { return DeleteFields(&fields, name); }

void MailMessage::AddLine(std::string_view text) {
  body += text;
  body += '\n';
}

std::string MailMessage::Header() const { return WriteHeader(fields); }

std::string MailMessage::Text() const { return Header() + "\n" + body; }

}  // namespace merrowtide::mail
