#include "mailserver/router.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "datastore/mailformat/date.h"
#include "datastore/message.h"
#include "foundation/log.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/mailbox.h"
#include "mailserver/user_resolution.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

constexpr std::string_view kTerminator("\r\n.\r\n", 5);
// A spool file whose processing has begun (see the header comment).
constexpr mode_t kSpoolMode = 0600;
constexpr mode_t kStartedMode = 0640;

// A copy waits for a busy mailbox: look again at the next tick rather than in 31 seconds.
std::atomic<bool> g_retrySoon{false};

std::mutex g_failureMutex;
std::function<void()> g_onFailure;

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Field values we write must stay on their line.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

std::string FieldName(std::string_view block) {
  size_t colon = block.find(':');
  return std::string(base::TrimBlanks(block.substr(0, colon == std::string_view::npos ? 0 : colon)));
}

std::string FieldValue(std::string_view block) {
  size_t colon = block.find(':');
  if (colon == std::string_view::npos) return "";
  std::string value;
  for (char c : block.substr(colon + 1))
    if (c != '\r' && c != '\n') value += c;
  return base::TrimBlanks(value);
}

// A name for a file made from spool file `spool` for its recipient `index`: the same on every run.
std::string DerivedName(const std::string& spool, size_t index) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : spool + "/" + std::to_string(index)) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "SMT%016llX.TMP", static_cast<unsigned long long>(h));
  return name;
}

void Fatal() {
  g_hStopEvent.Set();
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    handler = std::move(g_onFailure);
    g_onFailure = nullptr;
  }
  if (handler) handler();
}

enum class Outcome { Done, Left, Fatal };

bool MailboxHolds(Mailbox& box, const std::string& copy, bool* holds) {
  *holds = false;
  std::vector<MailboxEntry> table;
  if (!box.Load(&table)) return false;
  std::string bytes;
  for (const MailboxEntry& e : table) {
    if (e.size != copy.size()) continue;
    if (!ReadAt(box.MessageFd(), e.offset, static_cast<size_t>(e.size), &bytes)) return false;
    if (bytes == copy) {
      *holds = true;
      return true;
    }
  }
  return true;
}

bool WriteSpoolFile(const std::string& path, std::string_view text) {
  base::AtomicFile file(path, kSpoolMode);
  if (file.Open() && file.Write(text) && file.Commit()) return true;
  errno = file.errnum();
  return false;
}

// The settings a pass needs, read once per pass rather than for every file.
struct PassSettings {
  std::string localDomain;
  std::string usersDir;
};

class SpoolFileRun {
 public:
  SpoolFileRun(std::string dir, std::string name, const PassSettings& settings)
      : dir_(std::move(dir)), name_(std::move(name)), settings_(settings) {}
  Outcome Process();

 private:
  bool Parse(const std::string& content);
  Outcome Deliver(size_t index);
  Outcome Delay(size_t index, const std::string& address);

  std::string dir_, name_;
  const PassSettings& settings_;
  base::UniqueFd fd_;
  bool resumed_ = false;
  bool left_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  std::string message_;
  std::string date_, messageId_;
};

bool SpoolFileRun::Parse(const std::string& content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t next = nl == std::string::npos ? content.size() : nl + 1;
    std::string line = content.substr(pos, next - pos);
    pos = next;
    (void)StripLineEnd(line);  // the count is not needed
    if (base::StartsWithNoCase(line, "DATA:")) {
      message_ = content.substr(pos);
      return true;
    }
    if (base::StartsWithNoCase(line, "FROM:"))
      sender_ = line.size() > 6 ? line.substr(6) : "";
    else if (base::StartsWithNoCase(line, "TO:"))
      recipients_.push_back(line.size() > 4 ? line.substr(4) : "");
  }
  return false;
}

