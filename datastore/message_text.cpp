// The text side of CMessageRecord: parsing, field access, folding, dates and addresses.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "datastore/message.h"

namespace {

// Long fields are folded at a blank once a line holds more than this many characters.
constexpr size_t kFoldColumn = 65;
// A Date value is read up to this many characters.
constexpr size_t kDateChars = 79;
// A header value this long or longer yields no address.
constexpr size_t kMaxAddressText = 260;
// Formats longer than this are appended unformatted.
constexpr size_t kMaxFormat = 1024;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string TrimRight(std::string s) {
  while (!s.empty() && IsTrimmed(s.back())) s.pop_back();
  return s;
}

std::string TrimLeft(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsTrimmed(s[i])) ++i;
  return s.substr(i);
}

// The name of a field: the text before its first colon (npos when it has none).
size_t ColonOf(const std::string& field) { return field.find(':'); }

bool NameIs(const std::string& field, const char* name) {
  size_t colon = ColonOf(field);
  if (colon == std::string::npos) return false;
  return colon == strlen(name) && strncasecmp(field.c_str(), name, colon) == 0;
}

CMessageRecord::StringLoader g_stringLoader = nullptr;

// strtok-like reader over the Date value: skips leading delimiters, returns the text up to the
// next delimiter ("" when nothing is left).
class Tokens {
 public:
  explicit Tokens(std::string text) : m_text(std::move(text)) {}
  std::string Next(const char* delimiters) {
    while (m_pos < m_text.size() && strchr(delimiters, m_text[m_pos]) != nullptr) ++m_pos;
    size_t start = m_pos;
    while (m_pos < m_text.size() && strchr(delimiters, m_text[m_pos]) == nullptr) ++m_pos;
    std::string token = m_text.substr(start, m_pos - start);
    if (m_pos < m_text.size()) ++m_pos;  // the delimiter that ended the token
    return token;
  }

 private:
  std::string m_text;
  size_t m_pos = 0;
};

// A token as a number: optional blanks, optional sign, at least one digit.
bool Number(const std::string& token, long* value) {
  size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || token[i] == '\t')) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i >= token.size() || !isdigit(static_cast<unsigned char>(token[i]))) return false;
  long v = 0;
  while (i < token.size() && isdigit(static_cast<unsigned char>(token[i])) && v < 100000000)
    v = v * 10 + (token[i++] - '0');
  *value = negative ? -v : v;
  return true;
}

// Minutes east of UTC of a zone token (RFC 822 names and military letters, or +hhmm).
long ZoneMinutes(const std::string& zone) {
  if (zone.empty()) return 0;
  struct Named {
    const char* name;
    long minutes;
  };
  // UTC is named here so that it is not read as the military letter U.
  static const Named named[] = {{"GMT", 0},    {"UT", 0},     {"UTC", 0},    {"EDT", -240},
                                {"EST", -300}, {"CDT", -300}, {"CST", -360}, {"MDT", -360},
                                {"MST", -420}, {"PDT", -420}, {"PST", -480}};
  for (const Named& n : named)
    if (strcasecmp(zone.c_str(), n.name) == 0) return n.minutes;
  char first = zone[0];
  if (first >= 'A' && first <= 'I') return -60 * (first - 'A' + 1);
  if (first >= 'K' && first <= 'M') return -60 * (first - 'K' + 10);
  if (first >= 'N' && first <= 'Y') return 60 * (first - 'N' + 1);
  long value = 0;
  if (!Number(zone, &value)) return 0;
  long sign = value < 0 ? -1 : 1;
  long magnitude = value < 0 ? -value : value;
  return sign * ((magnitude / 100) * 60 + magnitude % 100);
}

bool IsLeap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing

