#include "mailserver/send_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sha2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "datastore/message.h"
#include "foundation/runtime/log.h"
#include "mailserver/bounce.h"
#include "mailserver/dns_resolver.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/spool_message.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

// Twice the built-in number of send threads, whatever the configured number.
constexpr size_t kQueueCapacity = 60;
std::atomic<uint32_t> g_scanIntervalMs{5000};
constexpr uint32_t kQueueFullRetryMs = 100;
constexpr uint32_t kSendThreadWaitMs = 500;
constexpr uint32_t kBusyDestinationPauseMs = 100;
// Files given back to the spool are scanned again this long after: soon enough for the end of a
// fan-out, and a destination that stays busy costs a scan a second at most.
constexpr uint32_t kGivenBackRescanMs = 1000;
// After a new spool file shows up, the scan waits for the rest of its message's copies, so that
// they go out together: the router publishes them one right after the other, so they are in once
// no new one has come for kNewFileQuietMs (kNewFileSettleMs at most, for a writer that never pauses).
constexpr uint32_t kNewFileQuietMs = 2;
constexpr uint32_t kNewFileSettleMs = 20;
// Retry records written with one wait for the disk (each holds a descriptor meanwhile).
constexpr size_t kRecordsAtOnce = 64;

// Set when a send thread gives files back to the spool (their destination busy and the queue
// full): the scan takes them up again after a pause, not only at its next round.
merrowtide::Event g_rescan(merrowtide::Event::Mode::Auto, false);

std::mutex g_inProgressMutex;
std::unordered_set<std::string> g_SendInProgress;

std::mutex g_settingsMutex;
SendSettings g_sendSettings;

std::mutex g_failureMutex;
std::function<void()> g_onFailure;

void Fail() {
  g_hStopEvent.Set();
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    handler = std::move(g_onFailure);
    g_onFailure = nullptr;
  }
  if (handler) handler();
}

void SetQueuedMessages(int count) {
  WithSmtpStatus([count](ISmtpStatus* s) { (void)s->put_QueuedMessages(count); });  // statistics only
}

// Removes the spool files, then their records (a record without its file is harmless: the scan
// only looks at spool files), and makes the removal durable with one sync of the folder. A spool
// file that cannot be removed is logged, and sent again.
void RemoveQueued(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log("Unable to delete %s.  Error %d", path.c_str(), errno);
      continue;
    }
    if (::unlink(RetryPath(path).c_str()) != 0 && errno != ENOENT)
      Log("Unable to delete %s.  Error %d", RetryPath(path).c_str(), errno);
  }
  const std::string dir = paths.front().substr(0, paths.front().rfind('/'));
  if (!SyncFolderShared(dir)) Log("Unable to sync %s.  Error %d", dir.c_str(), errno);
}

void RemoveQueued(const std::string& path) { RemoveQueued(std::vector<std::string>{path}); }

}  // namespace

bool CSendQueue::Create(size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
  batches_.clear();
  return capacity > 0;
}

bool CSendQueue::Put(const RetryInfo& info) { return Put(SendBatch{info}); }

bool CSendQueue::Put(const SendBatch& batch) { return Put(batch, 0); }

bool CSendQueue::Put(const SendBatch& batch, uint32_t timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!room_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return batches_.size() < capacity_; }))
      return false;
    batches_.push_back(batch);
  }
  ready_.notify_one();
  return true;
}

SendBatch CSendQueue::Get(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !batches_.empty(); }))
    return SendBatch();
  SendBatch front = std::move(batches_.front());
  batches_.pop_front();
  room_.notify_one();
  return front;
}

size_t CSendQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.size();
}

void SendConnection::Close() {
  if (client) client->Quit();
  client.reset();
}

bool IsInProgress(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_inProgressMutex);
  return g_SendInProgress.count(path) != 0;
}

void AddInProgress(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_inProgressMutex);
  g_SendInProgress.insert(path);
}

bool RemoveInProgress(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_inProgressMutex);
  bool removed = g_SendInProgress.erase(path) != 0;
  if (g_SendInProgress.empty()) std::unordered_set<std::string>().swap(g_SendInProgress);
  return removed;
}

void LoadSendSettings() {
  SendSettings s;
  DWORD value = 0;
  if (g_Settings.GetRegistry("OutgoingPort", REG_DWORD, &value, sizeof value, MERROWTIDE_SMTP_KEY) &&
      value > 0 && value <= 65535)
    s.outgoingPort = static_cast<uint16_t>(value);
  // The registry may hold anything (a script's -1 wraps to four thousand million): each send thread
  // is a thread of this process, so the count is bounded whatever is stored.
  s.sendThreads = std::clamp<uint32_t>(g_Settings.GetTotalSendThreads(), 1, kMaxSendThreads);
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_sendSettings = s;
}

SendSettings GetSendSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_sendSettings;
}

void SetSendManagerFailureHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_onFailure = std::move(handler);
}

std::string BounceReason(int reason, bool over, const std::string& recipient) {
  if (over)
    return Format("The following recipient address failed to accept this message after %d attempts\r\n\r\n%s\r\n",
                  kMaxAttempts, recipient.c_str());
  switch (reason) {
    case DELIVER_ERR_NODOMAIN:
      return Format("Unable to find %s.\r\nMessage was not sent.\r\n", recipient.c_str());
    case SMTP_ERR_BADRECIPIENT:
      return Format("The following mailbox does not exist at the remote,\r\nand has been returned.\r\n\r\n%s\r\n",
                    recipient.c_str());
    case DELIVER_ERR_SELF:
      return Format("The following recipient address is invalid and does not exist\r\n\r\n%s\r\n", recipient.c_str());
    case SMTP_ERR_TOOLARGE:
      return Format("The following recipient mailbox could not accept this message.\r\n"
                    "The message exceeded storage limits on remote server!\r\n\r\n%s\r\n",
                    recipient.c_str());
    default:
      return Format("The following recipient address is invalid.\r\n\r\n%s\r\n", recipient.c_str());
  }
}

