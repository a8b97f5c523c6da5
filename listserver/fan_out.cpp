#include "listserver/fan_out.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "datastore/schema.h"
#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/database_proxy.h"
#include "listserver/list_mail.h"
#include "listserver/list_texts.h"
#include "listserver/runtime.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace {

using merrowtide::odbc::Value;

// The columns of the member rows, in the order CSubscriberQuery binds them.
constexpr char kMemberColumns[] =
    "select subscrib.user_id, subscrib.banned, subscrib.sub_date, subscrib.tot_post, subscrib.no_post, "
    "subscrib.conceal, subscrib.repro, subscrib.no_mail, subscrib.digest, subscrib.ack, users.email_addr";
// Those the domain order is made of.
constexpr char kMemberKeyColumns[] = "select subscrib.user_id, users.email_addr";
constexpr char kMemberRows[] =
    " from subscrib inner join users on subscrib.user_id = users.user_id where subscrib.area_id = ?";

// Messages refused for good before any copy went out, by (area, id): the passes so far. Used by
// the send thread only.
std::map<std::pair<int32_t, int32_t>, int> g_refusedPasses;

// A 5xx reply ended the last operation: the server will not change its mind on a retry.
bool RefusedForGood(const CLoggingSmtpClient& smtp) {
  const DeliveryResult result = smtp.Outcome(false);
  return result.Is(DeliveryOutcome::Permanent) && smtp.IsConnected() && result.reply >= 500 && result.reply < 600;
}

// Accepted recipients a batch may exceed before it is sent: at most 50 a transaction.
constexpr int kBatchLimit = 49;
// Refusals after which a transaction is sent (or dropped) early.
constexpr int kMaxRefusedInRow = 3;

bool IsPersonal(const std::string& text) {
  const std::string lower = merrowtide::base::AsciiLower(text);
  return lower.find("%recipientname%") != std::string::npos || lower.find("%usersettings.") != std::string::npos;
}