void CMessageRecord::ParseData(const char* data) {
  Empty();
  if (data == nullptr) return;
  const std::string text(data);

  // Phase 1: where the body begins.
  size_t bodyStart = text.size();
  size_t headerEnd = text.size();
  for (size_t lineStart = 0; lineStart < text.size();) {
    size_t lf = text.find('\n', lineStart);
    size_t next = lf == std::string::npos ? text.size() : lf + 1;
    std::string line = TrimRight(text.substr(lineStart, next - lineStart));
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
  m_Body = text.substr(bodyStart);

  // Phase 3: fields, from the last header line up, joining continuation lines. Collected in
  // reverse and turned round once, so a header of many lines costs linear time.
  std::vector<std::string> lines;
  for (size_t start = 0; start < headerEnd;) {
    size_t lf = text.find('\n', start);
    size_t next = (lf == std::string::npos || lf >= headerEnd) ? headerEnd : lf + 1;
    lines.push_back(TrimRight(text.substr(start, next - start)));
    start = next;
  }
  std::vector<std::string> reversed;
  std::vector<std::string> pending;  // continuation texts, bottom line first
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->empty()) continue;
    unsigned char first = static_cast<unsigned char>((*line)[0]);
    if (first < 0x21 || first >= 0x80 || first == 0x7F) {
      pending.push_back(TrimLeft(*line));
      continue;
    }
    std::string field = *line;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      field += ' ';
      field += *it;
    }
    pending.clear();
    reversed.push_back(TrimRight(field));
  }
  // Continuation lines above the first field belong to no field and are dropped.
  m_Fields.assign(reversed.rbegin(), reversed.rend());
}

std::string CMessageRecord::GetField(const char* name) const {
  if (name == nullptr) return std::string();
  for (auto it = m_Fields.rbegin(); it != m_Fields.rend(); ++it) {
    size_t colon = ColonOf(*it);
    if (colon == std::string::npos) return std::string();
    if (NameIs(*it, name)) {
      // The value starts after the colon and its blanks ("To:<a@b>" keeps its first character).
      size_t v = colon + 1;
      while (v < it->size() && ((*it)[v] == ' ' || (*it)[v] == '\t')) ++v;
      return it->substr(v);
    }
  }
  return std::string();
}

void CMessageRecord::SetField(const char* name, const char* value) {
  std::string field = std::string(name != nullptr ? name : "") + ": " + (value != nullptr ? value : "");
  // A field is one line: a line end inside a value would start a new field or end the header.
  for (char& c : field)
    if (c == '\r' || c == '\n') c = ' ';
  m_Fields.push_back(field);
}

bool CMessageRecord::DeleteField(const char* name) {
  if (name == nullptr) return false;
  size_t before = m_Fields.size();
  m_Fields.erase(std::remove_if(m_Fields.begin(), m_Fields.end(),
                                [name](const std::string& f) { return NameIs(f, name); }),
                 m_Fields.end());
  return m_Fields.size() != before;
}

void CMessageRecord::Empty() {
  m_Fields.clear();
  m_Body.clear();
}

int CMessageRecord::TotalLines() const {
  return static_cast<int>(std::count(m_Body.begin(), m_Body.end(), '\n'));
}

std::string CMessageRecord::GetLine(int n) const {
  if (n < 1) return std::string();
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t lf = m_Body.find('\n', start);
    if (lf == std::string::npos) return std::string();
    start = lf + 1;
  }
  if (start >= m_Body.size()) return std::string();
  size_t lf = m_Body.find('\n', start);
  return m_Body.substr(start, lf == std::string::npos ? std::string::npos : lf - start + 1);
}

void CMessageRecord::AppendLine(const char* text) {
  if (text != nullptr) m_Body += text;
  m_Body += '\n';
}

void CMessageRecord::AddFormattedLine(const char* format, ...) {
  if (format == nullptr) {
    m_Body += '\n';
    return;
  }
  if (strlen(format) > kMaxFormat) {
    AppendLine(format);
    return;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed > 0) {
    std::string line(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(needed));
    m_Body += line;
  }
  va_end(args);
  m_Body += '\n';
}

void CMessageRecord::SetStringLoader(StringLoader loader) { g_stringLoader = loader; }

std::string CMessageRecord::LoadProgramString(unsigned stringId) {
  return g_stringLoader != nullptr ? g_stringLoader(stringId) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string CMessageRecord::FormatLine(const std::string& field) {
  if (field.size() <= kFoldColumn) return field + "\n";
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
      out += TrimLeft(field.substr(s, i - s));
      out += "\n\t";
      s = i;
    }
  }
  if (s != field.size() - 1) out += TrimLeft(field.substr(s));
  return TrimRight(out) + "\n";
}

