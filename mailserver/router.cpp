#include "mailserver/router.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailformat/date.h"
#include "mailformat/smtp_data.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/mailbox.h"
#include "mailserver/spool_message.h"
#include "mailserver/user_resolution.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

// A spool file whose processing has begun (see the header comment).
constexpr mode_t kSpoolMode = 0600;
constexpr mode_t kStartedMode = 0640;
// The incoming folder's list of the files of the batch at work (a hidden name: never routed).
constexpr char kStartedList[] = ".routing";
// The log line of a copy that could not be written (error, file).
constexpr char kCopyWriteFailed[] = "Received error %d on new outgoing msg %s in router/write.";
// Spool files routed together: their copies share the syncs of the batch. The batch holds its
// mailboxes until then, so it stays short.
constexpr size_t kBatchFiles = 100;
// Outgoing copies written (and their descriptors closed) waiting to be committed together: the
// copies of one message reach the send threads together, so they go out in few transactions.
constexpr size_t kCopiesAtOnce = 2048;
// Recipients looked up in one call of the database window: the window serves the sessions too,
// so one call stays short.
constexpr size_t kLookupsAtOnce = 200;
// Outgoing copies are written on this many threads (a small file's creation and writeback mostly
// wait for the file system), their bytes made by the router thread; at most this many bytes wait.
// A larger message is copied on the router thread alone, streamed as before.
constexpr size_t kCopyWriters = 4;
constexpr size_t kQueuedCopyBytes = 16u << 20;
constexpr uint64_t kLargestQueuedCopy = 1u << 20;

// A copy waits for a busy mailbox: look again at the next tick rather than in 31 seconds.
std::atomic<bool> g_retrySoon{false};
// The disk is full, or the process out of descriptors: logged once until a spool file goes
// through again.
std::atomic<bool> g_noSpace{false};
// A temporary spool file in the incoming folder that nobody holds (writers lock theirs) and that
// has not been written to for this long was left by a receive that failed: it goes.
constexpr time_t kStaleTemporaryAge = 3600;

// A failure that passes by itself: the disk (or the owner's quota) full, or no descriptor to be
// had for now (the program keeps a reserve, so this is brief). The pass ends and the files wait.
bool PassingFailure(int err, const std::string& path) {
  if (IsNoSpace(err)) {
    if (!g_noSpace.exchange(true))
      Log("No space left on the disk (error %d at %s): messages wait in the spool until there is room.", err,
          path.c_str());
    return true;
  }
  if (err == EMFILE || err == ENFILE) {
    if (!g_noSpace.exchange(true))
      Log("Out of file descriptors (error %d at %s): messages wait in the spool until some are free.", err,
          path.c_str());
    return true;
  }
  return false;
}

std::mutex g_failureMutex;
std::function<void()> g_onFailure;

// Closing a removed spool file frees its blocks there and then, a tenth of a millisecond and more
// per file: while the router runs, a thread of its own does it (at most kWaiting at a time, so
// descriptors do not pile up); otherwise the caller closes it.
class DeferredClose {
 public:
  static constexpr size_t kWaiting = 4096;

  void Start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = true;
    }
    if (!g_MailThreadRegistry.AddThread([this] { Run(); }, "Spool Closer")) {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
  }
  void Add(base::UniqueFd fd) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_ && waiting_.size() < kWaiting) {
        waiting_.push_back(std::move(fd));
        ready_.notify_one();
        return;
      }
    }
    fd.reset();
  }

 private:
  // Until the stop event, and then until nothing is left.
  void Run() {
    for (;;) {
      std::vector<base::UniqueFd> closing;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !waiting_.empty(); });
        closing.swap(waiting_);
        if (closing.empty() && g_hStopEvent.IsSet()) {
          running_ = false;
          return;
        }
      }
      closing.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<base::UniqueFd> waiting_;
  bool running_ = false;
};
DeferredClose g_deferredClose;

using WriteFn = std::function<bool(std::string_view)>;

// Field values we write must stay on their line.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// The address of a spool file's "TO:" line.
std::string RecipientAddress(const std::string& line) { return base::TrimBlanks(ExtractEmailAddress(line.c_str())); }