namespace {

// What a send needs from the header of an outgoing spool file: its private fields.
struct Envelope {
  std::vector<std::string> recipients;  // those not yet served
  std::vector<uint64_t> fieldsAt;       // where each one's field begins in the file
  size_t served = 0;                    // recipients marked served
  std::string sender;
};

// With digest, the whole file is read and every byte but those of the recipient fields (served or
// not) goes into it: two copies of one message then have the same digest.
bool ReadEnvelope(ByteSource& file, Envelope* envelope, SHA2_CTX* digest = nullptr) {
  MessageReader reader(file);
  MessageReader::Part part;
  std::string_view bytes;
  FieldValueCollector value;
  std::string* into = nullptr;
  bool isRecipient = false;
  uint64_t offset = 0;
  *envelope = Envelope();
  auto close = [&] {
    if (into != nullptr) *into = value.value();
    into = nullptr;
  };
  for (; reader.Next(&part, &bytes); offset += bytes.size()) {
    if (part == MessageReader::Part::FieldStart) {
      close();
      const bool done = base::EqualsNoCase(reader.name(), kServedField);
      if (done) ++envelope->served;
      isRecipient = done || base::EqualsNoCase(reader.name(), kDestinationField);
      if (isRecipient && !done) {
        into = &envelope->recipients.emplace_back();
        envelope->fieldsAt.push_back(offset);
      }
      if (base::EqualsNoCase(reader.name(), kOriginatorField)) into = &envelope->sender;
      if (into != nullptr) value.Start(bytes);
    } else if (part == MessageReader::Part::FieldMore) {
      if (into != nullptr) value.More(bytes);
    } else {
      isRecipient = false;
      if (digest == nullptr) break;
    }
    if (digest != nullptr && !isRecipient)
      SHA256Update(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  close();
  return !reader.failed();
}

std::string CleanAddress(const std::string& text) { return base::TrimBlanks(ExtractEmailAddress(text.c_str())); }

// The recipients of a spool file (lower case) and the key of the batch it may join: its envelope
// sender and the digest of its message (the copies of one message the router made for several
// domains share it); no key when it names more recipients than a batch holds. False (errno)
// when it cannot be read.
bool ReadBatchKey(const std::string& path, std::vector<std::string>* recipients, std::string* key) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  FdSource file(fd.get(), 0, static_cast<uint64_t>(st.st_size));
  Envelope envelope;
  SHA2_CTX digest;
  SHA256Init(&digest);
  if (!ReadEnvelope(file, &envelope, &digest)) return false;
  char hex[SHA256_DIGEST_STRING_LENGTH];
  SHA256End(&digest, hex);
  *recipients = std::move(envelope.recipients);
  for (std::string& r : *recipients) r = base::AsciiLower(CleanAddress(r));
  key->clear();
  if (recipients->empty() || recipients->size() > kMaxBatchRecipients) return true;
  *key = CleanAddress(envelope.sender) + "\n" + hex;
  return true;
}

// Batches in the making during a scan, by key, of at most kMaxBatchRecipients recipients; each
// holds a recipient at most once, so a message that names one recipient twice still reaches it
// twice.
class BatchMaker {
 public:
  explicit BatchMaker(CSendQueue& queue) : queue_(queue) {}
  ~BatchMaker() {
    // Batches not handed over (the scan stopped): the next scan takes their files up again.
    for (auto& [key, open] : open_)
      for (Open& o : open)
        for (const RetryInfo& r : o.batch) (void)RemoveInProgress(r.szPath);
  }

  // Adds a file (already in progress); false when the scan must end at the stop event.
  bool Add(const RetryInfo& info, const std::string& key, const std::vector<std::string>& recipients) {
    std::vector<Open>& open = open_[key];
    auto at = std::find_if(open.begin(), open.end(), [&](const Open& o) {
      return o.recipients.size() + recipients.size() <= kMaxBatchRecipients &&
             std::none_of(recipients.begin(), recipients.end(), [&](const std::string& r) { return o.recipients.count(r) != 0; });
    });
    if (at == open.end()) at = open.insert(open.end(), Open());
    at->batch.push_back(info);
    at->recipients.insert(recipients.begin(), recipients.end());
    if (key.empty() || at->recipients.size() >= kMaxBatchRecipients) {
      SendBatch full = std::move(at->batch);
      open.erase(at);
      if (open.empty()) open_.erase(key);
      return Hand(full);
    }
    return true;
  }
  // Hands over every batch still open.
  bool Flush() {
    while (!open_.empty()) {
      auto first = open_.begin();
      SendBatch batch = std::move(first->second.back().batch);
      first->second.pop_back();
      if (first->second.empty()) open_.erase(first);
      if (!Hand(batch)) return false;
    }
    return true;
  }

 private:
  struct Open {
    SendBatch batch;
    std::set<std::string> recipients;
  };
  bool Hand(const SendBatch& batch) {
    // Handed over as soon as a send thread takes a batch; the stop event is looked at meanwhile.
    while (!queue_.Put(batch, kQueueFullRetryMs)) {
      if (g_hStopEvent.IsSet()) {
        Drop(batch);  // dropped at stop; the next run takes it up again
        return false;
      }
    }
    return true;
  }
  static void Drop(const SendBatch& batch) {
    for (const RetryInfo& r : batch) (void)RemoveInProgress(r.szPath);
  }

  CSendQueue& queue_;
  std::map<std::string, std::vector<Open>> open_;
};

}  // namespace

namespace {

// Failures that pass by themselves (out of descriptors or memory for now): the scan leaves what
// it could not do for the next one, and the server goes on.
bool IsPassing(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

// Set while such failures last, so that they are logged once and not at every scan.
std::atomic<bool> g_scanHeldUp{false};

void ScanHeldUp(const char* format, const std::string& path, int err) {
  if (!g_scanHeldUp.exchange(true)) Log(format, path.c_str(), err);
}

// A retry record whose spool file has gone (a kill between the two removals) is removed once it
// is this old: a younger one may belong to a spool file still being published (a split writes
// its new file's record first).
constexpr time_t kOrphanRecordAgeSeconds = 60;

// A record that cannot be read is moved to the undeliverable folder, where an administrator finds
// it, and its spool file is tried again as new: it is delivered, or bounced after its attempts.
void SetAsideRecord(const std::string& spoolPath, int err) {
  const std::string record = RetryPath(spoolPath);
  const std::string aside = GetSpoolDirectory("undeliverable") + record.substr(record.rfind('/') + 1);
  if (::rename(record.c_str(), aside.c_str()) == 0) {
    Log("Unable to read info file %s (error %d): moved to %s, the message is tried again as new.", record.c_str(), err,
        aside.c_str());
  } else if (errno != ENOENT) {
    // The new record replaces it: it is gone, but not unseen.
    Log("Unable to read info file %s (error %d), nor to move it aside (error %d): it is made again, the message "
        "is tried again as new.",
        record.c_str(), err, errno);
  }
}

// Removes the records among `records` (names in dir, with their times of writing) whose spool file is
// neither listed nor there nor in progress.
void RemoveOrphanRecords(const std::string& dir, const std::vector<std::pair<std::string, time_t>>& records,
                         const std::unordered_set<std::string>& spoolNames) {
  const time_t now = ::time(nullptr);
  for (const auto& [name, changed] : records) {
    const std::string spool = name.substr(0, name.size() - std::strlen(kRetrySuffix));
    if (spoolNames.count(spool) != 0 || now - changed < kOrphanRecordAgeSeconds) continue;
    const std::string spoolPath = dir + spool;
    struct stat st {};
    if (IsInProgress(spoolPath) || ::lstat(spoolPath.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::unlink((dir + name).c_str()) == 0)
      Log("Removed info file %s: its message was gone.", (dir + name).c_str());
  }
}

}  // namespace

int ScanOutgoingSpool(CSendQueue& queue) {
  const std::string dir = GetOutgoingDirectory();
  std::vector<std::string> names;
  std::vector<std::pair<std::string, time_t>> records;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) {
        SetQueuedMessages(0);
        return 0;
      }
      if (IsPassing(errno)) {
        ScanHeldUp("Unable to find first file in Spoolpath using %s.  Error %d", dir, errno);
        return 0;
      }
      Log("Unable to find first file in Spoolpath using %s.  Error %d", dir.c_str(), errno);
      return -1;
    }
    while (dirent* e = ::readdir(d)) {
      // Writers publish spool files under these names only (by rename); retry records end in
      // ".INF"; hidden names are files still being written.
      const bool record = IsRetryFileName(e->d_name);
      if (!IsSpoolFileName(e->d_name) &&
          !(record && IsSpoolFileName(std::string_view(e->d_name, std::strlen(e->d_name) - std::strlen(kRetrySuffix)))))
        continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (record)
        records.emplace_back(e->d_name, st.st_mtime);
      else
        names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  if (!records.empty()) RemoveOrphanRecords(dir, records, std::unordered_set<std::string>(names.begin(), names.end()));
  int waiting = 0;
  bool heldUp = false;
  BatchMaker batches(queue);
  bool ended = false;
  for (const std::string& name : names) {
    if (g_hStopEvent.IsSet()) break;
    const std::string path = dir + name;
    if (IsInProgress(path)) continue;
    RetryInfo info;
    bool busy = false;
    bool created = false;
    if (!ReadRetryInfo(path, &info, &busy)) {
      if (busy) continue;
      const int err = errno;
      if (IsPassing(err)) {
        heldUp = true;
        ScanHeldUp("Unable to read info file %s. Error %d", RetryPath(path), err);
        continue;
      }
      if (err != ENOENT) SetAsideRecord(path, err);
      info = RetryInfo();
      info.szPath = path;
      created = true;
    } else if (CurrentFileTime() < info.ftNextAttempt) {
      ++waiting;
      continue;
    }
    std::vector<std::string> recipients;
    std::string key;
    if (!ReadBatchKey(path, &recipients, &key)) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (IsPassing(errno)) {
        heldUp = true;
        continue;
      }
      key.clear();  // sent alone: the delivery reports what it cannot read
    }
    if (created && !CreateRetryInfo(info)) {
      // Written whole or not at all: the file is simply looked at again by the next scan.
      Log("Unable to open or create info file %s. Error %d", RetryPath(path).c_str(), errno);
      ended = true;
      break;
    }
    AddInProgress(path);
    if (!batches.Add(info, key, recipients)) {
      ended = true;
      break;
    }
  }
  if (!ended && !batches.Flush()) ended = true;
  if (!ended && !heldUp) g_scanHeldUp.store(false);
  if (!ended || g_hStopEvent.IsSet()) SetQueuedMessages(waiting);
  return 0;
}

namespace {

std::mutex g_timeoutsMutex;
SmtpTimeouts g_timeouts;

// The deliveries under way per destination domain (lower case).
std::mutex g_destinationMutex;
std::map<std::string, uint32_t> g_destinations;

// A send thread's place among those delivering to one domain: at most half of the send threads
// serve one domain at a time, so a destination that holds its connections open (or never answers)
// leaves the other half to everyone else.
class DestinationSlot {
 public:
  explicit DestinationSlot(const std::string& domain) : domain_(base::AsciiLower(domain)) {
    const uint32_t threads = GetSendSettings().sendThreads;
    const uint32_t share = threads / 2 > 0 ? threads / 2 : 1;
    std::lock_guard<std::mutex> lock(g_destinationMutex);
    uint32_t& busy = g_destinations[domain_];
    held_ = busy < share;
    if (held_) ++busy;
    else if (busy == 0) g_destinations.erase(domain_);
  }
  ~DestinationSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(g_destinationMutex);
    auto it = g_destinations.find(domain_);
    if (it != g_destinations.end() && --it->second == 0) g_destinations.erase(it);
  }
  DestinationSlot(const DestinationSlot&) = delete;
  DestinationSlot& operator=(const DestinationSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::string domain_;
  bool held_ = false;
};

// One spool file of a batch under delivery: open and locked while the batch goes out (nothing but
// the thread that holds it in progress touches it).
struct QueuedFile {
  RetryInfo* record = nullptr;
  base::UniqueFd fd;
  uint64_t size = 0;
  bool removed = false;
  bool moved = false;  // handed to another send thread
};

// A domain of a batch and the exchangers its lookup gave.
struct Destination {
  std::string domain;
  int resolved = MX_ERROR;
  CMxRecordArray exchangers;
  // The entry the resolver adds for the domain's own address (dns_resolver.h).
  bool IsFallback(const CMxRecord& mx) const {
    return mx.wPreference == kFallbackPreference && base::EqualsNoCase(mx.szExchange, domain);
  }
  // Domains with the same key are served in one transaction per exchanger: those whose lookup
  // named the same exchangers (the same names at the same preferences). Any other outcome of the
  // lookup, or none named, keeps a domain on its own.
  std::string Key() const {
    std::vector<std::string> names;
    for (const CMxRecord& mx : exchangers)
      if (!IsFallback(mx)) names.push_back(std::to_string(mx.wPreference) + " " + base::AsciiLower(mx.szExchange));
    if (resolved != MX_PARSED || names.empty()) return "domain\n" + base::AsciiLower(domain);
    std::sort(names.begin(), names.end());
    std::string key = "mx";
    for (const std::string& n : names) key += "\n" + n;
    return key;
  }
};

// One recipient of a batch under delivery.
struct Copy {
  size_t file = 0;      // its spool file, in the batch's files
  uint64_t fieldAt = 0;  // where its field begins in the file
  std::string recipient;
  std::string domain;
  DeliveryResult result = DeliveryResult::Temporary(DELIVER_ERR_NONE);
  // No address or domain: returned to its sender at once, without an attempt (the report goes to
  // the envelope sender only: a header of the message cannot send a copy of it to a third party).
  bool invalid = false;
  bool sent = false;
  bool settled = false;  // sent, or failed for good in this attempt (no further exchanger tried)
  // Not tried: its domain had its share of the threads busy. No attempt is counted for it.
  bool skipped = false;
  // Moved into a spool file of its own for another send thread (and marked served in this one).
  bool handedOn = false;
  size_t group = 0;  // the batch's domains with the same exchangers it belongs to
};

// The message whole, as a report attaches it; false (logged) when it cannot be read.
bool ReportedText(ByteSource& file, const std::string& path, std::string* text) {
  text->clear();
  if (WithoutPrivateFields(file, [text](std::string_view bytes) {
        text->append(bytes);
        return true;
      }))
    return true;
  Log("Unable to read %s.  Received error %d", path.c_str(), errno);
  return false;
}

// Marks the recipient fields at offsets of the spool file at path as served, durably; false with
// errno. Opened for this alone: a partial delivery is rare, the files of a batch are read only.
bool MarkServed(const std::string& path, const std::vector<uint64_t>& offsets) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  for (uint64_t at : offsets)
    if (::pwrite(fd.get(), &kServedMark, 1, static_cast<off_t>(at)) != 1) return false;
  return ::fdatasync(fd.get()) == 0 && fd.Close();
}

// The spool file in source with only the recipient fields that begin at the offsets keep: the
// copy for those recipients alone. False with errno.
bool WriteSubset(ByteSource& source, const std::set<uint64_t>& keep, base::AtomicFile& out) {
  MessageReader reader(source);
  MessageReader::Part part;
  std::string_view bytes;
  bool drop = false;
  for (uint64_t offset = 0; reader.Next(&part, &bytes); offset += bytes.size()) {
    if (part == MessageReader::Part::FieldStart) {
      const bool recipient = base::EqualsNoCase(reader.name(), kDestinationField) ||
                             base::EqualsNoCase(reader.name(), kServedField);
      drop = recipient && keep.count(offset) == 0;
    } else if (part != MessageReader::Part::FieldMore) {
      drop = false;
    }
    if (!drop && !out.Write(bytes)) {
      out.KeepErrno();
      return false;
    }
  }
  return !reader.failed();
}

// A session to the exchanger mx: the kept one when it leads to one of its addresses and is
// still good, else a new one. Null when none could be opened (logged).
CSmtpClient* OpenSession(const CMxRecord& mx, const SmtpTimeouts& timeouts, uint16_t port, const std::string& helo,
                         SendConnection* kept, std::unique_ptr<CLoggingSmtpClient>* own) {
  std::vector<in_addr> addresses;
  const bool found = GetHostAddresses(mx.szExchange, &addresses);
  if (found && kept != nullptr && kept->client && kept->client->PeerPort() == port &&
      std::any_of(addresses.begin(), addresses.end(),
                  [&](const in_addr& a) { return a.s_addr == kept->client->PeerAddress().s_addr; })) {
    if (kept->client->Renew()) return kept->client.get();
    kept->client.reset();
  }
  auto client = std::make_unique<CLoggingSmtpClient>();
  client->SetStopEvent(&g_hStopEvent);  // a stop ends every wait at once
  client->SetTimeouts(timeouts);
  int error = kWinsockNoData;  // no address for the exchanger: "Host not found!"
  for (const in_addr& a : addresses) {
    if (client->Connect(a, port, mx.szExchange, helo)) {
      *own = std::move(client);
      return own->get();
    }
    error = WinsockErrorFromErrno(client->GetConnectError());
  }
  Log("Unable to connect to %s. Error %d [%s]", mx.szExchange.c_str(), error, GetWinsockErrorText(error).c_str());
  return nullptr;
}

}  // namespace