void CMessageRecord::GetAllField(std::vector<bool>& used, const char* name, std::string& out) const {
  for (size_t i = 0; i < m_Fields.size(); ++i) {
    if (used[i] || !NameIs(m_Fields[i], name)) continue;
    out += FormatLine(m_Fields[i]);
    used[i] = true;
  }
}

std::string CMessageRecord::GetHeader() const {
  static const char* const kOrder[] = {"return-path", "received", "date", "from",
                                       "subject",     "sender",   "to",   "cc"};
  std::vector<bool> used(m_Fields.size(), false);
  std::string out;
  for (const char* name : kOrder) GetAllField(used, name, out);
  for (size_t i = 0; i < m_Fields.size(); ++i)
    if (!used[i]) out += FormatLine(m_Fields[i]);
  return out;
}

std::string CMessageRecord::GetMessage() const { return GetHeader() + "\n" + m_Body; }

// ---------------------------------------------------------------------------------------------
// Dates

CTime CMessageRecord::GetDate() const {
  const CTime now = CTime::GetCurrentTime();
  std::string value = GetField("Date");
  if (value.size() > kDateChars) value.resize(kDateChars);
  Tokens tokens(value);

  std::string token = tokens.Next(" ,");
  if (token.empty()) return now;
  if (!isdigit(static_cast<unsigned char>(token[0]))) token = tokens.Next(" ");  // a weekday
  long day = 0;
  if (!Number(token, &day) || day < 1 || day > 31) return now;

  std::string monthToken = tokens.Next(" ");
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (strcasecmp(monthToken.c_str(), kMonths[m]) == 0) month = m + 1;
  if (month == 0) return now;

  long year = 0;
  if (!Number(tokens.Next(" "), &year) || year <= 0) return now;
  if (year < 50)
    year += 2000;
  else if (year < 100)
    year += 1900;

  long hour = 0, minute = 0, second = 0;
  std::string h = tokens.Next(":"), m = tokens.Next(":"), s = tokens.Next(" \n");
  if (!Number(h, &hour) || !Number(m, &minute) || !Number(s, &second)) return now;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return now;

  long zone = ZoneMinutes(tokens.Next(" \n"));

  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDaysIn[month - 1] + ((month == 2 && IsLeap(year)) ? 1 : 0);
  if (day > last || year > 9999) return now;

  struct tm t = {};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = month - 1;
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second);
  int64_t utc = static_cast<int64_t>(timegm(&t)) - zone * 60;
  CTime result(utc);
  // The stored form of a date could not hold moments outside these years.
  int utcYear = result.GetGmtTm().tm_year + 1900;
  if (utcYear < 1970 || utcYear > 2037) return now;
  return result;
}

std::string GetCurrentDateString() {
  struct tm t = CTime::GetCurrentTime().GetGmtTm();
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Addresses and line ends

std::string ExtractEmailAddress(const char* text) {
  if (text == nullptr || strlen(text) >= kMaxAddressText) return std::string();
  const std::string whole(text);
  std::string s = whole;

  size_t q1 = s.find('"');
  if (q1 != std::string::npos) {
    size_t q2 = s.find('"', q1 + 1);
    if (q2 != std::string::npos) {
      s.erase(q1, q2 - q1 + 1);
      if (s.empty()) s = whole;
    }
  }
  size_t lt = s.find('<');
  size_t gt = s.find('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
    s = s.substr(lt + 1, gt - lt - 1);
    if (s.empty()) s = whole;
  }
  size_t p1 = s.find('(');
  if (p1 != std::string::npos) {
    size_t p2 = s.find(')', p1 + 1);
    if (p2 != std::string::npos) {
      s.erase(p1, p2 - p1 + 1);
      if (s.empty()) s = whole;
    }
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

void NormalizeLineEnds(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 < text.size()) {
      out += '\n';
      if (text[i + 1] == '\n') ++i;
    }
    // a CR at the very end is dropped
  }
  text.swap(out);
}
