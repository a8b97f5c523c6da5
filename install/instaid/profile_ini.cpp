/*
 * Holds an INI file as a list of lines, each a section header, an entry or other text kept raw,
 * and edits that list in place. Parse builds the list for both loaders, Text turns it back into
 * bytes and Save writes them out. Lookups take two steps: FindSection gives a header index, and
 * FindKey searches from there up to SectionEnd. Such an index holds only until lines_ next
 * changes. The free functions at the end load a fresh profile at each call, so they share no
 * state.
 */
#include "install/instaid/profile_ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::install {

using base::EqualsNoCase;
using base::TrimBlanks;

bool ProfileIni::Load(const std::string& path, std::string* error) {
  lines_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Treating a missing file as empty lets WriteProfileString create it on the first write.
    if (errno == ENOENT) return true;
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  Parse(text.str());
  return true;
}

bool ProfileIni::LoadFd(int fd, std::string* error) {
  lines_.clear();
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any byte was read, so the same read is tried again.
      if (errno == EINTR) continue;
      if (error) *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  Parse(text);
  return true;
}

void ProfileIni::Parse(const std::string& text) {
  lines_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string raw = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Text after the last line feed still counts as a line, while a final line feed adds no empty
    // one: "a=1\n" gives one line.
    start = end == std::string::npos ? text.size() : end + 1;
    // Text ends each line with CR LF, so a CR kept here would be doubled in lines written back
    // raw.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line;
    line.raw = raw;
    std::string trimmed = TrimBlanks(raw);
    // Tested before the "=" case, so "[a=b]" is a section named "a=b".
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      line.kind = Line::Kind::Section;
      line.section = TrimBlanks(trimmed.substr(1, trimmed.size() - 2));
    } else if (size_t eq = trimmed.find('='); eq != std::string::npos && trimmed[0] != ';') {
      line.kind = Line::Kind::Entry;
      // The first "=" splits the line, so a value may hold more of them: "cmd = a=b" gives key
      // "cmd" and value "a=b".
      line.key = TrimBlanks(trimmed.substr(0, eq));
      line.value = TrimBlanks(trimmed.substr(eq + 1));
    }
    lines_.push_back(std::move(line));
  }
}

// Headers and entries are rebuilt from their trimmed parts, so "a = 1\n" comes back as "a=1\r\n";
// only Other lines keep their own spacing.
std::string ProfileIni::Text() const {
  std::string out;
  for (const Line& line : lines_) {
    switch (line.kind) {
      case Line::Kind::Section: out += "[" + line.section + "]"; break;
      case Line::Kind::Entry: out += line.key + "=" + line.value; break;
      case Line::Kind::Other: out += line.raw; break;
    }
    out += "\r\n";
  }
  return out;
}

bool ProfileIni::Save(const std::string& path, std::string* error) const {
  mode_t mode = 0600;
  struct stat st;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomically(path, Text(), mode, error);
}

// The first match wins, so entries under a later header of the same name are not found.
long ProfileIni::FindSection(const std::string& section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Line::Kind::Section && EqualsNoCase(lines_[i].section, section))
      return static_cast<long>(i);
  return -1;
}

// Callers rule out -1 first: it would wrap to index 0 and make the lines before the first header
// look like a section.
size_t ProfileIni::SectionEnd(long header) const {
  size_t i = static_cast<size_t>(header) + 1;
  while (i < lines_.size() && lines_[i].kind != Line::Kind::Section) ++i;
  return i;
}

long ProfileIni::FindKey(long header, const std::string& key) const {
  size_t end = SectionEnd(header);
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (lines_[i].kind == Line::Kind::Entry && EqualsNoCase(lines_[i].key, key))
      return static_cast<long>(i);
  return -1;
}

std::string ProfileIni::Get(const std::string& section, const std::string& key,
                            const std::string& fallback) const {
  long header = FindSection(section);
  if (header < 0) return fallback;
  long at = FindKey(header, key);
  return at < 0 ? fallback : lines_[at].value;
}

bool ProfileIni::Has(const std::string& section, const std::string& key) const {
  long header = FindSection(section);
  return header >= 0 && FindKey(header, key) >= 0;
}

void ProfileIni::Set(const std::string& section, const std::string& key, const std::string& value) {
  long header = FindSection(section);
  if (header < 0) {
    Line head;
    head.kind = Line::Kind::Section;
    head.section = section;
    // Appending at the end moves no existing line, and the new section then runs to the end of the
    // list.
    lines_.push_back(head);
    header = static_cast<long>(lines_.size()) - 1;
  }
  long at = FindKey(header, key);
  if (at >= 0) {
    // Only the value changes; the key keeps its place and the spelling it has in the file.
    lines_[at].value = value;
    return;
  }
  // After the section's last entry, so blank lines between sections stay where they are.
  size_t end = SectionEnd(header);
  // With the header at 0, an entry at 1, a blank line at 2 and the next header at 3, insert goes
  // from 3 back to 2. The lower bound keeps it behind the header when the section holds only blank
  // lines.
  size_t insert = end;
  while (insert > static_cast<size_t>(header) + 1 && lines_[insert - 1].kind == Line::Kind::Other &&
         TrimBlanks(lines_[insert - 1].raw).empty())
    --insert;
  Line entry;
  entry.kind = Line::Kind::Entry;
  entry.key = key;
  entry.value = value;
  lines_.insert(lines_.begin() + static_cast<long>(insert), entry);
}

// Erases the first matching entry only; the header stays even when its section becomes empty.
bool ProfileIni::Remove(const std::string& section, const std::string& key) {
  long header = FindSection(section);
  if (header < 0) return false;
  long at = FindKey(header, key);
  if (at < 0) return false;
  lines_.erase(lines_.begin() + at);
  return true;
}

std::vector<std::string> ProfileIni::Keys(const std::string& section) const {
  std::vector<std::string> keys;
  long header = FindSection(section);
  if (header < 0) return keys;
  size_t end = SectionEnd(header);
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (lines_[i].kind == Line::Kind::Entry) keys.push_back(lines_[i].key);
  return keys;
}

std::string ReadProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& fallback) {
  ProfileIni ini;
  if (!ini.Load(file, nullptr)) return fallback;
  return ini.Get(section, key, fallback);
}

bool HasControlChars(std::string_view text) {
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed char and pass for
  // control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool IsStorableEntry(const std::string& section, const std::string& key, const std::string& value) {
  // A line end would start a record of its own (the uninstaller runs recorded command lines), and
  // a "]" or "=" in a name would be read back as another section or key.
  return !HasControlChars(section) && !HasControlChars(key) && !HasControlChars(value) &&
         section.find(']') == std::string::npos && key.find('=') == std::string::npos && !key.empty() &&
         !section.empty();
}

bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value) {
  if (!IsStorableEntry(section, key, value)) return false;
  ProfileIni ini;
  // Stopping here keeps an unreadable file from being replaced by one that holds just the new
  // entry.
  if (!ini.Load(file, nullptr)) return false;
  ini.Set(section, key, value);
  return ini.Save(file, nullptr);
}

std::vector<std::string> ReadProfileKeys(const std::string& file, const std::string& section) {
  ProfileIni ini;
  if (!ini.Load(file, nullptr)) return {};
  return ini.Keys(section);
}

}  // namespace merrowtide::install
