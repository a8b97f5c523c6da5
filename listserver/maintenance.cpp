#include "listserver/maintenance.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/confirm_store.h"
#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/list_mail.h"
#include "listserver/list_refresh.h"
#include "listserver/moderation.h"
#include "listserver/runtime.h"
#include "listserver/templates.h"
#include "mailformat/header.h"
#include "mailformat/lines.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/unique_fd.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::TrimBlanks;
using merrowtide::base::UniqueFd;
using merrowtide::mail::MailMessage;

constexpr char kProbeKeyFile[] = "Probe.key";
constexpr size_t kProbeKeyBytes = 32;
constexpr size_t kTokenBytes = 16;

std::string StorageFolder() {
  std::string dir = g_Settings.GetSMTPLocalStorage();
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

// One plain file name: no separator, no control character, not hidden, not "." or "..".
bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The probe key: made once with getrandom and kept, since returns arrive days after the probe.
bool LoadProbeKey(std::string& key) {
  const std::string dir = StorageFolder();
  const std::string path = dir + "/" + kProbeKeyFile;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
      key.assign(kProbeKeyBytes, '\0');
      size_t got = 0;
      while (got < kProbeKeyBytes) {
        const ssize_t n = ::read(fd.get(), key.data() + got, kProbeKeyBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == kProbeKeyBytes) return true;
      Log("The probe key file %s is damaged; a new key is made", path.c_str());
    }
  }
  key.assign(kProbeKeyBytes, '\0');
  if (!RandomBytes(key.data(), kProbeKeyBytes)) {
    Log("Unable to draw a probe key.  Error %d", errno);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  merrowtide::base::AtomicFile file(path, 0600);
  if (!file.Open() || !file.Write(key) || !file.Commit()) {
    Log("Unable to write the probe key file %s.  Error %d", path.c_str(), file.errnum());
    return false;
  }
  return true;
}

// The key of one pass, read (or made) when first needed. A failure is not kept, so the next use
// tries (and logs) again, as each use did before.
class ProbeKey {
 public:
  const std::string* Get() {
    if (!m_loaded) m_loaded = LoadProbeKey(m_key);
    return m_loaded ? &m_key : nullptr;
  }

 private:
  bool m_loaded = false;
  std::string m_key;
};

std::string ProbeToken(ProbeKey& probeKey, const std::string& address, long listId) {
  const std::string* loaded = probeKey.Get();
  if (loaded == nullptr) return "";
  const std::string& key = *loaded;
  const std::string data = AsciiLower(address) + ":" + std::to_string(listId);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &length) == nullptr ||
      length < kTokenBytes)
    return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (size_t i = 0; i < kTokenBytes; ++i) {
    token += kHex[mac[i] >> 4];
    token += kHex[mac[i] & 15];
  }
  return token;
}

std::string ProbeTag(ProbeKey& probeKey, const std::string& address, long listId) {
  const std::string token = ProbeToken(probeKey, address, listId);
  if (token.empty()) return "";
  return "(" + address + ":" + std::to_string(listId) + ":" + token + ")";
}

std::string ProbeAddress() { return g_Settings.GetProbeEmailAddress() + "@" + g_Settings.GetControlDomainName(); }

// Removes one membership; no statistics, no message to the member.
BOOL RemoveMember(const CListRecord& list, const std::string& address) {
  CSubscriberRecord sub(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetSubscriber(sub, ListName(list.m_Name), EmailAddress(address))) return FALSE;
  if (!g_pDatabaseProxy->DeleteSubscriber(sub)) return FALSE;
  Log("Removed subscriber %s from list %s due to message probe.", ForLog(address).c_str(), list.m_Name.c_str());
  return TRUE;
}

BOOL RemoveProbed(ProbeKey& probeKey, const char* address, long listId, const std::string& token) {
  const std::string expected = ProbeToken(probeKey, address, listId);
  if (expected.empty() || token.size() != expected.size() ||
      CRYPTO_memcmp(token.data(), expected.data(), expected.size()) != 0)
    return FALSE;
  CListRecord list(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetListById(list, static_cast<int32_t>(listId))) return FALSE;
  if (!list.m_Probing) return FALSE;  // only lists that probe take probe returns
  return RemoveMember(list, address);
}