std::string StorageDirectory() {
  std::string directory = g_Settings.GetSMTPLocalStorage();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

// One SMTP session of a fan-out: transactions that never nest, and the recipients of the open one.
class FanOutSession {
 public:
  FanOutSession(CLoggingSmtpClient& smtp, std::string envelopeSender)
      : m_smtp(smtp), m_sender(std::move(envelopeSender)) {}

  bool InTransaction() const { return m_open; }
  // Starts a transaction; a session that had one before is reset first, so a transaction left
  // open (its recipients all refused) never gets a second MAIL FROM inside it.
  bool Begin() {
    if (m_used && !Reset()) return false;
    m_used = true;
    if (!m_smtp.MailFrom(m_sender)) return false;
    m_open = true;
    m_recipients.clear();
    return true;
  }
  // The transaction is over (data sent, or given up): nothing of it is kept.
  void End() {
    m_open = false;
    m_recipients.clear();
  }
  void Accepted(const std::string& address) { m_recipients.push_back(address); }
  // After the client reset the transaction itself (a refusal it does not keep the transaction
  // through): a new one with the recipients accepted so far.
  bool Reopen() {
    std::vector<std::string> again = std::move(m_recipients);
    m_open = false;
    if (!m_smtp.IsConnected() || !Begin()) return false;
    for (const std::string& address : again) {
      if (!m_smtp.RcptTo(address)) return false;
      m_recipients.push_back(address);
    }
    return true;
  }

 private:
  bool Reset() {
    if (!m_smtp.SendCommand("RSET\r\n")) return false;
    char reply[512];
    return m_smtp.ReadReply(reply, sizeof reply) == 250;
  }

  CLoggingSmtpClient& m_smtp;
  const std::string m_sender;
  bool m_used = false;
  bool m_open = false;
  std::vector<std::string> m_recipients;
};


// One fan-out of a message: the texts it joins to the message, the session and where it stands.
// Each member row is one step; a step that cannot go on stops the fan-out with its result.
class FanOut {
 public:
  FanOut(CLoggingSmtpClient& smtp, CMemberRows& rows, const std::string& sender, BOOL digest,
         merrowtide::mail::MailMessage& message, const CListRecord& list, std::vector<std::string>& refused,
         const CMessageText& header, const CMessageText& footer, CSendProgress* progress,
         const ListServerRuntime& runtime)
      : m_smtp(smtp),
        m_rows(rows),
        m_sender(sender),
        m_digest(digest != FALSE),
        m_message(message),
        m_list(list),
        m_refused(refused),
        m_progress(progress),
        m_runtime(runtime),
        m_toList(g_Settings.GetMessagesToList() != 0),
        m_headerText(header.ToString()),
        m_footerText(footer.ToString()),
        m_personalHeader(IsPersonal(m_headerText)),
        m_personalFooter(IsPersonal(m_footerText)),
        m_sharedHeader(Shared(m_headerText, m_personalHeader)),
        m_sharedFooter(Shared(m_footerText, m_personalFooter)),
        m_batchLimit(m_toList && !m_personalHeader && !m_personalFooter ? kBatchLimit : 0),
        m_joiner(message),
        m_session(smtp, ListAddress(list)),
        // Copies have gone out (in this pass, or in an earlier one that stopped).
        m_anyDelivered(progress != nullptr && progress->ResumeAfter().Started()) {
    // The same texts for every member: joined once.
    if (!m_personalHeader && !m_personalFooter) m_joiner.Join(message, m_sharedHeader, m_sharedFooter);
  }

  // Runs through the rows (the first one read); on Refused, *refusalReply (when given) is the
  // server's reply code.
  FanOutResult Run(int* refusalReply) {
    m_refusalReply = refusalReply;
    const bool ended = RunRows() && LastTransaction();
    if (ended || m_result == FanOutResult::Paused) {
      m_smtp.Quit();
      if (m_lostSome && m_result == FanOutResult::Delivered) m_result = FanOutResult::Partial;
    }
    return m_result;
  }

 private:
  // Texts without member variables are expanded once for the whole list.
  std::string Shared(const std::string& text, bool personal) const {
    return personal ? std::string()
                    : ExpandTemplate(text.c_str(), nullptr, &m_list, nullptr, nullptr, m_sender.c_str(), FALSE,
                                     FALSE);
  }

  // Ends the fan-out for now with result; false, for the caller to return.
  bool Stop(FanOutResult result) {
    m_result = result;
    return false;
  }

  // Every row, one step each; false when the fan-out stopped.
  bool RunRows() {
    for (bool first = true;; first = false) {
      if (!first) (void)m_rows.MoveNext();
      if (m_rows.IsEOF()) break;
      if (!Member(m_rows.Row())) return false;
    }
    if (m_rows.Failed()) {
      Log("Unable to read the members of list %s.  Sending goes on at the next pass.", m_list.m_Name.c_str());
      return Stop(FanOutResult::RetryLater);
    }
    return true;
  }

  // One member row; false when the fan-out stopped.
  bool Member(const CSubscriberQuery& row) {
    // The query starts after the saved point; in user-id order a row can be checked against it too.
    if (m_progress != nullptr && !m_progress->ResumeAfter().byDomain &&
        row.m_UserId <= m_progress->ResumeAfter().userId)
      return true;
    // Between two transactions: give way to the other lists after a while, and to shutdown.
    if (!m_session.InTransaction() && m_transactions > 0 &&
        (m_runtime.WaitForShutdown(0) || std::chrono::steady_clock::now() - m_started >=
                                              std::chrono::milliseconds(m_runtime.Intervals().fanOutSliceMs)))
      return Stop(FanOutResult::Paused);
    if (row.m_Banned || row.m_NoMail || row.m_Digest != m_digest) return true;
    const std::string& address = row.m_EmailAddr;
    if (!row.m_Repro && merrowtide::base::EqualsNoCase(address, m_sender)) return true;
    if (!IsValidAddress(address.c_str())) {
      Log("Invalid email address \"%s\" for list %s!", address.c_str(), m_list.m_Name.c_str());
      m_refused.push_back(address);
      return true;
    }
    if (!m_session.InTransaction() && !m_session.Begin()) {
      Log("Unable to send message to SMTP server for list %s! Error %d", m_list.m_Name.c_str(), errno);
      if (m_smtp.IsTemporaryFailure() || !m_smtp.IsConnected()) return Stop(FanOutResult::RetryLater);
      return Stop(m_anyDelivered ? FanOutResult::Partial : RefusedOrRetry());
    }
    if (!Recipient(address)) return false;
    if (m_refusedInRow > kMaxRefusedInRow) {
      m_refusedInRow = 0;
      if (m_accepted > 0) return Complete(false);
      // Nothing to send: the next recipient starts afresh (after RSET).
      m_session.End();
      FinishedUpTo(m_rows.Position());
    }
    return m_accepted > m_batchLimit ? Complete(false) : true;
  }

  // RCPT TO for one member; false when the fan-out stopped.
  bool Recipient(const std::string& address) {
    if (m_smtp.RcptTo(address)) {
      ++m_accepted;
      m_session.Accepted(address);
      return true;
    }
    if (m_smtp.GetErrorCode() == SMTP_ERR_BADRECIPIENT) {
      ++m_refusedInRow;
      m_refused.push_back(address);
      return true;
    }
    if (!m_smtp.IsTemporaryFailure()) {
      // Refused for good, but not as unknown: this member misses this message only.
      Log("SMTP server refused %s for list %s (reply %d); this message is not sent to that address.",
          address.c_str(), m_list.m_Name.c_str(), m_smtp.LastReplyCode());
      if (m_smtp.GetErrorCode() == SMTP_ERR_TOOLARGE || m_session.Reopen()) return true;
    }
    Log("Unable to add %s to SMTP server recipient list for list %s.  Send attempt halted, will try again later!",
        address.c_str(), m_list.m_Name.c_str());
    return Stop(FanOutResult::RetryLater);
  }

  // The rows are past their end: the transaction still open goes out. Its personal To is the
  // last accepted row's, which only matters per recipient, where no batch is left open.
  bool LastTransaction() { return m_accepted == 0 || Complete(true); }

  // Sends the open transaction for the current row. Delivered, or given up for good: true;
  // stopped for now: false, with the result set.
  bool Complete(bool last) {
    const CSubscriberQuery& row = m_rows.Row();
    if (!m_toList) {
      (void)m_message.DeleteField("To");
      m_message.AddField("To", row.m_EmailAddr.c_str());
    }
    if (m_personalHeader || m_personalFooter) {
      auto personal = [&](const std::string& text) {
        return ExpandRecipientVariables(text, &row, row.m_EmailAddr, m_list, m_sender);
      };
      m_joiner.Join(m_message, m_personalHeader ? personal(m_headerText) : m_sharedHeader,
                    m_personalFooter ? personal(m_footerText) : m_sharedFooter);
    }
    const bool sent = m_smtp.Data(CMessageText(m_message.Text()));
    const int error = errno;
    m_session.End();
    m_accepted = 0;
    m_refusedInRow = 0;
    ++m_transactions;
    if (sent) {
      m_anyDelivered = true;
      FinishedUpTo(m_rows.Position());
      return true;
    }
    if (last)
      Log("Unable to send message to SMTP server! Error %d", error);
    else
      Log("Failed to send body of message for list %s!  Error %d", m_list.m_Name.c_str(), error);
    if (m_smtp.IsTemporaryFailure() || !m_anyDelivered) return Stop(RefusedOrRetry());
    // Refused for good after other copies went out: these recipients are given up.
    m_lostSome = true;
    FinishedUpTo(m_rows.Position());
    return true;
  }

  // Why the server would not take the message, when it said so for good and nothing went out.
  FanOutResult RefusedOrRetry() {
    if (m_anyDelivered || !RefusedForGood(m_smtp)) return FanOutResult::RetryLater;
    if (m_refusalReply != nullptr) *m_refusalReply = m_smtp.LastReplyCode();
    return FanOutResult::Refused;
  }

  void FinishedUpTo(const MemberPosition& done) {
    if (m_progress != nullptr) (void)m_progress->Advance(done);  // a failure is logged; sending goes on
  }

  CLoggingSmtpClient& m_smtp;
  CMemberRows& m_rows;
  const std::string& m_sender;
  const bool m_digest;
  merrowtide::mail::MailMessage& m_message;
  const CListRecord& m_list;
  std::vector<std::string>& m_refused;
  CSendProgress* const m_progress;
  const ListServerRuntime& m_runtime;
  int* m_refusalReply = nullptr;
  const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
  const bool m_toList;
  const std::string m_headerText;
  const std::string m_footerText;
  const bool m_personalHeader;
  const bool m_personalFooter;
  const std::string m_sharedHeader;
  const std::string m_sharedFooter;
  const int m_batchLimit;
  const CListTextJoiner m_joiner;
  FanOutSession m_session;
  FanOutResult m_result = FanOutResult::Delivered;
  int m_accepted = 0;
  int m_refusedInRow = 0;
  int m_transactions = 0;
  bool m_anyDelivered;
  bool m_lostSome = false;
};

}  // namespace

