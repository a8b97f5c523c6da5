#include "platform/service/unit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/ascii.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/registry/reg_key.h"

namespace merrowtide::service {

namespace {

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One word in double quotes, as systemd reads it back.
std::string QuoteWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string Join(const std::vector<std::string>& words, bool quote) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += quote ? QuoteWord(w) : w;
  }
  return out;
}

// Blanks around a unit file's lines and values; a line's end is CR at most.
constexpr std::string_view kUnitBlanks = " \t\r";

}  // namespace

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 247 || name[0] == '.' || name[0] == '-') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string DependencyUnitName(const std::string& name) {
  static const char* const kTypes[] = {".service", ".socket", ".target",    ".mount",
                                       ".path",    ".timer",  ".device",    ".swap",
                                       ".slice",   ".scope",  ".automount"};
  for (const char* type : kTypes) {
    std::string t = type;
    if (name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0)
      return name;
  }
  return name + ".service";
}

bool ValidateUnit(const UnitConfig& config, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!IsValidServiceName(config.name)) return fail("invalid service name \"" + config.name + "\"");
  if (HasControl(config.displayName)) return fail("control character in the display name");
  if (config.program.empty() || config.program[0] != '/')
    return fail("the program path must be absolute");
  if (HasControl(config.program)) return fail("control character in the program path");
  for (const std::string& a : config.arguments) {
    if (HasControl(a)) return fail("control character in an argument");
  }
  for (const std::string& d : config.dependencies) {
    if (!IsValidServiceName(d) || DependencyUnitName(d).size() > 255)
      return fail("invalid dependency name \"" + d + "\"");
  }
  for (const auto& [key, value] : config.environment) {
    if (key.empty() || key.find('=') != std::string::npos || HasControl(key) || HasControl(value))
      return fail("invalid environment entry \"" + key + "\"");
  }
  return true;
}

std::string FormatUnit(const UnitConfig& config) {
  std::string unit = "[Unit]\n";
  std::string description;
  for (char c : config.displayName) description += c == '%' ? std::string("%%") : std::string(1, c);
  unit += "Description=" + description + "\n";
  if (!config.dependencies.empty()) {
    std::vector<std::string> units;
    for (const std::string& d : config.dependencies) units.push_back(DependencyUnitName(d));
    unit += "Requires=" + Join(units, false) + "\n";
    unit += "After=" + Join(units, false) + "\n";
  }
  unit += "\n[Service]\n";
  // The program reports READY=1 when its main loop starts and STOPPING=1 on a stop request.
  unit += "Type=notify\n";
  std::vector<std::string> command{config.program};
  command.insert(command.end(), config.arguments.begin(), config.arguments.end());
  unit += "ExecStart=" + Join(command, true) + "\n";
  for (const auto& [key, value] : config.environment)
    unit += "Environment=" + QuoteWord(key + "=" + value) + "\n";
  if (config.autoStart) unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

bool SplitUnitWords(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quotedWord = false;
    while (i < n && line[i] != ' ' && line[i] != '\t') {
      char c = line[i];
      if (c == '"' || c == '\'') {
        char quote = c;
        quotedWord = true;
        ++i;
        bool closed = false;
        while (i < n) {
          char q = line[i++];
          if (q == quote) {
            closed = true;
            break;
          }
          if (q == '\\' && i < n) {
            char e = line[i++];
            switch (e) {
              case 'n': word += '\n'; break;
              case 't': word += '\t'; break;
              default: word += e;
            }
            continue;
          }
          word += q;
        }
        if (!closed) return false;
        continue;
      }
      if (c == '\\' && i + 1 < n) {
        word += line[i + 1];
        i += 2;
        continue;
      }
      word += c;
      ++i;
    }
    // Specifiers and variables are not used by our units; only their escapes are undone.
    std::string plain;
    for (size_t k = 0; k < word.size(); ++k) {
      if ((word[k] == '%' || word[k] == '$') && k + 1 < word.size() && word[k + 1] == word[k]) ++k;
      plain += word[k];
    }
    if (!plain.empty() || quotedWord) words->push_back(plain);
  }
  return true;
}

bool ParseUnit(const std::string& text, UnitConfig* out, std::string* error) {
  UnitConfig config;
  config.name = out->name;
  bool haveExec = false;
  std::string section;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = base::TrimBlanks(text.substr(start, end - start), kUnitBlanks);
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::TrimBlanks(line.substr(0, eq), kUnitBlanks);
    std::string value = base::TrimBlanks(line.substr(eq + 1), kUnitBlanks);
    std::vector<std::string> words;
    if (section == "Unit" && key == "Description") {
      for (size_t k = 0; k < value.size(); ++k) {
        if (value[k] == '%' && k + 1 < value.size() && value[k + 1] == '%') ++k;
        config.displayName += value[k];
      }
    } else if (section == "Unit" && key == "Requires") {
      if (!SplitUnitWords(value, &words)) continue;
      config.dependencies.insert(config.dependencies.end(), words.begin(), words.end());
    } else if (section == "Install" && key == "WantedBy") {
      config.autoStart = true;
    } else if (section == "Service" && key == "ExecStart") {
      if (!SplitUnitWords(value, &words) || words.empty()) {
        if (error) *error = "cannot read ExecStart=" + value;
        return false;
      }
      config.program = words[0];
      config.arguments.assign(words.begin() + 1, words.end());
      haveExec = true;
    } else if (section == "Service" && key == "Environment") {
      if (!SplitUnitWords(value, &words)) continue;
      for (const std::string& w : words) {
        size_t e = w.find('=');
        if (e != std::string::npos && e > 0) config.environment.emplace_back(w.substr(0, e), w.substr(e + 1));
      }
    }
  }
  if (!haveExec) {
    if (error) *error = "the unit has no ExecStart=";
    return false;
  }
  *out = std::move(config);
  return true;
}

bool ReadUnit(const std::string& dir, const std::string& name, UnitConfig* out,
              std::string* error) {
  if (!IsValidServiceName(name)) {
    if (error) *error = "invalid service name \"" + name + "\"";
    return false;
  }
  std::string path = UnitPath(dir, name);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (error) *error = "service " + name + " is not installed (" + path + ")";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A unit read in part could start the program with arguments missing.
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  out->name = name;
  return ParseUnit(text, out, error);
}

std::string UnitDirectory() {
  std::string value;
  // A missing, empty or non-string setting means the default.
  if (registry::ReadString(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Merrowtide", "UnitDirectory",
                           &value) == ERROR_SUCCESS &&
      !value.empty())
    return value;
  return RootedPath("/etc/systemd/system");
}

std::string UnitPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / (name + ".service")).string();
}

}  // namespace merrowtide::service