void SendProbes(CListRecord& list, const std::string& probeAddress, ProbeKey& probeKey,
                const ListServerRuntime& runtime) {
  std::vector<std::string> members;
  if (!g_pDatabaseProxy->GetListMembers(list.m_AreaId, members)) return;
  std::string templateText;
  CMessageText loaded;
  if (LoadTemplate(kMessageProbe, loaded))
    templateText = loaded.ToString();
  else
    templateText = LoadBuiltInText(IDS_TEMPLATE_PROBE);
  for (const std::string& m : members) {
    if (runtime.WaitForShutdown(0)) return;
    // A member address that is not one plain address would garble the tag or fan out the send.
    if (!IsValidAddress(m.c_str())) {
      Log("Subscription probe for list %s not sent to the unusable address %s", list.m_Name.c_str(),
          ForLog(m).c_str());
      continue;
    }
    const std::string tag = ProbeTag(probeKey, m, list.m_AreaId);
    if (tag.empty()) return;  // logged where the key failed
    MailMessage probe;
    probe.AddField("Date", CurrentDate());
    probe.AddField("From", probeAddress + " " + tag);
    probe.AddField("To", m);
    const std::string subject = "Subscription probe for list " + list.m_Name + " " + tag;
    probe.AddField("Subject", subject);
    probe.AddField("Precedence", "bulk");
    probe.AddField("X-Loop", GetControlAddress());
    probe.AddLine(subject.c_str());
    CSubscriberRecord sub(&g_DatabaseManager);
    (void)g_pDatabaseProxy->GetSubscriber(sub, ListName(list.m_Name), EmailAddress(m));  // defaults when absent
    probe.body +=
        ExpandTemplate(templateText.c_str(), &sub, &list, m.c_str(), nullptr, nullptr, TRUE, TRUE);
    const int result = SendSingleMessage(probeAddress.c_str(), m.c_str(), probe.Text().c_str());
    if (result == SMTP_ERR_BADRECIPIENT) (void)RemoveMember(list, m);
  }
}

// Looks for a tag at one place; TRUE when it removed the member it names.
bool TryTag(ProbeKey& probeKey, const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    std::string address, token;
    long listId = 0;
    const std::string piece(rest);
    if (!ParseProbeTag(piece.c_str(), address, &listId, token)) return false;
    if (RemoveProbed(probeKey, address.c_str(), listId, token)) return true;
    // The tag found was not a good one: go on after its "(".
    const size_t open = rest.find('(');
    if (open == std::string_view::npos) return false;
    rest.remove_prefix(open + 1);
  }
  return false;
}

void ScanProbeMailbox(const std::string& probeAddress, ProbeKey& probeKey, const ListServerRuntime& runtime) {
  std::string account = TrimBlanks(g_Settings.GetProbePopName());
  if (account.empty()) account = g_Settings.GetProbeEmailAddress();
  account = TrimBlanks(account);
  if (account.empty()) return;
  CLoggingPop3Client client;
  client.SetStopEvent(runtime.StopEvent());
  if (!client.Connect(g_Settings.GetPOP3Server(), account, g_Settings.GetProbePassword(), false)) return;
  const int count = client.Stat();
  for (int k = 1; k <= count && client.IsConnected(); ++k) {
    if (runtime.WaitForShutdown(0)) break;
    CMessageText text;
    if (!client.Retrieve(k, &text)) continue;  // logged by the client; it stays for the next run
    if (text.GetLength() == 0 || text.GetLength() > kMaxProbeReturnBytes) {
      (void)client.Delete(k);
      continue;
    }
    const std::string data = text.ToString();
    const MailMessage message = merrowtide::mail::ParseMessage(data);
    const int lines = merrowtide::mail::CountLines(message.body);
    Log("Received message from %s to %s with %d lines.", ForLog(GetSenderAddress(message, TRUE)).c_str(),
        probeAddress.c_str(), lines);
    bool removed = TryTag(probeKey, message.Field("To")) || TryTag(probeKey, message.Field("Subject"));
    for (int n = 1; !removed && n <= lines; ++n) removed = TryTag(probeKey, merrowtide::mail::LineAt(message.body, n));
    (void)client.Delete(k);  // a failure shows at the next run, which reads it again
  }
  client.Quit();
}

}  // namespace