Outcome SpoolFileRun::Process() {
  const std::string path = dir_ + name_;
  bool busy = false;
  fd_ = OpenLocked(path, O_RDWR, 0, &busy);
  if (!fd_) return Outcome::Left;  // still being handed over, or gone
  struct stat st {};
  std::string content;
  if (::fstat(fd_.get(), &st) != 0 ||
      (st.st_size > 0 && !ReadAt(fd_.get(), 0, static_cast<size_t>(st.st_size), &content))) {
    Log("Received error %d on temporary incoming file %s in router.", errno, path.c_str());
    return Outcome::Fatal;
  }
  if (!Parse(content) || message_.empty() || recipients_.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log("Unable to remove %s in router.  Error %d", path.c_str(), errno);
      return Outcome::Fatal;
    }
    return Outcome::Done;
  }
  resumed_ = (st.st_mode & 0077) != 0;
  if (!resumed_ && (::fchmod(fd_.get(), kStartedMode) != 0 || ::fsync(fd_.get()) != 0)) {
    Log("Received error %d on temporary incoming file %s in router.", errno, path.c_str());
    return Outcome::Fatal;
  }
  // Taken from the spool file alone, so a second run completes the header the same way.
  date_ = FormatDate(static_cast<int64_t>(st.st_mtime));
  messageId_ = "<";
  messageId_ += std::to_string(static_cast<int32_t>(std::strtoull(name_.c_str() + 3, nullptr, 16) & 0x7FFFFFFF));
  messageId_ += "@";
  messageId_ += settings_.localDomain;
  messageId_ += ">";
  for (size_t i = recipients_.size(); i-- > 0;) {
    Outcome o = Deliver(i);
    if (o == Outcome::Fatal) return o;
  }
  if (left_) return Outcome::Left;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log("Unable to remove %s in router.  Error %d", path.c_str(), errno);
    return Outcome::Fatal;
  }
  return Outcome::Done;
}

Outcome SpoolFileRun::Delay(size_t index, const std::string& address) {
  g_retrySoon.store(true);
  if (recipients_.size() == 1) {
    left_ = true;
    return Outcome::Done;
  }
  std::string path = dir_ + DerivedName(name_, index);
  if (!WriteSpoolFile(path, "FROM: " + sender_ + "\r\nTO: " + address + "\r\nDATA:\r\n" + message_)) {
    Log("Unable to create temporary queue buffer file.  Error %d", errno);
    return Outcome::Fatal;
  }
  return Outcome::Done;
}

Outcome SpoolFileRun::Deliver(size_t index) {
  const std::string address =
      base::TrimBlanks(ExtractEmailAddress(recipients_[index].c_str()));
  const std::string domain = GetDomainPart(address);
  CUserRecord user(&g_DatabaseManager);
  bool systemUser = false;
  bool temporary = false;
  bool found = ResolveUser(user, address.c_str(), &systemUser, &temporary) &&
               !UserPassword(user).empty();
  if (temporary) return Delay(index, address);
  const std::string& localDomain = settings_.localDomain;
  std::string copy = PrepareCopy(message_, OneLine(address), OneLine(sender_), date_, messageId_);

  if (found) {
    std::string boxPath = GetMailboxPath(settings_.usersDir, user.m_EmailAddr);
    copy = NormalizeMessage(copy);
    Mailbox box;
    switch (box.Open(boxPath, true)) {
      case Mailbox::OpenResult::Busy: return Delay(index, address);
      case Mailbox::OpenResult::Ok: break;
      default:
        Log("Received error %d on new outgoing msg %s in router/write.", errno, boxPath.c_str());
        return Outcome::Fatal;
    }
    bool holds = false;
    if (resumed_ && !MailboxHolds(box, copy, &holds)) {
      Log("Received error %d on new outgoing msg %s in router/write.", errno, boxPath.c_str());
      return Outcome::Fatal;
    }
    if (!holds && !box.Append(copy)) {
      Log("Received error %d on new outgoing msg %s in router/write.", errno, boxPath.c_str());
      return Outcome::Fatal;
    }
    return Outcome::Done;
  }

  if (!domain.empty() && base::EqualsNoCase(domain, localDomain)) {
    // No mailbox answers to this local address: keep the copy where an administrator finds it
    // rather than in a mailbox no login reaches.
    std::string path = GetSpoolDirectory("undeliverable") + DerivedName(name_, index);
    if (!WriteSpoolFile(path, "FROM: " + sender_ + "\r\nTO: " + address + "\r\nDATA:\r\n" + message_)) {
      Log("Received error %d on new outgoing msg %s in router.", errno, path.c_str());
      return Outcome::Fatal;
    }
    Log("No mailbox for %s: message kept in %s", address.c_str(), path.c_str());
    return Outcome::Done;
  }

  // Outgoing: the stored-message text form, its body still dot-stuffed with its "." line.
  std::string text = copy;
  NormalizeLineEnds(text);
  CMessageRecord record(nullptr, text.c_str());
  std::string path = GetOutgoingDirectory() + DerivedName(name_, index);
  if (!WriteSpoolFile(path, record.GetMessage())) {
    Log("Received error %d on new outgoing msg %s in router/write.", errno, path.c_str());
    return Outcome::Fatal;
  }
  return Outcome::Done;
}

}  // namespace

void SetRouterFailureHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_onFailure = std::move(handler);
}

std::string NormalizeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\r\n";
      continue;
    }
    out += c;
  }
  if (out.empty() || !EndsWith(out, kTerminator)) out += kTerminator;
  return out;
}

std::string PrepareCopy(std::string_view message, const std::string& destination,
                        const std::string& originator, const std::string& date,
                        const std::string& messageId) {
  std::string_view text = message;
  std::string_view trailer;
  if (EndsWith(message, kTerminator)) {
    text = message.substr(0, message.size() - 3);
    trailer = message.substr(message.size() - 3);
  }
  // The header: the lines before the first empty line.
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n") break;
    bool continuation = (line[0] == ' ' || line[0] == '\t') && !blocks.empty();
    if (continuation)
      blocks.back() = text.substr(blocks.back().data() - text.data(), next - (blocks.back().data() - text.data()));
    else
      blocks.push_back(line);
    pos = next;
  }
  std::string_view rest = text.substr(pos);

  std::string kept;
  bool hasDate = false, hasFrom = false, hasId = false;
  for (std::string_view b : blocks) {
    std::string name = FieldName(b);
    if (base::EqualsNoCase(name, "X-KVSMTP-Destination") ||
        base::EqualsNoCase(name, "X-KVSMTP-Originator"))
      continue;
    bool empty = FieldValue(b).empty();
    if (base::EqualsNoCase(name, "Date") || base::EqualsNoCase(name, "From") ||
        base::EqualsNoCase(name, "Message-Id")) {
      if (empty) continue;  // an empty field counts as missing and is replaced
      if (base::EqualsNoCase(name, "Date")) hasDate = true;
      if (base::EqualsNoCase(name, "From")) hasFrom = true;
      if (base::EqualsNoCase(name, "Message-Id")) hasId = true;
    }
    kept += b;
    if (!EndsWith(kept, "\n")) kept += "\r\n";
  }
  std::string out = "X-KVSMTP-Destination: " + destination + "\r\nX-KVSMTP-Originator: " + originator + "\r\n";
  if (!hasDate) out += "Date: " + date + "\r\n";
  if (!hasFrom) out += "From: " + originator + "\r\n";
  if (!hasId) out += "Message-Id: " + messageId + "\r\n";
  out += kept;
  out += rest;
  out += trailer;
  return out;
}

bool ScanIncoming() {
  const std::string dir = GetIncomingDirectory();
  // Oldest first, so a mailbox keeps the order in which its messages were accepted.
  std::vector<std::pair<struct timespec, std::string>> files;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return true;  // nothing to scan yet
    while (dirent* e = ::readdir(d)) {
      // Writers publish under these names only; hidden names are files still being written.
      if (!IsSpoolFileName(e->d_name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back({st.st_mtim, e->d_name});
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  bool removed = false;
  PassSettings settings;
  if (!files.empty()) settings = {g_Settings.GetSMTPLocalDomainName(), GetUsersDirectory()};
  for (const auto& [when, name] : files) {
    if (g_hStopEvent.IsSet()) break;
    SpoolFileRun run(dir, name, settings);
    switch (run.Process()) {
      case Outcome::Fatal: Fatal(); return false;
      case Outcome::Done: removed = true; break;
      case Outcome::Left: break;
    }
  }
  // Shared with the sessions that publish into the same folder.
  if (removed && !SyncFolderShared(dir)) {
    Log("Unable to sync %s in router.  Error %d", dir.c_str(), errno);
    Fatal();
    return false;
  }
  return true;
}

bool StartRouter() {
  Log("SMTP Spooler Starting");
  return g_MailThreadRegistry.AddThread(
      [] {
        int idle = 0;
        for (;;) {
          // New mail wakes the router at once; otherwise it looks about every 31 seconds.
          int which = Event::WaitAny({&g_hStopEvent, &g_hNewMailEvent}, 1000);
          if (which == 0 || g_hStopEvent.IsSet()) return;
          if (which == 1 || g_retrySoon.exchange(false) || ++idle > 30) {
            idle = 0;
            if (!ScanIncoming()) return;
          }
        }
      },
      "Router Thread");
}

}  // namespace merrowtide::mail