CSubscriberQuery::CSubscriberQuery(CDatabaseManager* db) : CPartialDatabaseRecord(db) {}

void CSubscriberQuery::DoFieldExchange(CFieldExchange* fx) {
  RFX_Long(fx, "USER_ID", m_UserId);
  RFX_Bool(fx, "BANNED", m_Banned);
  RFX_Date(fx, "SUB_DATE", m_SubDate);
  RFX_Long(fx, "TOT_POST", m_TotPost);
  RFX_Bool(fx, "NO_POST", m_NoPost);
  RFX_Bool(fx, "CONCEAL", m_Conceal);
  RFX_Bool(fx, "REPRO", m_Repro);
  RFX_Bool(fx, "NO_MAIL", m_NoMail);
  RFX_Bool(fx, "DIGEST", m_Digest);
  RFX_Bool(fx, "ACK", m_Ack);
  RFX_Text(fx, "EMAIL_ADDR", m_EmailAddr, 255);
}

bool CSubscriberQuery::OpenBatch(int32_t areaId, int32_t afterUserId, int mostRows, bool keysOnly) {
  // Ordered by user id, so a fan-out that stopped can go on after the last member it finished.
  std::string sql = std::string(keysOnly ? kMemberKeyColumns : kMemberColumns) + kMemberRows +
                    " and subscrib.user_id > ? order by subscrib.user_id";
  merrowtide::odbc::Params params = {Value::Long(areaId), Value::Long(afterUserId)};
  // The engines of this platform cut the result themselves; the others hand over all of it.
  if (merrowtide::schema::IsTransactional(DatabaseType())) {
    sql += " LIMIT ?";
    params.push_back(Value::Long(mostRows));
  }
  return CPartialDatabaseRecord::Open(sql, params, true, false);
}

