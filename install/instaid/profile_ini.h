// Private-profile INI files, as the uninstall record uses them: "[section]" lines and
// "key=value" lines, every value text.
//
// Section and key names match ignoring ASCII case; sections and keys keep the order of the file,
// and new ones go at the end. Blanks around names and values are not part of them; a line that is
// neither a section nor holds "=" (a comment, a blank line) is kept as it is. Keys before the
// first section belong to no section and are never found.
//
// A change rewrites the whole file through the atomic file (temporary file in the same folder,
// fsync, rename), keeping the mode of an existing file; a new file is created 0600. Reads and
// writes are one at a time (the installer and the uninstaller are single-threaded).
//
// Failures: Load and Save return false with the reason in *error; nothing is logged here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merrowtide::install {

class ProfileIni {
 public:
  // Reads path; a missing file is an empty profile (true), an unreadable one is false.
  [[nodiscard]] bool Load(const std::string& path, std::string* error);
  // Reads the open file fd from its current offset to its end (fd stays open).
  [[nodiscard]] bool LoadFd(int fd, std::string* error);
  // Parses text (what Load does with the file's contents).
  void Parse(const std::string& text);
  // Writes the profile to path, replacing the file whole.
  [[nodiscard]] bool Save(const std::string& path, std::string* error) const;
  std::string Text() const;

  // The value, or fallback when the section or key is absent.
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& fallback) const;
  bool Has(const std::string& section, const std::string& key) const;
  // Adds the section and the key when they are absent; replaces the value otherwise.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // Removes the key; false when it was absent.
  bool Remove(const std::string& section, const std::string& key);
  // Key names of the section in file order (none when the section is absent).
  std::vector<std::string> Keys(const std::string& section) const;

 private:
  struct Line {
    std::string raw;      // kept as written for lines that are not entries
    std::string section;  // for a section header
    std::string key;      // for an entry
    std::string value;
    enum class Kind { Other, Section, Entry } kind = Kind::Other;
  };
  // Index of the header of section, or -1.
  long FindSection(const std::string& section) const;
  // Index of the entry key within the section that starts at header, or -1.
  long FindKey(long header, const std::string& key) const;
  // One past the last line of the section that starts at header.
  size_t SectionEnd(long header) const;

  std::vector<Line> lines_;
};

// A C0 control character or DEL: text holding one cannot stay on one line of a file.
bool HasControlChars(std::string_view text);

// What WriteProfileString accepts: names and value on one line each, a section name without "]",
// a key without "=", neither empty.
bool IsStorableEntry(const std::string& section, const std::string& key, const std::string& value);

// The Windows calls on a file, read afresh and written back at each call.
// ReadProfileString: fallback when the file, section or key is absent or the file is unreadable.
std::string ReadProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& fallback);
[[nodiscard]] bool WriteProfileString(const std::string& file, const std::string& section,
                                      const std::string& key, const std::string& value);
std::vector<std::string> ReadProfileKeys(const std::string& file, const std::string& section);

}  // namespace merrowtide::install