// A name for a file made from spool file `spool` for its recipient `index`: the same on every run.
std::string DerivedName(const std::string& spool, size_t index) {
  return DerivedSpoolFileName(spool + "/" + std::to_string(index));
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

// NoSpace: the disk is full; the file stays for a later pass and this pass ends. Routable: opened,
// its copies still to be made.
enum class Outcome { Done, Left, NoSpace, Fatal, Routable };

// Writes a whole spool file by rename; false with errno.
bool WriteSpoolFile(const std::string& path, const std::function<bool(const WriteFn&)>& produce,
                    mode_t mode = kSpoolMode) {
  base::AtomicFile file(path, mode);
  if (file.Open() && produce([&file](std::string_view bytes) { return file.Write(bytes); }) && file.Commit())
    return true;
  file.KeepErrno();
  return false;
}

// The settings a pass needs, read once per pass rather than for every file.
struct PassSettings {
  std::string localDomain;
  std::string usersDir;
  std::string administrator;  // the address that mail to a postmaster without a mailbox goes to
  std::set<std::string> spoolNames;  // the incoming folder's spool files when the pass began
};

// The writers of a batch's outgoing copies. A copy that fails is reported by the next Wait, which
// the router calls before it counts a spool file routed: a failure always stops the file it
// belongs to.
class CopyWriters {
 public:
  CopyWriters() = default;
  CopyWriters(const CopyWriters&) = delete;
  CopyWriters& operator=(const CopyWriters&) = delete;
  ~CopyWriters() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues the copy (its file not opened yet) with its bytes; waits while too many bytes wait.
  void Add(std::unique_ptr<base::AtomicFile> file, std::string bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + bytes.size() <= kQueuedCopyBytes; });
    if (threads_.size() < kCopyWriters && threads_.size() < jobs_.size() + busy_ + 1) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: written here, as a copy always was.
        if (threads_.empty()) {
          lock.unlock();
          Write(std::move(file), bytes);
          return;
        }
      }
    }
    queuedBytes_ += bytes.size();
    jobs_.push_back(Job{std::move(file), std::move(bytes)});
    lock.unlock();
    work_.notify_one();
  }
  // A copy written already (and parked) by the caller.
  void AddWritten(std::unique_ptr<base::AtomicFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(std::move(file));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + busy_ + written_.size();
  }
  // Waits for every queued copy. False when one failed since the last Wait: errno and *failed
  // tell which (that copy is gone, the others stay).
  bool Wait(std::string* failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0; });
    if (failedErr_ == 0) return true;
    *failed = failedPath_;
    errno = failedErr_;
    failedErr_ = 0;
    return false;
  }
  // The copies written, for the commit (after a Wait).
  std::vector<std::unique_ptr<base::AtomicFile>> TakeWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(written_);
  }

 private:
  struct Job {
    std::unique_ptr<base::AtomicFile> file;
    std::string bytes;
  };
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      Write(std::move(job.file), job.bytes);
      lock.lock();
      --busy_;
      queuedBytes_ -= job.bytes.size();
      room_.notify_all();
      if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
  void Write(std::unique_ptr<base::AtomicFile> file, const std::string& bytes) {
    const bool ok = file->Open() && file->Write(bytes) && file->Park();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) {
      written_.push_back(std::move(file));
    } else if (failedErr_ == 0) {
      failedErr_ = file->errnum() != 0 ? file->errnum() : EIO;
      failedPath_ = file->path();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Job> jobs_;
  size_t busy_ = 0;
  size_t queuedBytes_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<base::AtomicFile>> written_;
  std::string failedPath_;
  int failedErr_ = 0;
  std::vector<std::thread> threads_;
};

// The mailboxes that one batch of spool files appends to: each is opened (and locked) once, its
// appends share one sync at the end of the batch. Recipients are resolved once per batch: the
// lookups go through the one thread that serves the database to the sessions too.
class MailboxBatch {
 public:
  // A recipient's mailbox: found when it is one of ours, address naming the mailbox.
  struct Owner {
    bool found = false;
    std::string address;
  };
  // A database that cannot answer now gives *temporary true (and is asked again next time).
  Owner Resolve(const std::string& recipient, bool* temporary) {
    *temporary = false;
    auto it = owners_.find(recipient);
    if (it != owners_.end()) return it->second;
    CUserRecord user(&g_DatabaseManager);
    bool systemUser = false;
    Owner owner;
    owner.found = ResolveUser(user, recipient.c_str(), &systemUser, temporary) && !UserPassword(user).empty();
    owner.address = user.m_EmailAddr;
    if (!*temporary) owners_.emplace(recipient, owner);
    return owner;
  }