MaintenanceSchedule::MaintenanceSchedule(DWORD maintWaitMs)
    : m_hours(maintWaitMs > 3600000 ? static_cast<int>(maintWaitMs / 3600000) : 1) {}

MaintenanceSchedule::Due MaintenanceSchedule::OnWake(int localHour) {
  Due due;
  if (localHour == m_lastHour) return due;
  due.hourChanged = true;
  if (++m_counter >= m_hours) {
    m_counter = 0;
    due.archive = true;
  }
  m_lastHour = localHour;
  return due;
}

void RunHourlyMaintenance(bool archive, const ListServerRuntime& runtime) {
  g_ConfirmationStore.Expire();
  if (archive) ArchiveOldMessages();
  RunSubscriptionProbes(runtime);
}

void ConvertToCrLf(std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  text.swap(out);
}

std::string ListStoragePath(const std::string& name, const char* suffix) {
  if (!IsSafeFileName(name)) return "";
  return StorageFolder() + "/" + name + suffix;
}

std::string ArchivePath(const std::string& name) { return ListStoragePath(name, ".arc"); }

BOOL ArchiveMessages(std::vector<int32_t>& ids, const char* name, long areaId, int* count) {
  const std::string path = ArchivePath(name);
  if (path.empty()) {
    Log("Unable to open archive file for %s: the name is not usable as a file name", ForLog(name).c_str());
    return FALSE;
  }
  std::error_code ec;
  std::filesystem::create_directories(StorageFolder(), ec);  // an existing folder is no failure
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) {
    Log("Unable to open archive file %s.  Error %d", path.c_str(), errno);
    return FALSE;
  }
  // Taken from the front: on a failure the ids not yet written are left in the array.
  size_t next = 0;
  for (; next < ids.size(); ++next) {
    MailMessage message;
    if (!g_pDatabaseProxy->GetMessage(message, static_cast<int32_t>(areaId), ids[next])) continue;
    std::string text = message.Text();
    ConvertToCrLf(text);
    struct stat before {};
    const bool sized = ::fstat(fd.get(), &before) == 0;
    if (!sized || !WriteAll(fd.get(), text)) {
      const int error = errno;
      // Half an entry would be archived again in full by the next run: cut it off.
      if (sized) (void)!::ftruncate(fd.get(), before.st_size);
      Log("Unable to write to archive file %s.  Error %d", path.c_str(), error);
      ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(next));
      return FALSE;
    }
    if (g_pDatabaseProxy->DeleteMessage(static_cast<int32_t>(areaId), ids[next])) ++*count;
  }
  ids.clear();
  return TRUE;
}

void ArchiveOldMessages() {
  std::vector<CListRecord> lists;
  GetListSnapshot(lists);
  for (const CListRecord& list : lists) {
    if (list.m_PThresh < 1) continue;
    int count = 0;
    BOOL ok = TRUE;
    const CTime cutoff(CTime::GetCurrentTime().GetTime() - static_cast<int64_t>(list.m_PThresh) * 86400);
    std::vector<int32_t> ids;
    if (g_pDatabaseProxy->GetMessageIdsBeforeDate(ids, cutoff, list.m_AreaId) && !ids.empty()) {
      std::erase_if(ids, [&](int32_t id) { return id == list.m_WelId || id == list.m_HeadId || id == list.m_FootId; });
      if (!ids.empty()) ids.pop_back();  // the newest of the old messages stays
      if (!ids.empty()) ok = ArchiveMessages(ids, list.m_Name.c_str(), list.m_AreaId, &count);
    }
    const std::string moderatorName = ModeratorAreaName(list);
    CAreaRecord area(&g_DatabaseManager);
    if (ok && g_pDatabaseProxy->GetArea(area, moderatorName)) {
      std::vector<int32_t> held;
      if (g_pDatabaseProxy->GetMessageIdsBeforeDate(held, cutoff, area.m_AreaId) && !held.empty())
        ok = ArchiveMessages(held, moderatorName.c_str(), area.m_AreaId, &count);
    }
    if (ok)
      Log("Archived %d messages older than %d day(s) from list %s", count, static_cast<int>(list.m_PThresh),
          list.m_Name.c_str());
  }
}