uint32_t DeliveriesTo(const std::string& domain) {
  std::lock_guard<std::mutex> lock(g_destinationMutex);
  auto it = g_destinations.find(base::AsciiLower(domain));
  return it == g_destinations.end() ? 0 : it->second;
}

void SetScanIntervalForTesting(uint32_t ms) { g_scanIntervalMs.store(ms); }

void SetSendTimeoutsForTesting(const SmtpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  g_timeouts = timeouts;
}

namespace {

// The files of a batch whose every recipient is sent go at once, before the next exchanger or
// domain: a crash then sends them no second time.
void RemoveSent(std::vector<QueuedFile>& files, const std::vector<Copy>& copies) {
  std::vector<size_t> unsent(files.size(), 0);
  for (const Copy& c : copies)
    if (!c.sent && !c.handedOn) ++unsent[c.file];
  std::vector<std::string> paths;
  for (size_t f = 0; f < files.size(); ++f) {
    if (files[f].removed || unsent[f] != 0) continue;
    files[f].removed = true;
    paths.push_back(files[f].record->szPath);
  }
  RemoveQueued(paths);  // a failure is logged; the file is sent again
}

// Moves the recipients of spool file f that belong to other groups of exchangers than its first
// into spool files of their own, one per group, for other send threads: one slow exchanger then
// holds up only its own recipients, as when each domain had a file of its own. The new files are
// published durably, in progress and with the attempts of f's record, before their recipients
// are marked served in f: a crash in between (or a mark that fails) may send those recipients
// twice, never not at all. Adds the new files' records to handed, by group. Only the groups whose
// lookup was answered (answered[g]) count: a name server that failed or timed out, or a domain
// that does not exist, ends an attempt soon, and a file made for it would only add to the disk's
// work. A group whose file cannot be made (a write fails, or a file of that name is in progress)
// stays in f and is served here.
void SplitByExchangers(size_t f, std::vector<QueuedFile>& files, std::vector<Copy>& copies,
                       const std::vector<bool>& answered, std::map<size_t, SendBatch>* handed) {
  std::map<size_t, std::vector<Copy*>> byGroup;
  for (Copy& c : copies)
    if (c.file == f && !c.invalid && !c.settled && answered[c.group]) byGroup[c.group].push_back(&c);
  if (byGroup.size() < 2) return;
  const RetryInfo& record = *files[f].record;
  const std::string dir = record.szPath.substr(0, record.szPath.rfind('/') + 1);
  const std::string name = record.szPath.substr(dir.size());
  FdSource source(files[f].fd.get(), 0, files[f].size);
  struct Split {
    size_t group;
    std::vector<Copy*> copies;
    RetryInfo record;
    std::unique_ptr<base::AtomicFile> file;
  };
  std::vector<Split> splits;
  for (auto it = std::next(byGroup.begin()); it != byGroup.end(); ++it) {
    std::set<uint64_t> keep;
    for (const Copy* c : it->second) keep.insert(c->fieldAt);
    // Named after f and the group's first recipient field: a split made again after a crash
    // replaces the file it made before.
    Split split{it->first, it->second, RetryInfo(), nullptr};
    split.record.szPath = dir + DerivedSpoolFileName(name + "#" + std::to_string(*keep.begin()));
    split.record.wAttempts = record.wAttempts;
    if (IsInProgress(split.record.szPath)) continue;
    split.file = std::make_unique<base::AtomicFile>(split.record.szPath, 0600);
    if (!split.file->Open() || !WriteSubset(source, keep, *split.file) || !split.file->Park() ||
        (split.record.wAttempts != 0 && !WriteRetryInfo(split.record))) {
      split.file->KeepErrno();
      Log("Unable to write %s.  Error %d", split.record.szPath.c_str(), errno);
      continue;
    }
    splits.push_back(std::move(split));
  }
  if (splits.empty()) return;
  std::vector<base::AtomicFile*> commit;
  for (Split& split : splits) {
    AddInProgress(split.record.szPath);  // before the scan can see it
    commit.push_back(split.file.get());
  }
  std::string failed;
  if (!CommitTogetherInFolder(commit, dir, &failed)) {
    // Not proven durable: the recipients are served here instead.
    Log("Unable to write changes to %s.  Error %d", failed.c_str(), errno);
    for (Split& split : splits) {
      const std::string& path = split.record.szPath;
      if (split.file->renamed() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        Log("Unable to delete %s.  Error %d", path.c_str(), errno);
      (void)::unlink(RetryPath(path).c_str());
      (void)RemoveInProgress(path);
    }
    return;
  }
  std::vector<uint64_t> marks;
  for (Split& split : splits) {
    for (Copy* c : split.copies) {
      c->handedOn = c->settled = true;
      marks.push_back(c->fieldAt);
    }
    (*handed)[split.group].push_back(split.record);
  }
  if (!MarkServed(record.szPath, marks)) Log("Unable to write changes to %s.  Error %d", record.szPath.c_str(), errno);
}

// One attempt for the recipients `group` (of copies) at the domains that share the exchangers of
// destination, in one transaction per exchanger.
void SendToExchangers(const std::vector<const Destination*>& destinations, const std::vector<Copy*>& group,
                      std::vector<Copy>& copies, std::vector<QueuedFile>& files, FdSource& message,
                      const std::string& sender, SendConnection* kept) {
  // The exchangers in the first domain's order; where its own address comes, that of each
  // domain, for its own recipients alone.
  const Destination& destination = *destinations.front();
  struct Route {
    const CMxRecord* mx;
    const std::string* only;  // the domain whose recipients alone go this way, or null
  };
  std::vector<Route> exchangers;
  for (const CMxRecord& mx : destination.exchangers) {
    if (!destination.IsFallback(mx) || destinations.size() == 1) {
      exchangers.push_back({&mx, nullptr});
      continue;
    }
    for (const Destination* d : destinations)
      for (const CMxRecord& own : d->exchangers)
        if (d->IsFallback(own)) exchangers.push_back({&own, &d->domain});
  }
  const int resolved = destination.resolved;
  const bool noDomain = resolved == MX_NO_DOMAIN;
  // The name does not exist: permanent, whatever the fallback to the domain itself then meets.
  const DeliveryResult unresolved = noDomain ? DeliveryResult::Permanent(DELIVER_ERR_NODOMAIN)
                                             : DeliveryResult::Temporary(DELIVER_ERR_NONE);
  for (Copy* c : group) c->result = unresolved;
  if (resolved == MX_ERROR) return;
  const SendSettings settings = GetSendSettings();
  const std::string helo = g_Settings.GetSMTPLocalDomainName();
  SmtpTimeouts timeouts;
  {
    std::lock_guard<std::mutex> lock(g_timeoutsMutex);
    timeouts = g_timeouts;
  }
  // Once an exchanger has refused the recipient, later ones cannot make it temporary.
  auto refused = [](const Copy& c) { return c.result.Is(DeliveryOutcome::Permanent, SMTP_ERR_BADRECIPIENT); };
  for (const Route& route : exchangers) {
    if (g_hStopEvent.IsSet()) break;
    const CMxRecord& mx = *route.mx;
    if (std::all_of(group.begin(), group.end(), [](const Copy* c) { return c->settled; })) break;
    std::vector<Copy*> open;
    for (Copy* c : group)
      if (!c->settled && (route.only == nullptr || base::EqualsNoCase(c->domain, *route.only))) open.push_back(c);
    if (open.empty()) continue;
    std::unique_ptr<CLoggingSmtpClient> own;
    CSmtpClient* client = OpenSession(mx, timeouts, settings.outgoingPort, helo, kept, &own);
    if (client == nullptr) {
      for (Copy* c : open)
        if (!refused(*c) && !noDomain) c->result = DeliveryResult::Temporary(DELIVER_ERR_NONE);
      continue;
    }
    if (own && client->IsConnectedToSelf()) {
      client->Quit();
      for (Copy* c : open) c->result = DeliveryResult::Permanent(DELIVER_ERR_SELF);
      if (route.only == nullptr) break;
      for (Copy* c : open) c->settled = true;  // the other domains' own addresses are still to try
      continue;
    }
    std::vector<std::string> to;
    for (Copy* c : open) to.push_back(c->recipient);
    std::vector<DeliveryResult> results;
    (void)client->Send(sender, to, [&message](const CSmtpClient::Writer& write) {
      return WithoutPrivateFields(message, write);
    }, &results);  // the results tell each recipient's outcome
    for (size_t i = 0; i < open.size(); ++i) {
      Copy& c = *open[i];
      const DeliveryResult& r = results[i];
      if (r.Is(DeliveryOutcome::Delivered)) {
        c.sent = c.settled = true;
        Log("Sent from: %s To: %s via %s", sender.c_str(), c.recipient.c_str(), mx.szExchange.c_str());
        WithSmtpStatus([](ISmtpStatus* s) { (void)s->IncOutgoingMessages(); });  // statistics only
      } else if (r.Is(DeliveryOutcome::Permanent, SMTP_ERR_TOOLARGE)) {
        c.result = r;
        c.settled = true;
      } else if (noDomain) {
        c.settled = true;
      } else if (!refused(c)) {
        c.result = r;
      }
    }
    RemoveSent(files, copies);
    if (own && kept != nullptr && client->IsConnected())
      kept->client = std::move(own);  // the session kept before, if any, says QUIT
    else if (own)
      client->Quit();
  }
}

}  // namespace

bool DeliverBatch(SendBatch& batch, SendConnection* kept, std::vector<SendBatch>* others) {
  // The first readable file gives the message and its sender; the others are read only for
  // their envelope.
  std::vector<QueuedFile> files;
  std::vector<Copy> copies;
  std::string sender;
  for (RetryInfo& record : batch) {
    const std::string& path = record.szPath;
    bool busy = false;
    base::UniqueFd fd = OpenLocked(path, O_RDONLY, 0, &busy);
    if (!fd) {
      // Only a file that has gone takes its record with it; a busy one is tried again.
      if (!busy && errno == ENOENT) (void)::unlink(RetryPath(path).c_str());  // nothing left to retry
      continue;
    }
    struct stat st {};
    Envelope envelope;
    if (::fstat(fd.get(), &st) != 0) {
      Log("Unable to read %s.  Received error %d", path.c_str(), errno);
      continue;
    }
    FdSource file(fd.get(), 0, static_cast<uint64_t>(st.st_size));
    if (!ReadEnvelope(file, &envelope)) {
      Log("Unable to read %s.  Received error %d", path.c_str(), errno);
      continue;
    }
    std::vector<std::string>& recipients = envelope.recipients;
    if (recipients.empty() && envelope.served != 0) {
      RemoveQueued(path);  // every recipient served, the removal cut off: nothing left to do
      continue;
    }
    if (recipients.empty()) {
      // Returned: it names no recipient to serve.
      recipients.emplace_back();
      envelope.fieldsAt.push_back(0);
    }
    for (std::string& r : recipients) r = CleanAddress(r);
    std::string from = CleanAddress(envelope.sender);
    if (from == "<>") from.clear();  // the null reverse-path, which the address reader keeps whole
    if (files.empty())
      sender = from;
    else if (from != sender)
      continue;  // not of this batch: the next scan takes it up
    for (size_t i = 0; i < recipients.size(); ++i) {
      const std::string& r = recipients[i];
      Copy c;
      c.file = files.size();
      c.fieldAt = envelope.fieldsAt[i];
      c.recipient = r;
      c.domain = GetDomainPart(r);
      c.invalid = c.settled = r.empty() || c.domain.empty();
      copies.push_back(std::move(c));
    }
    QueuedFile queued;
    queued.record = &record;
    queued.fd = std::move(fd);
    queued.size = static_cast<uint64_t>(st.st_size);
    files.push_back(std::move(queued));
  }
  if (files.empty()) return true;

  // The domains in the order of their first recipient. A batch holds copies of one message; the
  // router gives each of its files recipients at one domain, a file made by hand may name several.
  std::vector<Destination> destinations;
  for (const Copy& c : copies) {
    if (!c.invalid && std::none_of(destinations.begin(), destinations.end(),
                                   [&](const Destination& d) { return base::EqualsNoCase(d.domain, c.domain); }))
      destinations.emplace_back().domain = c.domain;
  }
  FdSource message(files.front().fd.get(), 0, files.front().size);
  std::optional<DestinationSlot> firstSlot;
  if (!destinations.empty()) {
    // Its share of the threads busy for the first domain: nothing done.
    firstSlot.emplace(destinations.front().domain);
    if (!firstSlot->held()) return false;
  }
  // The domains that share exchangers, in the order of their first domain; each copy's group
  // (an invalid one counts with the first).
  std::vector<std::vector<size_t>> groups;
  {
    std::map<std::string, size_t> byKey;
    std::map<std::string, size_t, base::LessNoCaseFn> groupOfDomain;
    for (size_t i = 0; i < destinations.size(); ++i) {
      Destination& d = destinations[i];
      d.resolved = GetMXRecords(d.domain.c_str(), d.exchangers);
      auto [at, added] = byKey.emplace(d.Key(), groups.size());
      if (added) groups.emplace_back();
      groups[at->second].push_back(i);
      groupOfDomain[d.domain] = at->second;
    }
    for (Copy& c : copies) c.group = c.invalid ? 0 : groupOfDomain.at(c.domain);
  }
  // The files whose recipients all belong to a later group go to other send threads, a batch per
  // group, so that one slow exchanger holds up only its own recipients; a file that spans groups
  // keeps its first, the others are split off into files of their own. The rest stay here.
  if (others != nullptr && groups.size() > 1) {
    std::map<size_t, SendBatch> moved;
    std::vector<bool> answered(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) answered[g] = destinations[groups[g].front()].resolved == MX_PARSED;
    for (size_t f = 0; f < files.size(); ++f) SplitByExchangers(f, files, copies, answered, &moved);
    std::vector<std::optional<size_t>> groupOfFile(files.size());
    for (const Copy& c : copies) {
      if (c.handedOn) continue;
      std::optional<size_t>& g = groupOfFile[c.file];
      g = !g || *g == c.group ? c.group : 0;  // a file that spans groups still stays here
    }
    for (size_t f = 0; f < files.size(); ++f) {
      if (groupOfFile[f].value_or(0) == 0) continue;
      files[f].moved = true;
      files[f].fd.reset();  // unlocked before another thread takes it
      moved[*groupOfFile[f]].push_back(*files[f].record);
    }
    for (Copy& c : copies)
      if (files[c.file].moved) c.settled = true;  // no longer this thread's
    for (auto& [g, rest] : moved) others->push_back(std::move(rest));
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<Copy*> group;
    for (Copy& c : copies)
      if (!c.settled && !c.invalid && c.group == g) group.push_back(&c);
    if (group.empty()) continue;
    // The group of the first domain goes under its slot, taken above: the other domains of the
    // group ride in its transactions and take no thread of their own. Another group takes the
    // slot of its own first domain, and without it waits for a later attempt, which this one
    // does not count.
    std::optional<DestinationSlot> slot;
    if (g != 0) {
      slot.emplace(destinations[groups[g].front()].domain);
      if (!slot->held()) {
        for (Copy* c : group) c->skipped = c->settled = true;
        continue;
      }
    }
    std::vector<const Destination*> shared;
    for (size_t i : groups[g]) shared.push_back(&destinations[i]);
    SendToExchangers(shared, group, copies, files, message, sender, kept);
  }

  // What the attempt leaves: each file's record counts it, its recipients refused for good (or
  // past the last attempt) are returned to the sender, and those served are marked in the file.
  std::string text;
  bool textRead = false;
  auto counted = [](const Copy& c) {
    // Cut short by the stop: not an attempt.
    if (c.sent || c.invalid || c.skipped || c.handedOn) return false;
    return !(g_hStopEvent.IsSet() && !c.result.Is(DeliveryOutcome::Permanent));
  };
  for (size_t f = 0; f < files.size(); ++f) {
    QueuedFile& file = files[f];
    if (file.removed || file.moved) continue;
    RetryInfo& record = *file.record;
    const std::string& path = record.szPath;
    const bool attempted = std::any_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.file == f && counted(c); });
    bool recorded = false;
    if (attempted) {
      record.wAttempts = CountAttempt(record.wAttempts);
      record.ftNextAttempt = CurrentFileTime() + kFileTimeHour;
      recorded = WriteRetryInfo(record);
      if (!recorded) Log("Unable to write changes to info file: %s.  Error %d", RetryPath(path).c_str(), errno);
    }
    const bool over = recorded && record.wAttempts > kMaxAttempts;
    size_t left = 0;
    std::vector<uint64_t> served;
    for (const Copy& c : copies) {
      if (c.file != f || c.handedOn) continue;
      if (c.sent) {
        served.push_back(c.fieldAt);
        continue;
      }
      std::string reason;
      if (c.invalid)
        reason = BounceReason(DELIVER_ERR_NONE, false, c.recipient);
      else if (recorded && counted(c) && (over || c.result.Is(DeliveryOutcome::Permanent)))
        reason = BounceReason(c.result.reason, over, c.recipient);
      else if (recorded && counted(c))
        Log("Attempt %d From: %s To: %s failed.", record.wAttempts, sender.c_str(), c.recipient.c_str());
      // The report attaches the message, read whole only when a report is made; one that could
      // not be written leaves its recipient queued.
      const bool returned = !reason.empty() && (textRead || (textRead = ReportedText(message, path, &text))) &&
                            SendBounce(text, sender, reason);
      if (returned)
        served.push_back(c.fieldAt);
      else
        ++left;
    }
    if (left == 0) {
      RemoveQueued(path);
    } else if (!served.empty() && !MarkServed(path, served)) {
      // Not marked: the recipients served already would get the message again.
      Log("Unable to write changes to %s.  Error %d", path.c_str(), errno);
    }
  }
  // Recipients whose domain had its share busy wait for the next scan, which comes soon.
  if (std::any_of(copies.begin(), copies.end(), [](const Copy& c) { return c.skipped; })) g_rescan.Set();
  // The files handed on leave this batch: the thread that takes them is now their owner.
  std::set<std::string> moved;
  for (const QueuedFile& file : files)
    if (file.moved) moved.insert(file.record->szPath);
  if (!moved.empty()) std::erase_if(batch, [&](const RetryInfo& r) { return moved.count(r.szPath) != 0; });
  return true;
}