  // Resolves the recipients not known yet in a few calls of the database window rather than one
  // each: a list's posting names thousands. Those whose lookup failed are asked again by Resolve.
  void Prefetch(const std::vector<std::string>& recipients) {
    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (const std::string& r : recipients)
      if (owners_.count(r) == 0 && seen.insert(r).second) wanted.push_back(r);
    for (size_t at = 0; at < wanted.size(); at += kLookupsAtOnce) {
      const std::vector<std::string> part(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                          wanted.begin() + static_cast<std::ptrdiff_t>(std::min(at + kLookupsAtOnce, wanted.size())));
      const std::vector<ResolvedUser> resolved = ResolveUsers(&g_DatabaseManager, part);
      for (size_t i = 0; i < part.size(); ++i)
        if (!resolved[i].temporary)
          owners_.emplace(part[i], Owner{resolved[i].found && !resolved[i].password.empty(), resolved[i].address});
    }
  }

  // The open mailbox at path; Busy and Error as Mailbox::Open gives them.
  Mailbox::OpenResult Open(const std::string& path, Mailbox** box) {
    auto it = boxes_.find(path);
    if (it == boxes_.end()) {
      auto opened = std::make_unique<Mailbox>();
      Mailbox::OpenResult result = opened->Open(path, true);
      if (result != Mailbox::OpenResult::Ok) return result;
      it = boxes_.emplace(path, std::move(opened)).first;
    }
    *box = it->second.get();
    return Mailbox::OpenResult::Ok;
  }
  // Takes a copy for the outgoing spool, to be written by the copy writers (bytes) or written
  // whole already (bytes null), and committed with the others of the batch. False with errno (and
  // the path in *failed) when a copy could not be written or the commit that makes room fails.
  bool AddCopy(std::unique_ptr<base::AtomicFile> copy, std::string* bytes, std::string* failed) {
    if (bytes != nullptr)
      writers_.Add(std::move(copy), std::move(*bytes));
    else
      writers_.AddWritten(std::move(copy));
    return writers_.Count() < kCopiesAtOnce || CommitCopies(failed);
  }
  // Waits until the copies taken so far are written; false with errno and *failed on a failure.
  bool WaitCopies(std::string* failed) { return writers_.Wait(failed); }
  // What must be durable before the batch's first mailbox copy (the list of its started files);
  // called once, the first time Started is.
  void SetOnFirstAppend(std::function<bool()> list) { onFirstAppend_ = std::move(list); }
  // False with errno when that failed.
  bool Started() {
    if (!onFirstAppend_) return true;
    if (!onFirstAppend_()) return false;
    onFirstAppend_ = nullptr;
    return true;
  }
  // Commits the outgoing copies, then syncs and closes every mailbox; false with errno and the
  // failed file in *failed.
  bool Commit(std::string* failed) {
    bool ok = CommitCopies(failed);
    for (auto& [path, box] : boxes_) {
      if (ok && !box->Sync()) {
        *failed = path;
        ok = false;
      }
    }
    const int err = errno;
    boxes_.clear();
    if (!ok) {
      std::string ignored;
      (void)writers_.Wait(&ignored);  // those not committed leave nothing behind
      (void)writers_.TakeWritten();
    }
    errno = err;
    return ok;
  }

 private:
  // The outgoing copies renamed into place together, after one shared wait for their data, and
  // then the folder synced once.
  bool CommitCopies(std::string* failed) {
    if (!writers_.Wait(failed)) return false;
    std::vector<std::unique_ptr<base::AtomicFile>> copies = writers_.TakeWritten();
    if (copies.empty()) return true;
    std::vector<base::AtomicFile*> files;
    for (const auto& copy : copies) files.push_back(copy.get());
    return CommitTogetherInFolder(files, GetOutgoingDirectory(), failed);
  }

  std::map<std::string, std::unique_ptr<Mailbox>> boxes_;
  std::map<std::string, Owner> owners_;
  std::function<bool()> onFirstAppend_;
  CopyWriters writers_;  // last: its threads end before the rest goes
};

class SpoolFileRun {
 public:
  SpoolFileRun(std::string dir, std::string name, const PassSettings& settings)
      : dir_(std::move(dir)), name_(std::move(name)), settings_(settings) {}
  // Opens the file and reads its envelope: Left when it cannot be opened, Done when it was
  // deleted for want of a message or recipients, NoSpace/Fatal on failures; else Routable.
  Outcome Open();
  // Makes its copies, local ones into the batch's mailboxes. Done: the file may go once the
  // batch is durable (Remove).
  Outcome Route(MailboxBatch& batch);
  Outcome Remove();
  bool resumed() const { return resumed_; }
  const std::string& name() const { return name_; }

