// The text side of CMessageRecord: the record's fields and body, read and written by the mail
// format library; the body lines the programs add.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "mailformat/address.h"
#include "mailformat/date.h"
#include "mailformat/header.h"
#include "mailformat/lines.h"
#include "datastore/message.h"

namespace mail = merrowtide::mail;

namespace {

// Formats longer than this are appended unformatted.
constexpr size_t kMaxFormat = 1024;

// The stored form of a date cannot hold moments outside these years (UTC).
constexpr int kFirstStoredYear = 1970;
constexpr int kLastStoredYear = 2037;

// One loader serves every record in the process. It stays null until SetStringLoader is called,
// and no lock guards it, so set it before other threads add lines by string id.
CMessageRecord::StringLoader g_stringLoader = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing and fields

void CMessageRecord::ParseData(const char* data) {
  if (data == nullptr) {
    Empty();
    return;
  }
  ParseData(std::string_view(data));
}

// The view may point into this record's own m_Data, as it does when GetByPrimaryKey calls here.
// Empty must therefore leave m_Data alone, or the text would be gone before it is parsed.
void CMessageRecord::ParseData(std::string_view data) {
  Empty();
  m_Message = mail::ParseMessage(data);
}

std::string CMessageRecord::GetField(const char* name) const {
  if (name == nullptr) return std::string();
  return m_Message.Field(name);
}

void CMessageRecord::SetField(const char* name, const char* value) {
  // A null name or value becomes an empty text, because a string_view must not be built from a
  // null pointer.
  SetField(std::string_view(name != nullptr ? name : ""), std::string_view(value != nullptr ? value : ""));
}

void CMessageRecord::SetField(std::string_view name, std::string_view value) {
  m_Message.AddField(name, value);
}

bool CMessageRecord::DeleteField(const char* name) {
  if (name == nullptr) return false;
  return m_Message.DeleteField(name) > 0;
}

// Resets only the parsed fields and body; the ids, m_Data, the derived columns and m_Time keep
// their values.
void CMessageRecord::Empty() {
  m_Message = mail::MailMessage();
}

int CMessageRecord::TotalLines() const { return mail::CountLines(m_Message.body); }

std::string CMessageRecord::GetLine(int n) const { return mail::LineAt(m_Message.body, n); }

// ---------------------------------------------------------------------------------------------
// Body lines added by the programs

void CMessageRecord::AppendLine(const char* text) {
  m_Message.AddLine(text != nullptr ? text : "");
}

void CMessageRecord::AddFormattedLine(const char* format, ...) {
  // The null test has to come first, since strlen cannot take null; AppendLine turns a null into
  // an empty line.
  if (format == nullptr || strlen(format) > kMaxFormat) {
    AppendLine(format);
    return;
  }
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real write.
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (needed > 0) {
    // vsnprintf also writes a closing NUL: "%d lines" with 12 needs 8 characters, so the buffer
    // gets 9 and is cut back to 8. When needed is zero or negative, line stays empty and an empty
    // line is added.
    line.assign(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  m_Message.AddLine(line);
}

void CMessageRecord::SetStringLoader(StringLoader loader) { g_stringLoader = loader; }

std::string CMessageRecord::LoadProgramString(unsigned stringId) {
  return g_stringLoader != nullptr ? g_stringLoader(stringId) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string CMessageRecord::GetHeader() const { return m_Message.Header(); }

std::string CMessageRecord::GetMessage() const { return m_Message.Text(); }

// ---------------------------------------------------------------------------------------------
// Dates

CTime CMessageRecord::GetDate() const {
  const CTime now = CTime::GetCurrentTime();
  std::optional<int64_t> moment = mail::ParseDate(GetField("Date"));
  if (!moment) return now;
  CTime result(*moment);
  // The year is tested in UTC, not in the sender's zone: 00:30 on 1 January 1970 at +0100 is still
  // 1969 in UTC, so the current time is returned.
  int utcYear = result.GetGmtTm().tm_year + 1900;
  if (utcYear < kFirstStoredYear || utcYear > kLastStoredYear) return now;
  return result;
}

std::string GetCurrentDateString() { return mail::FormatDate(CTime::GetCurrentTime().GetTime()); }

// ---------------------------------------------------------------------------------------------
// Addresses and line ends

std::string ExtractEmailAddress(const char* text) {
  if (text == nullptr) return std::string();
  return mail::ExtractAddress(text);
}

void NormalizeLineEnds(std::string& text) { mail::NormalizeLineEnds(&text); }
