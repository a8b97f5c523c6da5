#include "mailserver/send_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "datastore/message.h"
#include "foundation/log.h"
#include "mailserver/bounce.h"
#include "mailserver/dns_resolver.h"
#include "mailserver/mail_common.h"
#include "mailserver/mail_globals.h"
#include "mailserver/send_smtp_client.h"
#include "mailserver/spool_message.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace merrowtide::mail {

namespace {

// Twice the built-in number of send threads, whatever the configured number.
constexpr size_t kQueueCapacity = 60;
constexpr uint32_t kScanIntervalMs = 5000;
constexpr uint32_t kQueueFullRetryMs = 100;
constexpr uint32_t kSendThreadWaitMs = 500;
constexpr uint32_t kBusyDestinationPauseMs = 100;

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

bool IsPermanent(int outcome) {
  return outcome == SMTP_ERR_BADRECIPIENT || outcome == DELIVER_ERR_SELF ||
         outcome == DELIVER_ERR_NODOMAIN || outcome == SMTP_ERR_TOOLARGE;
}

void SetQueuedMessages(int count) {
  WithSmtpStatus([count](ISmtpStatus* s) { (void)s->put_QueuedMessages(count); });  // statistics only
}

// Removes the spool file, then its record (a record without its file is harmless: the scan only
// looks at spool files). False, logged, when the spool file stays.
bool RemoveQueued(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log("Unable to delete %s.  Error %d", path.c_str(), errno);
    return false;
  }
  if (::unlink(RetryPath(path).c_str()) != 0 && errno != ENOENT)
    Log("Unable to delete %s.  Error %d", RetryPath(path).c_str(), errno);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!base::SyncFolder(dir)) Log("Unable to sync %s.  Error %d", dir.c_str(), errno);
  return true;
}

}  // namespace

bool CSendQueue::Create(size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
  records_.clear();
  return capacity > 0;
}

bool CSendQueue::Put(const RetryInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.size() >= capacity_) return false;
    records_.push_back(info);
  }
  ready_.notify_one();
  return true;
}

RetryInfo CSendQueue::Get(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !records_.empty(); }))
    return RetryInfo();
  RetryInfo front = std::move(records_.front());
  records_.pop_front();
  return front;
}

size_t CSendQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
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
  if (g_Settings.GetRegistry("SendScanPause", REG_DWORD, &value, sizeof value, MERROWTIDE_SMTP_KEY) &&
      value <= 60000)
    s.scanPauseMs = value;
  s.sendThreads = g_Settings.GetTotalSendThreads();
  if (s.sendThreads == 0) s.sendThreads = 1;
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