bool CSubscriberQuery::OpenUsers(int32_t areaId, const std::vector<int32_t>& userIds) {
  std::string sql = std::string(kMemberColumns) + kMemberRows + " and subscrib.user_id in (";
  merrowtide::odbc::Params params = {Value::Long(areaId)};
  for (size_t i = 0; i < userIds.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.push_back(Value::Long(userIds[i]));
  }
  sql += ")";
  return CPartialDatabaseRecord::Open(sql, params, true, false);
}

long CSubscriberQuery::RowCount() const { return m_pCursor != nullptr ? m_pCursor->GetRowCount() : 0; }

uint32_t DomainKey(std::string_view address) {
  const size_t at = address.find('@');
  const std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
  uint32_t hash = 2166136261u;
  for (char c : domain) {
    hash ^= static_cast<unsigned char>(merrowtide::base::AsciiLowerChar(c));
    hash *= 16777619u;
  }
  return hash;
}

CMemberRows::CMemberRows(int32_t areaId, const MemberPosition& after)
    : m_areaId(areaId), m_after(after), m_batch(&g_DatabaseManager) {
  // The other engines hand over whole results: they read by user id, in one go.
  if (!merrowtide::schema::IsTransactional(g_DatabaseManager.GetDatabaseType())) m_after.byDomain = false;
}