bool DeliverMessage(RetryInfo& record) {
  SendBatch batch{record};
  const bool done = DeliverBatch(batch);
  record = batch.front();
  return done;
}

namespace {

// Reads the events of the watch that are there; true when one of them may be a new spool file.
bool NewSpoolFileEvents(int watch) {
  alignas(inotify_event) char events[4096];
  bool fresh = false;
  ssize_t n;
  while ((n = ::read(watch, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(events + at);
      // Our own retry records and temporary files are no news.
      if (e->len > 0 && IsSpoolFileName(e->name)) fresh = true;
      if (e->mask & IN_Q_OVERFLOW) fresh = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return fresh;
}

// A new spool file came: waits until no other has come for kNewFileQuietMs, kNewFileSettleMs at
// most. True when the stop event is set.
bool AwaitTheOtherCopies(int watch) {
  auto quietFrom = std::chrono::steady_clock::now();
  const auto end = quietFrom + std::chrono::milliseconds(kNewFileSettleMs);
  for (;;) {
    if (g_hStopEvent.IsSet()) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto quietEnd = quietFrom + std::chrono::milliseconds(kNewFileQuietMs);
    if (now >= end || now >= quietEnd) return false;
    const auto until = std::min(end, quietEnd);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    pollfd fds[2] = {{watch, POLLIN, 0}, {g_hStopEvent.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>((left + 999) / 1000)) > 0 && (fds[0].revents & POLLIN) &&
        NewSpoolFileEvents(watch))
      quietFrom = std::chrono::steady_clock::now();
  }
}

// Waits up to timeoutMs for the stop event, a new spool file in the outgoing folder (watch: an
// inotify descriptor, or -1) or files given back by a send thread (then a pause first, so that a
// destination that stays busy is not scanned for over and over). True when the stop event is set.
bool WaitForWork(int watch, uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (g_hStopEvent.IsSet()) return true;
    if (g_rescan.TryWait()) return g_hStopEvent.Wait(kGivenBackRescanMs);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[3] = {{watch, POLLIN, 0}, {g_hStopEvent.Fd(), POLLIN, 0}, {g_rescan.Fd(), POLLIN, 0}};
    // An event without a descriptor is looked at every 100 ms.
    const bool sliced = fds[1].fd < 0 || fds[2].fd < 0;
    const int slice = sliced ? static_cast<int>(std::min<long long>(left, 100)) : static_cast<int>(left);
    if (::poll(fds, 3, slice) <= 0 || watch < 0 || !(fds[0].revents & POLLIN)) continue;
    if (NewSpoolFileEvents(watch)) return AwaitTheOtherCopies(watch);
  }
}

}  // namespace

bool StartSendManager() {
  LoadSendSettings();
  Log("SMTP Send Starting");
  return g_MailThreadRegistry.AddThread(
      [] {
        // Shared with the send threads, which may still be waiting on it when this thread ends.
        auto queue = std::make_shared<CSendQueue>();
        if (!queue->Create(kQueueCapacity)) {
          Log("Unable to start Queue");
          return;
        }
        const uint32_t threads = GetSendSettings().sendThreads;
        for (uint32_t i = 1; i <= threads; ++i) {
          std::string name = "Send Thread " + std::to_string(i);
          bool started = g_MailThreadRegistry.AddThread(
              [queue] {
                SendConnection kept;
                while (!g_hStopEvent.IsSet()) {
                  SendBatch batch = queue->Get(kSendThreadWaitMs);
                  if (batch.empty()) {
                    kept.Close();  // nothing to do: the exchanger gets its QUIT
                    continue;
                  }
                  std::vector<SendBatch> others;
                  const bool done = DeliverBatch(batch, &kept, &others);
                  for (SendBatch& other : others) {
                    // Still in progress: taken by another thread, or, the queue full, served here.
                    if (queue->Put(other, 0)) continue;
                    if (!DeliverBatch(other, &kept)) g_rescan.Set();
                    for (const RetryInfo& r : other) (void)RemoveInProgress(r.szPath);
                  }
                  // Room in the queue usually comes within the pause: a thread takes a batch.
                  if (!done && queue->Put(batch, kBusyDestinationPauseMs)) {
                    // Its destination has its share of the threads: back to the end of the
                    // queue, and a pause, so a queue of that destination alone is not spun through.
                    (void)g_hStopEvent.Wait(kBusyDestinationPauseMs);  // set: the loop ends
                    continue;
                  }
                  for (const RetryInfo& r : batch) (void)RemoveInProgress(r.szPath);  // added by the scan
                  if (!done) g_rescan.Set();  // the queue was full: back to the spool
                }
              },
              name.c_str());
          if (!started) Log("Unable to start %s", name.c_str());
        }
        // New spool files wake the scan; without the watch it runs every 5 seconds only. The
        // first scan comes as soon as the watch is in place, for the files published before it.
        base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (watch && ::inotify_add_watch(watch.get(), GetOutgoingDirectory().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
          watch.reset();
        bool failed = false;
        do {
          if (ScanOutgoingSpool(*queue) < 0) {
            failed = true;
            break;
          }
        } while (!WaitForWork(watch.get(), g_scanIntervalMs.load()));
        if (failed) Fail();
        g_hStopEvent.Set();
        while (!queue->Get(0).empty()) {
        }
      },
      "SMTP Send Manager");
}

}  // namespace merrowtide::mail