 private:
  // Reads the envelope lines up to "DATA:"; false with errno on a read error.
  bool ReadEnvelope(uint64_t size, bool* hasData);
  Outcome Deliver(size_t index, MailboxBatch& batch);
  Outcome Delay(size_t index, const std::string& address);
  // Writes the outgoing copies of the recipients Deliver left for them.
  Outcome WriteOutgoing(MailboxBatch& batch);
  // A failed write: the disk being full passes, any other failure is logged and fatal.
  Outcome WriteFailed(const char* format, const std::string& path);
  // The copy for its recipients, written in pieces.
  bool WriteCopy(const std::vector<std::string>& destinations, const WriteFn& write);
  bool WriteCopy(const std::string& address, const WriteFn& write) {
    return WriteCopy(std::vector<std::string>{address}, write);
  }
  // The message as received, for a spool file of this recipient alone.
  bool WriteRespool(const std::string& address, const WriteFn& write);
  bool MailboxHolds(Mailbox& box, const std::string& address, bool* holds);
  // Whether address is the postmaster of the local domain.
  bool IsLocalPostmaster(const std::string& address) const {
    return base::EqualsNoCase(GetLocalPart(address), "postmaster") &&
           base::EqualsNoCase(GetDomainPart(address), settings_.localDomain);
  }

  std::string dir_, name_;
  const PassSettings& settings_;
  base::UniqueFd fd_;
  bool resumed_ = false;
  bool left_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  // The recipients for the outgoing spool, by their index among recipients_.
  std::vector<std::pair<size_t, std::string>> outgoing_;
  uint64_t messageBegin_ = 0, size_ = 0;
  time_t mtime_ = 0;
  MessageCopy copy_;
  std::string date_, messageId_;
};

bool SpoolFileRun::ReadEnvelope(uint64_t size, bool* hasData) {
  *hasData = false;
  FdSource file(fd_.get(), 0, size);
  std::string block, line;
  auto take = [&](uint64_t lineEnd) {
    (void)StripLineEnd(line);  // the count is not needed
    if (base::StartsWithNoCase(line, "DATA:")) {
      messageBegin_ = lineEnd;
      *hasData = true;
    } else if (base::StartsWithNoCase(line, "FROM:")) {
      sender_ = line.size() > 6 ? line.substr(6) : "";
    } else if (base::StartsWithNoCase(line, "TO:")) {
      recipients_.push_back(line.size() > 4 ? line.substr(4) : "");
    }
    line.clear();
  };
  for (uint64_t offset = 0; offset < size && !*hasData; offset += block.size()) {
    if (!file.Read(offset, MessageReader::kBlock, &block)) return false;
    for (size_t pos = 0; pos < block.size() && !*hasData;) {
      size_t nl = block.find('\n', pos);
      size_t next = nl == std::string::npos ? block.size() : nl + 1;
      line.append(block, pos, next - pos);
      pos = next;
      if (nl != std::string::npos) take(offset + pos);
    }
  }
  if (!*hasData && !line.empty()) take(size);
  return true;
}

bool SpoolFileRun::WriteCopy(const std::vector<std::string>& destinations, const WriteFn& write) {
  FdSource message(fd_.get(), messageBegin_, size_);
  std::vector<std::string> lines;
  for (const std::string& d : destinations) lines.push_back(OneLine(d));
  return copy_.Write(message, lines, OneLine(sender_), date_, messageId_, write);
}

bool SpoolFileRun::WriteRespool(const std::string& address, const WriteFn& write) {
  FdSource message(fd_.get(), messageBegin_, size_);
  return write("FROM: " + sender_ + "\r\nTO: " + address + "\r\nDATA:\r\n") && CopySource(message, write);
}

// Whether the mailbox holds this copy already (a run cut off after its append).
bool SpoolFileRun::MailboxHolds(Mailbox& box, const std::string& address, bool* holds) {
  *holds = false;
  std::vector<MailboxEntry> table;
  if (!box.Load(&table)) return false;
  uint64_t size = 0;
  if (!WriteCopy(address, [&size](std::string_view bytes) {
        size += bytes.size();
        return true;
      }))
    return false;
  std::string stored;
  for (const MailboxEntry& e : table) {
    if (e.size != size) continue;
    uint64_t at = e.offset;
    bool same = true;
    if (!WriteCopy(address, [&](std::string_view bytes) {
          if (same && (!ReadAt(box.MessageFd(), at, bytes.size(), &stored) || stored != bytes)) same = false;
          at += bytes.size();
          return true;
        }))
      return false;
    if (same) {
      *holds = true;
      return true;
    }
  }
  return true;
}