MemberPosition CMemberRows::Position() const {
  MemberPosition position;
  position.byDomain = m_after.byDomain;
  position.userId = m_batch.m_UserId;
  if (m_after.byDomain) position.domainKey = static_cast<uint32_t>(m_currentKey >> 32);
  return position;
}

bool CMemberRows::Fail() {
  m_failed = true;
  m_eof = true;
  return false;
}

bool CMemberRows::Open() {
  if (!m_after.byDomain) return ReadBatch();
  return ReadKeys() && ReadKeyedBatch();
}

bool CMemberRows::ReadBatch() {
  // The query runs on this thread; the lock keeps it apart from every proxy request, and only
  // for this one read.
  DatabaseProxyLock lock(g_csDatabaseProxy);
  m_batch.Close();
  if (!m_batch.OpenBatch(m_areaId, m_after.userId, kMemberBatch)) return Fail();
  m_rowsInBatch = m_batch.RowCount();
  if (m_batch.IsEOF()) {
    m_eof = true;
    m_batch.Close();
    return false;
  }
  return true;
}

bool CMemberRows::ReadKeys() {
  const uint64_t after = m_after.Started()
                             ? (static_cast<uint64_t>(m_after.domainKey) << 32) | static_cast<uint32_t>(m_after.userId)
                             : 0;
  m_keys.clear();
  for (int32_t last = -1;;) {
    // Page by page, each read under the lock on its own; the rows are few columns.
    DatabaseProxyLock lock(g_csDatabaseProxy);
    m_batch.Close();
    if (!m_batch.OpenBatch(m_areaId, last, kMemberKeyPage, true)) return Fail();
    long rows = 0;
    for (; !m_batch.IsEOF(); (void)m_batch.MoveNext(), ++rows) {
      last = m_batch.m_UserId;
      if (last < 0) continue;  // no key holds it; user ids are never negative
      const uint64_t key = (static_cast<uint64_t>(DomainKey(m_batch.m_EmailAddr)) << 32) | static_cast<uint32_t>(last);
      if (!m_after.Started() || key > after) m_keys.push_back(key);
    }
    m_batch.Close();
    if (rows < kMemberKeyPage) break;
  }
  std::sort(m_keys.begin(), m_keys.end());
  m_nextKey = 0;
  return true;
}