std::string BounceReason(int outcome, bool over, const std::string& recipient) {
  if (over)
    return Format("The following recipient address failed to accept this message after %d attempts\r\n\r\n%s\r\n",
                  kMaxAttempts, recipient.c_str());
  switch (outcome) {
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

int ScanOutgoingSpool(CSendQueue& queue) {
  const std::string dir = GetOutgoingDirectory();
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) {
        SetQueuedMessages(0);
        return 0;
      }
      Log("Unable to find first file in Spoolpath using %s.  Error %d", dir.c_str(), errno);
      return -1;
    }
    while (dirent* e = ::readdir(d)) {
      // Writers publish spool files under these names only (by rename); retry records end in
      // ".INF"; hidden names are files still being written.
      if (!IsSpoolFileName(e->d_name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  const uint32_t pause = GetSendSettings().scanPauseMs;
  int waiting = 0;
  for (const std::string& name : names) {
    if (g_hStopEvent.IsSet()) break;
    const std::string path = dir + name;
    if (IsInProgress(path)) continue;
    RetryInfo info;
    bool busy = false;
    if (!ReadRetryInfo(path, &info, &busy)) {
      if (busy) continue;
      if (errno != ENOENT) {
        Log("Unable to read info file %s. Error %d", RetryPath(path).c_str(), errno);
        return -1;
      }
      info = RetryInfo();
      info.szPath = path;
      if (!WriteRetryInfo(info)) {
        // Written whole or not at all: the file is simply looked at again by the next scan.
        Log("Unable to open or create info file %s. Error %d", RetryPath(path).c_str(), errno);
        return 0;
      }
    } else if (CurrentFileTime() < info.ftNextAttempt) {
      ++waiting;
      continue;
    }
    AddInProgress(path);
    bool queued = false;
    while (!(queued = queue.Put(info))) {
      if (g_hStopEvent.Wait(kQueueFullRetryMs)) break;
    }
    if (!queued) {
      (void)RemoveInProgress(path);  // dropped at stop; the next run takes it up again
      break;
    }
    if (pause > 0 && g_hStopEvent.Wait(pause)) break;
  }
  SetQueuedMessages(waiting);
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

// What a send needs from the header of an outgoing spool file: its two private fields.
bool ReadEnvelope(ByteSource& file, std::string* recipient, std::string* sender) {
  MessageReader reader(file);
  MessageReader::Part part;
  std::string_view bytes;
  FieldValueCollector value;
  std::string* into = nullptr;
  auto close = [&] {
    if (into != nullptr) *into = value.value();
    into = nullptr;
  };
  while (reader.Next(&part, &bytes)) {
    if (part == MessageReader::Part::FieldStart) {
      close();
      if (base::EqualsNoCase(reader.name(), "X-KVSMTP-Destination")) into = recipient;
      if (base::EqualsNoCase(reader.name(), "X-KVSMTP-Originator")) into = sender;
      if (into != nullptr) value.Start(bytes);
    } else if (part == MessageReader::Part::FieldMore) {
      if (into != nullptr) value.More(bytes);
    } else {
      break;
    }
  }
  close();
  return !reader.failed();
}

// The message without the two private fields, in pieces.
bool WithoutPrivateFields(ByteSource& file, const CSmtpClient::Writer& write) {
  MessageReader reader(file);
  MessageReader::Part part;
  std::string_view bytes;
  bool drop = false;
  while (reader.Next(&part, &bytes)) {
    if (part == MessageReader::Part::FieldStart)
      drop = base::EqualsNoCase(reader.name(), "X-KVSMTP-Destination") ||
             base::EqualsNoCase(reader.name(), "X-KVSMTP-Originator");
    else if (part != MessageReader::Part::FieldMore)
      drop = false;
    if (!drop && !write(bytes)) return false;
  }
  return !reader.failed();
}

}  // namespace

uint32_t DeliveriesTo(const std::string& domain) {
  std::lock_guard<std::mutex> lock(g_destinationMutex);
  auto it = g_destinations.find(base::AsciiLower(domain));
  return it == g_destinations.end() ? 0 : it->second;
}

void SetSendTimeoutsForTesting(const SmtpTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  g_timeouts = timeouts;
}

bool DeliverMessage(RetryInfo& record) {
  const std::string& path = record.szPath;
  bool busy = false;
  base::UniqueFd fd = OpenLocked(path, O_RDONLY, 0, &busy);
  if (!fd) {
    // Only a file that has gone takes its record with it; a busy one is tried again.
    if (!busy && errno == ENOENT) (void)::unlink(RetryPath(path).c_str());  // nothing left to retry
    return true;
  }
  struct stat st {};
  std::string recipient, sender;
  if (::fstat(fd.get(), &st) != 0) {
    Log("Unable to read %s.  Received error %d", path.c_str(), errno);
    return true;
  }
  FdSource file(fd.get(), 0, static_cast<uint64_t>(st.st_size));
  if (!ReadEnvelope(file, &recipient, &sender)) {
    Log("Unable to read %s.  Received error %d", path.c_str(), errno);
    return true;
  }
  recipient = base::TrimBlanks(ExtractEmailAddress(recipient.c_str()));
  sender = base::TrimBlanks(ExtractEmailAddress(sender.c_str()));
  if (sender == "<>") sender.clear();  // the null reverse-path, which the address reader keeps whole
  const std::string domain = GetDomainPart(recipient);
  // The message as a report attaches it (read whole only when a report is made).
  auto messageText = [&file](std::string* text) {
    return WithoutPrivateFields(file, [text](std::string_view bytes) {
      text->append(bytes);
      return true;
    });
  };

  if (recipient.empty() || domain.empty()) {
    // The report goes to the envelope sender only: a header of the message cannot send a copy of it
    // to a third party. A report that could not be written leaves the message queued.
    std::string text;
    if (!messageText(&text)) {
      Log("Unable to read %s.  Received error %d", path.c_str(), errno);
      return true;
    }
    if (SendBounce(text, sender, BounceReason(-1, false, recipient)))
      (void)RemoveQueued(path);  // logged; the next scan tries again
    return true;
  }

  DestinationSlot slot(domain);
  if (!slot.held()) return false;  // its share of the threads is busy

  CMxRecordArray exchangers;
  const int resolved = GetMXRecords(domain.c_str(), exchangers);
  const bool noDomain = resolved == DELIVER_ERR_NODOMAIN;
  int outcome = noDomain ? DELIVER_ERR_NODOMAIN : -1;
  const SendSettings settings = GetSendSettings();
  const std::string helo = g_Settings.GetSMTPLocalDomainName();
  SmtpTimeouts timeouts;
  {
    std::lock_guard<std::mutex> lock(g_timeoutsMutex);
    timeouts = g_timeouts;
  }

  if (resolved != -1) {
    for (const CMxRecord& mx : exchangers) {
      if (g_hStopEvent.IsSet()) break;
      CSmtpClient client;
      client.SetTimeouts(timeouts);
      std::vector<in_addr> addresses;
      bool connected = false;
      int error = 11004;  // "Host not found!"
      if (GetHostAddresses(mx.szExchange, &addresses)) {
        for (const in_addr& a : addresses) {
          if (client.Connect(a, settings.outgoingPort, mx.szExchange, helo)) {
            connected = true;
            break;
          }
          error = WinsockErrorFromErrno(client.GetConnectError());
        }
      }
      if (!connected) {
        Log("Unable to connect to %s. Error %d [%s]", mx.szExchange.c_str(), error,
            GetWinsockErrorText(error).c_str());
        if (outcome != SMTP_ERR_BADRECIPIENT && !noDomain) outcome = -1;
        continue;
      }
      if (client.IsConnectedToSelf()) {
        client.Quit();
        outcome = DELIVER_ERR_SELF;
        break;
      }
      if (client.Send(sender, recipient,
                      [&file](const CSmtpClient::Writer& write) { return WithoutPrivateFields(file, write); })) {
        client.Quit();
        Log("Sent from: %s To: %s via %s", sender.c_str(), recipient.c_str(), mx.szExchange.c_str());
        WithSmtpStatus([](ISmtpStatus* s) { (void)s->IncOutgoingMessages(); });  // statistics only
        (void)RemoveQueued(path);  // a failure is logged; the file is sent again
        return true;
      }
      int code = client.GetErrorCode();
      client.Quit();
      if (code == SMTP_ERR_TOOLARGE) {
        outcome = code;
        break;
      }
      if (noDomain) break;
      // Once an exchanger has refused the recipient, later ones cannot make it temporary.
      if (outcome != SMTP_ERR_BADRECIPIENT) outcome = code;
    }
  }
  if (g_hStopEvent.IsSet() && !IsPermanent(outcome)) return true;  // cut short: not an attempt

  record.wAttempts = static_cast<uint16_t>(record.wAttempts + 1);
  record.ftNextAttempt = CurrentFileTime() + kFileTimeHour;
  if (!WriteRetryInfo(record)) {
    Log("Unable to write changes to info file: %s.  Error %d", RetryPath(path).c_str(), errno);
    return true;
  }
  const bool over = record.wAttempts > kMaxAttempts;
  if (!over && !IsPermanent(outcome)) {
    Log("Attempt %d From: %s To: %s failed.", record.wAttempts, sender.c_str(), recipient.c_str());
    return true;
  }
  std::string text;
  if (!messageText(&text)) {
    Log("Unable to read %s.  Received error %d", path.c_str(), errno);
    return true;
  }
  if (SendBounce(text, sender, BounceReason(outcome, over, recipient))) (void)RemoveQueued(path);
  return true;
}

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
                while (!g_hStopEvent.IsSet()) {
                  RetryInfo record = queue->Get(kSendThreadWaitMs);
                  if (record.empty()) continue;
                  if (!DeliverMessage(record) && queue->Put(record)) {
                    // Its destination has its share of the threads: back to the end of the
                    // queue, and a pause, so a queue of that destination alone is not spun through.
                    (void)g_hStopEvent.Wait(kBusyDestinationPauseMs);  // set: the loop ends
                    continue;
                  }
                  (void)RemoveInProgress(record.szPath);  // the name was added by the scan
                }
              },
              name.c_str());
          if (!started) Log("Unable to start %s", name.c_str());
        }
        bool failed = false;
        while (!g_hStopEvent.Wait(kScanIntervalMs)) {
          if (ScanOutgoingSpool(*queue) < 0) {
            failed = true;
            break;
          }
        }
        if (failed) Fail();
        g_hStopEvent.Set();
        while (!queue->Get(0).empty()) {
        }
      },
      "SMTP Send Manager");
}

}  // namespace merrowtide::mail