Outcome SpoolFileRun::WriteFailed(const char* format, const std::string& path) {
  const int err = errno;
  if (PassingFailure(err, path)) return Outcome::NoSpace;
  Log(format, err, path.c_str());
  return Outcome::Fatal;
}

Outcome SpoolFileRun::Open() {
  const std::string path = dir_ + name_;
  bool busy = false;
  fd_ = OpenLocked(path, O_RDWR, 0, &busy);
  if (!fd_) return Outcome::Left;  // still being handed over, or gone
  struct stat st {};
  bool hasData = false;
  if (::fstat(fd_.get(), &st) != 0 || !ReadEnvelope(static_cast<uint64_t>(st.st_size), &hasData)) {
    Log("Received error %d on temporary incoming file %s in router.", errno, path.c_str());
    return Outcome::Fatal;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if (!hasData || messageBegin_ >= size_ || recipients_.empty()) {
    // No writer of ours leaves such a file: it is damaged, and kept where an administrator finds it.
    const std::string aside = GetSpoolDirectory("undeliverable") + name_;
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      Log("Unable to move %s in router.  Error %d", path.c_str(), errno);
      return Outcome::Fatal;
    }
    Log("No envelope could be read from %s: moved to %s", path.c_str(), aside.c_str());
    return Outcome::Done;
  }
  resumed_ = (st.st_mode & 0077) != 0;
  mtime_ = st.st_mtime;
  return Outcome::Routable;
}

Outcome SpoolFileRun::Remove() {
  const std::string path = dir_ + name_;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log("Unable to remove %s in router.  Error %d", path.c_str(), errno);
    return Outcome::Fatal;
  }
  g_deferredClose.Add(std::move(fd_));
  return Outcome::Done;
}

Outcome SpoolFileRun::Route(MailboxBatch& batch) {
  const std::string path = dir_ + name_;
  FdSource message(fd_.get(), messageBegin_, size_);
  if (!copy_.Scan(message)) {
    Log("Received error %d on temporary incoming file %s in router.", errno, path.c_str());
    return Outcome::Fatal;
  }
  // Taken from the spool file alone, so a second run completes the header the same way.
  date_ = FormatDate(static_cast<int64_t>(mtime_));
  messageId_ = "<";
  messageId_ += std::to_string(static_cast<int32_t>(std::strtoull(name_.c_str() + 3, nullptr, 16) & 0x7FFFFFFF));
  messageId_ += "@";
  messageId_ += settings_.localDomain;
  messageId_ += ">";
  std::vector<std::string> addresses;
  for (const std::string& r : recipients_) addresses.push_back(RecipientAddress(r));
  batch.Prefetch(addresses);
  for (size_t i = recipients_.size(); i-- > 0;) {
    Outcome o = Deliver(i, batch);
    if (o == Outcome::Fatal || o == Outcome::NoSpace) return o;
  }
  if (Outcome o = WriteOutgoing(batch); o == Outcome::Fatal || o == Outcome::NoSpace) return o;
  // Every copy of this file written before it counts as routed.
  std::string failed;
  if (!batch.WaitCopies(&failed))
    return WriteFailed(kCopyWriteFailed, failed);
  return left_ ? Outcome::Left : Outcome::Done;
}

Outcome SpoolFileRun::Delay(size_t index, const std::string& address) {
  g_retrySoon.store(true);
  if (recipients_.size() == 1) {
    left_ = true;
    return Outcome::Done;
  }
  // Completed here, so that its copy is the one this file makes: the same Date and Message-Id
  // as the other recipients got, and the same bytes for MailboxHolds whichever file made it. A
  // run cut off before may have made this copy already: the new file is then marked as well, so
  // that its own run looks before it appends.
  std::string path = dir_ + DerivedName(name_, index);
  if (!WriteSpoolFile(
          path,
          [&](const WriteFn& write) {
            return write("FROM: " + sender_ + "\r\nTO: " + address + "\r\nDATA:\r\n") &&
                   WriteCopy(std::vector<std::string>{}, write);
          },
          resumed_ ? kStartedMode : kSpoolMode))
    return WriteFailed("Unable to create temporary queue buffer file.  Error %d", path);
  return Outcome::Done;
}