std::string MakeProbeTag(const std::string& address, long listId) {
  ProbeKey probeKey;
  return ProbeTag(probeKey, address, listId);
}

BOOL ParseProbeTag(const char* text, std::string& address, long* listId, std::string& token) {
  const std::string_view all(text != nullptr ? text : "");
  for (size_t p = all.find('('); p != std::string_view::npos; p = all.find('(', p + 1)) {
    const size_t q = all.find(')', p);
    if (q == std::string_view::npos) return FALSE;
    const size_t c = all.find(':', p);
    if (c == std::string_view::npos || c > q) continue;
    std::string_view rest = all.substr(c + 1, q - c - 1);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
    long id = 0;
    const size_t digits = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && id < 100000000000L) id = id * 10 + (rest[i++] - '0');
    if (i == digits || i >= rest.size() || rest[i] != ':') continue;
    address.assign(all.substr(p + 1, c - p - 1));
    *listId = negative ? -id : id;
    token.assign(rest.substr(i + 1));
    return TRUE;
  }
  return FALSE;
}

BOOL RemoveProbedSubscriber(const char* address, long listId, const std::string& token) {
  ProbeKey probeKey;
  return RemoveProbed(probeKey, address, listId, token);
}

void RunSubscriptionProbes(const ListServerRuntime& runtime) {
  std::vector<CListRecord> lists;
  GetListSnapshot(lists);
  bool someListProbes = false;
  bool resynchronise = false;
  if (TrimBlanks(g_Settings.GetProbeEmailAddress()).empty()) {
    // Probes from "@domain" would come back nowhere, while refused ones still removed members.
    for (const CListRecord& list : lists)
      if (list.m_Probing) {
        Log("Subscription probes are not sent: no probe address is set");
        break;
      }
    return;
  }
  const std::string probeAddress = ProbeAddress();
  ProbeKey probeKey;
  for (CListRecord& list : lists) {
    if (runtime.WaitForShutdown(0)) break;
    if (!list.m_Probing) continue;
    someListProbes = true;
    const int64_t now = CTime::GetCurrentTime().GetTime();
    if (!(list.m_ProbeSent.GetTime() + static_cast<int64_t>(list.m_ProbeFreq) * 86400 < now)) continue;
    SendProbes(list, probeAddress, probeKey, runtime);
    CListRecord current(&g_DatabaseManager);
    if (g_pDatabaseProxy->GetListById(current, list.m_AreaId)) {
      current.m_ProbeSent = CTime::GetCurrentTime();
      (void)g_pDatabaseProxy->UpdateList(current);  // a failure is logged by the data store
    } else {
      Log("Unable to update Probe Sent date for list %s because it doesn't exist any longer.", list.m_Name.c_str());
      resynchronise = true;
    }
  }
  if (resynchronise) RefreshListCache();
  if (someListProbes) ScanProbeMailbox(probeAddress, probeKey, runtime);
}

unsigned MaintenanceThreadProc(const ListServerRuntime& runtime) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  MaintenanceSchedule schedule(runtime.Intervals().maintWait);
  while (!runtime.WaitForShutdown(runtime.Intervals().maintenanceWakeMs)) {
    RefreshListCache();
    const MaintenanceSchedule::Due due = schedule.OnWake(CTime::GetCurrentTime().GetHour());
    if (due.hourChanged) RunHourlyMaintenance(due.archive, runtime);
  }
  return 0;
}