bool CMemberRows::ReadKeyedBatch() {
  // The row in hand stays current past the end: the last transaction is completed for it.
  const MemberRowValues current = m_batch;
  m_rows.clear();
  m_row = 0;
  while (m_rows.empty()) {
    if (m_nextKey >= m_keys.size()) {
      m_eof = true;
      m_batch.Close();
      static_cast<MemberRowValues&>(m_batch) = current;
      return false;
    }
    const size_t end = std::min(m_keys.size(), m_nextKey + static_cast<size_t>(kMemberBatch));
    std::vector<int32_t> ids;
    std::map<int32_t, uint64_t> keyOf;
    for (size_t k = m_nextKey; k < end; ++k) {
      const int32_t id = static_cast<int32_t>(m_keys[k] & 0xffffffffu);
      ids.push_back(id);
      keyOf[id] = m_keys[k];
    }
    m_nextKey = end;
    DatabaseProxyLock lock(g_csDatabaseProxy);
    m_batch.Close();
    if (!m_batch.OpenUsers(m_areaId, ids)) return Fail();
    // A member who left since the keys were read is not in the rows, and is skipped.
    for (; !m_batch.IsEOF(); (void)m_batch.MoveNext()) {
      auto found = keyOf.find(m_batch.m_UserId);
      if (found != keyOf.end()) m_rows.emplace_back(found->second, static_cast<const MemberRowValues&>(m_batch));
    }
    m_batch.Close();
  }
  std::sort(m_rows.begin(), m_rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  static_cast<MemberRowValues&>(m_batch) = m_rows[0].second;
  m_currentKey = m_rows[0].first;
  return true;
}

bool CMemberRows::MoveNext() {
  if (m_eof) return false;
  m_after = Position();
  if (m_after.byDomain) {
    if (++m_row < m_rows.size()) {
      static_cast<MemberRowValues&>(m_batch) = m_rows[m_row].second;
      m_currentKey = m_rows[m_row].first;
      return true;
    }
    return ReadKeyedBatch();
  }
  (void)m_batch.MoveNext();  // past the last row it reports EOF
  if (!m_batch.IsEOF()) return true;
  // A batch shorter than asked for was the last one.
  if (m_rowsInBatch < kMemberBatch) {
    m_eof = true;
    m_batch.Close();
    return false;
  }
  return ReadBatch();
}

CSendProgress::CSendProgress(int32_t areaId, int32_t messageId) : m_areaId(areaId), m_messageId(messageId) {
  int32_t savedMessage = 0;
  MemberPosition saved;
  if (ReadPosition(areaId, &savedMessage, &saved) && savedMessage == messageId) m_resumeAfter = saved;
}

std::string CSendProgress::FilePath(int32_t areaId) {
  return StorageDirectory() + "/SendProgress/" + std::to_string(areaId) + ".dat";
}

bool CSendProgress::Read(int32_t areaId, int32_t* messageId, int32_t* userId) {
  MemberPosition position;
  if (!ReadPosition(areaId, messageId, &position)) return false;
  *userId = position.userId;
  return true;
}

bool CSendProgress::ReadPosition(int32_t areaId, int32_t* messageId, MemberPosition* position) {
  std::ifstream in(FilePath(areaId));
  long long message = 0;
  long long user = 0;
  if (!(in >> message >> user)) return false;
  if (message <= 0 || message > INT32_MAX || user < -1 || user > INT32_MAX) return false;
  // Without a domain key the file was written in user-id order.
  std::string key;
  position->byDomain = static_cast<bool>(in >> key);
  position->domainKey = 0;
  if (position->byDomain) {
    char* end = nullptr;
    const unsigned long long value = key.size() > 1 && key[0] == 'd' ? std::strtoull(key.c_str() + 1, &end, 10) : 0;
    if (end == nullptr || *end != '\0' || value > UINT32_MAX) return false;
    position->domainKey = static_cast<uint32_t>(value);
  }
  *messageId = static_cast<int32_t>(message);
  position->userId = static_cast<int32_t>(user);
  return true;
}

bool CSendProgress::Advance(const MemberPosition& done) {
  const MemberPosition& saved = m_resumeAfter;
  if (done.byDomain == saved.byDomain && done.domainKey == saved.domainKey && done.userId == saved.userId) return true;
  if (!done.byDomain && !saved.byDomain && done.userId <= saved.userId) return true;
  return Write(done);
}

bool CSendProgress::Finish() {
  MemberPosition all;
  all.byDomain = false;
  all.userId = kWholeMessage;
  return Write(all);
}

bool CSendProgress::Write(const MemberPosition& position) {
  const std::string path = FilePath(m_areaId);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string error;
  std::string text = std::to_string(m_messageId) + " " + std::to_string(position.userId);
  if (position.byDomain) text += " d" + std::to_string(position.domainKey);
  text += "\n";
  if (!merrowtide::base::WriteFileAtomically(path, text, 0600, &error)) {
    Log("Unable to record the send progress of message %d: %s", static_cast<int>(m_messageId), error.c_str());
    return false;
  }
  m_resumeAfter = position;
  return true;
}

std::string ListAddress(const CListRecord& list) {
  return list.m_Name + "@" + g_Settings.GetControlDomainName();
}

std::string ExpandRecipientVariables(const std::string& text, const CSubscriberQuery* row,
                                     const std::string& recipient, const CListRecord& list,
                                     const std::string& sender) {
  CSubscriberRecord member(nullptr);
  if (row != nullptr) {
    member.m_UserId = row->m_UserId;
    member.m_Banned = row->m_Banned;
    member.m_SubDate = row->m_SubDate;
    member.m_TotPost = row->m_TotPost;
    member.m_NoPost = row->m_NoPost;
    member.m_Conceal = row->m_Conceal;
    member.m_Repro = row->m_Repro;
    member.m_NoMail = row->m_NoMail;
    member.m_Digest = row->m_Digest;
    member.m_Ack = row->m_Ack;
  }
  return ExpandTemplate(text.c_str(), row != nullptr ? &member : nullptr, &list, recipient.c_str(), nullptr,
                        sender.c_str(), TRUE, TRUE);
}

FanOutResult SendToSubscribers(CMemberRows& rows, const std::string& sender, BOOL digest,
                               merrowtide::mail::MailMessage& message, const CListRecord& list,
                               std::vector<std::string>& refused, CMessageText header, CMessageText footer,
                               CSendProgress* progress, const ListServerRuntime& runtime, int* refusalReply) {
  refused.clear();
  CLoggingSmtpClient smtp;
  if (!smtp.Connect(g_Settings.GetSMTPServer(), g_Settings.GetControlDomainName())) {
    Log("SMTP server is not listening!");
    return FanOutResult::RetryLater;
  }
  const merrowtide::mail::MailMessage original = message;
  const FanOutResult result =
      FanOut(smtp, rows, sender, digest, message, list, refused, header, footer, progress, runtime).Run(refusalReply);
  message = original;
  return result;
}

std::string ListText(const CListRecord& list, int32_t messageId) {
  if (messageId <= 0 || g_pDatabaseProxy == nullptr) return std::string();
  merrowtide::mail::MailMessage text;
  if (!g_pDatabaseProxy->GetMessage(text, list.m_AreaId, messageId)) return std::string();
  return text.body;
}

void SetNoMail(const CListRecord& list, const std::vector<std::string>& refused) {
  for (const std::string& address : refused) {
    CSubscriberRecord member(&g_DatabaseManager);
    if (!g_pDatabaseProxy->GetSubscriber(member, ListName(list.m_Name), EmailAddress(address))) continue;
    member.m_NoMail = true;
    if (g_pDatabaseProxy->UpdateSubscriber(member))
      Log("Set NOMAIL for subscriber %s for list %s, because SMTP server claims bad address.", address.c_str(),
          list.m_Name.c_str());
  }
}

bool RefusedOnceMore(int32_t area, int32_t id, int reply, const std::string& what) {
  const auto key = std::make_pair(area, id);
  const int passes = ++g_refusedPasses[key];
  if (passes < kMaxRefusedPasses) return false;
  g_refusedPasses.erase(key);
  Log("%s was refused for good by the SMTP server (reply %d) in %d passes before any copy went out.  "
      "It is taken as sent, so the messages after it go out.",
      what.c_str(), reply, passes);
  return true;
}

void ForgetRefusals(int32_t area, int32_t id) { g_refusedPasses.erase(std::make_pair(area, id)); }