Outcome SpoolFileRun::Deliver(size_t index, MailboxBatch& batch) {
  // A run cut off (after it wrote its other copies or not) left this recipient to a file of its
  // own: that file serves it, and a copy made here as well would be a second one.
  if (settings_.spoolNames.count(DerivedName(name_, index)) != 0) return Outcome::Done;
  std::string address = RecipientAddress(recipients_[index]);
  bool temporary = false;
  MailboxBatch::Owner owner = batch.Resolve(address, &temporary);
  if (temporary) return Delay(index, address);
  const std::string& localDomain = settings_.localDomain;
  if (!owner.found && IsLocalPostmaster(address) && !settings_.administrator.empty() &&
      IsMailbox(settings_.administrator) && !IsLocalPostmaster(settings_.administrator)) {
    // RFC 5321 4.5.1: mail to the postmaster reaches someone, the administrator when no user or
    // alias has that name.
    address = settings_.administrator;
    owner = batch.Resolve(address, &temporary);
    if (temporary) return Delay(index, address);
  }
  const std::string domain = GetDomainPart(address);

  if (owner.found) {
    std::string boxPath = GetMailboxPath(settings_.usersDir, owner.address);
    Mailbox* box = nullptr;
    switch (batch.Open(boxPath, &box)) {
      case Mailbox::OpenResult::Busy: return Delay(index, address);
      case Mailbox::OpenResult::Ok: break;
      default: return WriteFailed(kCopyWriteFailed, boxPath);
    }
    if (!batch.Started())
      return WriteFailed("Received error %d on temporary incoming file %s in router.", dir_ + kStartedList);
    bool holds = false;
    if (resumed_ && !MailboxHolds(*box, address, &holds))
      return WriteFailed(kCopyWriteFailed, boxPath);
    // Synced with the rest of the batch, before the spool file goes.
    if (!holds && !box->Append([&](const WriteFn& write) { return WriteCopy(address, write); }, false))
      return WriteFailed(kCopyWriteFailed, boxPath);
    return Outcome::Done;
  }

  if (!domain.empty() && base::EqualsNoCase(domain, localDomain)) {
    // No mailbox answers to this local address: keep the copy where an administrator finds it
    // rather than in a mailbox no login reaches.
    std::string path = GetSpoolDirectory("undeliverable") + DerivedName(name_, index);
    if (!WriteSpoolFile(path, [&](const WriteFn& write) { return WriteRespool(address, write); }))
      return WriteFailed("Received error %d on new outgoing msg %s in router.", path);
    Log("No mailbox for %s: message kept in %s", address.c_str(), path.c_str());
    return Outcome::Done;
  }

  // Outgoing: written with the other remote recipients once all are known.
  outgoing_.emplace_back(index, address);
  return Outcome::Done;
}

Outcome SpoolFileRun::WriteOutgoing(MailboxBatch& batch) {
  // One copy per up to kMaxCopyRecipients recipients, whatever their domains, so that a posting to
  // thousands makes a file per transaction of the list server rather than one per member or per
  // domain (the send threads look up each domain and split a copy whose recipients have different
  // exchangers). The recipients go in the order of their domains, so that a message with more
  // recipients than one copy holds keeps the recipients of a domain together. A recipient named
  // twice goes into two copies, as it was named. The copies and their names depend on the spool
  // file alone: a second run after a crash replaces them.
  std::vector<std::pair<std::string, size_t>> order;  // (domain in lower case, place in outgoing_)
  for (size_t i = 0; i < outgoing_.size(); ++i) order.emplace_back(base::AsciiLower(GetDomainPart(outgoing_[i].second)), i);
  std::sort(order.begin(), order.end(), [this](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : outgoing_[a.second].first < outgoing_[b.second].first;
  });
  struct Group {
    size_t first = 0;
    std::vector<std::string> addresses;
    std::set<std::string> keys;
  };
  std::vector<Group> groups;
  for (const auto& [domain, at] : order) {
    const auto& [index, address] = outgoing_[at];
    const std::string key = base::AsciiLower(address);
    auto fits = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.addresses.size() < kMaxCopyRecipients && g.keys.count(key) == 0;
    });
    if (fits == groups.end()) fits = groups.insert(groups.end(), Group{index, {}, {}});
    fits->first = std::min(fits->first, index);
    fits->addresses.push_back(address);
    fits->keys.insert(key);
  }
  outgoing_.clear();
  for (const Group& group : groups) {
    // The same copy as a mailbox gets, in transmission form with its "." line, committed with the
    // other copies of the batch.
    std::string path = GetOutgoingDirectory() + DerivedName(name_, group.first);
    auto copy = std::make_unique<base::AtomicFile>(path, kSpoolMode);
    std::string failed;
    if (size_ - messageBegin_ <= kLargestQueuedCopy) {
      std::string bytes;
      if (!WriteCopy(group.addresses, [&bytes](std::string_view piece) {
            bytes.append(piece);
            return true;
          }))
        return WriteFailed("Received error %d on temporary incoming file %s in router.", dir_ + name_);
      if (!batch.AddCopy(std::move(copy), &bytes, &failed))
        return WriteFailed(kCopyWriteFailed, failed);
      continue;
    }
    if (!copy->Open() ||
        !WriteCopy(group.addresses, [&copy](std::string_view bytes) { return copy->Write(bytes); }) ||
        !copy->Park()) {
      copy->KeepErrno();
      return WriteFailed(kCopyWriteFailed, path);
    }
    if (!batch.AddCopy(std::move(copy), nullptr, &failed))
      return WriteFailed(kCopyWriteFailed, failed);
  }
  return Outcome::Done;
}

}  // namespace

void SetRouterFailureHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_onFailure = std::move(handler);
}

std::string PrepareCopy(std::string_view message, const std::vector<std::string>& destinations,
                        const std::string& originator, const std::string& date, const std::string& messageId) {
  TextSource source(message);
  MessageCopy copy;
  std::string out;
  if (copy.Scan(source))
    (void)copy.Write(source, destinations, originator, date, messageId, [&out](std::string_view bytes) {
      out += bytes;
      return true;
    });  // a text is read and written without failing
  return out;
}

namespace {

// Recovers the list of a batch cut off by a crash: its files may hold copies already, so each one
// still there is marked as started (synced) before the list goes. False with errno.
bool RecoverStarted(const std::string& dir) {
  // Once per folder and process: the router is the list's only writer, so a temporary copy of it
  // is one that a write cut off by a crash left behind.
  static std::string cleaned;
  if (cleaned != dir) {
    (void)RemoveTemporaryFilesOf(dir, {kStartedList});  // a copy that stays costs only space
    cleaned = dir;
  }
  const std::string path = dir + kStartedList;
  base::UniqueFd list(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!list) return errno == ENOENT;
  struct stat st {};
  std::string text;
  if (::fstat(list.get(), &st) != 0 || !ReadAt(list.get(), 0, static_cast<size_t>(st.st_size), &text)) return false;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string name = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!IsSpoolFileName(name)) continue;  // only names of this folder's spool files
    base::UniqueFd fd(::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      if (errno == ENOENT) continue;  // done before the crash
      return false;
    }
    if (::fstat(fd.get(), &st) != 0) return false;
    if ((st.st_mode & 0077) == 0 && (::fchmod(fd.get(), kStartedMode) != 0 || ::fsync(fd.get()) != 0)) return false;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Lists the batch's files that are not marked yet, durably, before the first of their copies.
bool WriteStartedList(const std::string& dir, const std::vector<std::unique_ptr<SpoolFileRun>>& runs) {
  std::string text;
  for (const auto& run : runs)
    if (!run->resumed()) text += run->name() + "\n";
  if (text.empty()) return true;
  base::AtomicFile file(dir + kStartedList, kSpoolMode);
  // The folder's sync is shared with the sessions publishing into it at the same time.
  if (!file.Open() || !file.Write(text) || !file.CommitWithoutFolderSync()) {
    file.KeepErrno();
    return false;
  }
  return SyncFolderShared(dir);
}

// A failure outside one spool file's run: a full disk ends the pass, anything else is fatal.
bool BatchFailed(const char* format, const std::string& path) {
  const int err = errno;
  if (PassingFailure(err, path)) return true;
  Log(format, err, path.c_str());
  Fatal();
  return false;
}

// Whether name (in the folder dirFd) is a temporary spool file that a failed receive left: old,
// and held by no writer (a session locks the file it writes). Such a file is removed.
bool RemoveIfLeftBehind(int dirFd, const char* name, const struct stat& st, time_t now) {
  std::string_view text(name);
  if (text.size() < 9 || text[0] != '.' || now - st.st_mtime < kStaleTemporaryAge) return false;
  const std::string target(text.substr(1, text.size() - 8));
  if (!IsSpoolFileName(target) || !IsTemporaryNameOf(text, target)) return false;
  base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlinkat(dirFd, name, 0) == 0;
}

}  // namespace

bool ScanIncoming() {
  const std::string dir = GetIncomingDirectory();
  if (!RecoverStarted(dir)) {
    if (PassingFailure(errno, dir + kStartedList)) return true;
    Log("Received error %d on temporary incoming file %s in router.", errno, (dir + kStartedList).c_str());
    Fatal();
    return false;
  }
  // Oldest first, so a mailbox keeps the order in which its messages were accepted.
  std::vector<std::pair<struct timespec, std::string>> files;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return true;  // nothing to scan yet
    const time_t now = ::time(nullptr);
    int leftBehind = 0;
    while (dirent* e = ::readdir(d)) {
      // Writers publish under these names only; hidden names are files still being written.
      const bool spool = IsSpoolFileName(e->d_name);
      if (!spool && e->d_name[0] != '.') continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (spool)
        files.push_back({st.st_mtim, e->d_name});
      else if (RemoveIfLeftBehind(::dirfd(d), e->d_name, st, now))
        ++leftBehind;
    }
    ::closedir(d);
    if (leftBehind > 0) Log("Removed %d unfinished temporary files from the spool", leftBehind);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  bool removed = false;  // files removed since the last sync of the folder
  PassSettings settings;
  if (!files.empty()) {
    settings.localDomain = g_Settings.GetSMTPLocalDomainName();
    settings.usersDir = GetUsersDirectory();
    settings.administrator = base::TrimBlanks(g_Settings.GetListAdminEmailAddress());
    for (const auto& file : files) settings.spoolNames.insert(file.second);
  }
  // Batches: the list of started files, then every copy, then one sync per mailbox, then the
  // spool files go and the folder is synced, then the list goes.
  bool stop = false;
  for (size_t next = 0; next < files.size() && !stop;) {
    std::vector<std::unique_ptr<SpoolFileRun>> runs;
    for (; next < files.size() && runs.size() < kBatchFiles; ++next) {
      if (g_hStopEvent.IsSet()) {
        stop = true;
        break;
      }
      auto run = std::make_unique<SpoolFileRun>(dir, files[next].second, settings);
      Outcome outcome = run->Open();
      if (outcome == Outcome::Fatal) {
        Fatal();
        return false;
      }
      if (outcome == Outcome::Done) removed = true;  // held nothing to route
      if (outcome == Outcome::Routable) runs.push_back(std::move(run));
    }
    if (runs.empty()) continue;
    // Only a mailbox copy needs the list: every other copy has a name derived from its spool file,
    // so a second run replaces it. A batch with no local recipient goes without.
    MailboxBatch batch;
    bool listed = false;
    batch.SetOnFirstAppend([&] { return listed = WriteStartedList(dir, runs); });
    std::vector<SpoolFileRun*> done;
    size_t routed = 0;
    for (auto& run : runs) {
      if (g_hStopEvent.IsSet()) {
        stop = true;
        break;
      }
      Outcome outcome = run->Route(batch);
      if (outcome == Outcome::Fatal) {
        Fatal();
        return false;
      }
      // A full disk: this file and the rest wait for the next pass, still on the list.
      if (outcome == Outcome::NoSpace) {
        stop = true;
        break;
      }
      ++routed;
      if (outcome == Outcome::Done) done.push_back(run.get());
    }
    std::string failed;
    if (!batch.Commit(&failed)) {
      if (!BatchFailed(kCopyWriteFailed, failed)) return false;
      break;
    }
    for (SpoolFileRun* run : done) {
      if (run->Remove() == Outcome::Fatal) {
        Fatal();
        return false;
      }
      removed = true;
      g_noSpace.store(false);
    }
    if (routed < runs.size()) break;
    // The removals are durable before the list goes: a file that came back after a crash would
    // otherwise be routed again as new.
    if (removed && !SyncFolderShared(dir)) {
      if (PassingFailure(errno, dir)) break;
      Log("Unable to sync %s in router.  Error %d", dir.c_str(), errno);
      Fatal();
      return false;
    }
    removed = false;
    if (listed && ::unlink((dir + kStartedList).c_str()) != 0 && errno != ENOENT) {
      Log("Unable to remove %s in router.  Error %d", (dir + kStartedList).c_str(), errno);
      Fatal();
      return false;
    }
  }
  // Shared with the sessions that publish into the same folder.
  if (removed && !SyncFolderShared(dir)) {
    if (PassingFailure(errno, dir)) return true;
    Log("Unable to sync %s in router.  Error %d", dir.c_str(), errno);
    Fatal();
    return false;
  }
  return true;
}

bool StartRouter() {
  Log("SMTP Spooler Starting");
  g_deferredClose.Start();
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
