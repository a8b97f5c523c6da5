#include "listserver/send_processor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "datastore/schema.h"
#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/database_proxy.h"
#include "listserver/digest.h"
#include "listserver/list_cache.h"
#include "listserver/list_server_app.h"
#include "listserver/list_texts.h"
#include "listserver/server_status.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

extern CListSettings g_Settings;

DWORD g_dwFanOutSliceMs = 5000;

namespace {

using merrowtide::odbc::Value;

// The columns of the member rows, in the order CSubscriberQuery binds them.
constexpr char kMemberColumns[] =
    "select subscrib.user_id, subscrib.banned, subscrib.sub_date, subscrib.tot_post, subscrib.no_post, "
    "subscrib.conceal, subscrib.repro, subscrib.no_mail, subscrib.digest, subscrib.ack, users.email_addr "
    "from subscrib inner join users on subscrib.user_id = users.user_id where subscrib.area_id = ?";

// Messages refused for good before any copy went out, by (area, id): the passes so far. Used by
// the send thread only.
std::map<std::pair<int32_t, int32_t>, int> g_refusedPasses;

// A 5xx reply ended the last operation: the server will not change its mind on a retry.
bool RefusedForGood(const CLoggingSmtpClient& smtp) {
  const int reply = smtp.LastReplyCode();
  return !smtp.IsTemporaryFailure() && smtp.IsConnected() && reply >= 500 && reply < 600;
}

// Ids read per pass and list.
constexpr int kMessagesPerPass = 20;
// Accepted recipients a batch may exceed before it is sent: at most 50 a transaction.
constexpr int kBatchLimit = 49;
// Refusals after which a transaction is sent (or dropped) early.
constexpr int kMaxRefusedInRow = 3;

bool IsPersonal(const std::string& text) {
  const std::string lower = merrowtide::base::AsciiLower(text);
  return lower.find("%recipientname%") != std::string::npos || lower.find("%usersettings.") != std::string::npos;
}

// Rewrites the header fields of a posting for list mail (sender S, list address A).
void RewriteHeader(CMessageRecord& message, const CListRecord& list, const std::string& sender,
                   const std::string& listAddress) {
  for (const char* name : {"Errors-To", "Return-Path", "Return-Receipt-To", "Sender", "To"})
    (void)message.DeleteField(name);  // absent is fine
  if (g_Settings.GetMessagesFromList() != 0) {
    (void)message.DeleteField("From");
    message.SetField("From", listAddress.c_str());
  }
  if (g_Settings.GetReplyToList() != 0) {
    (void)message.DeleteField("Reply-To");
    message.SetField("Reply-To", listAddress.c_str());
  } else if (message.GetField("Reply-To").empty()) {
    message.SetField("Reply-To", sender.c_str());
  }
  // RFC 5322 wants a mailbox in these: without one the fields are left out.
  const std::string errorsTo = merrowtide::base::TrimBlanks(list.m_ErrorsTo);
  if (!errorsTo.empty()) {
    message.SetField("Return-Path", errorsTo.c_str());
    message.SetField("Sender", errorsTo.c_str());
  }
  message.SetField("Precedence", "bulk");
  message.SetField("X-Loop", GetControlAddress().c_str());
  message.SetField("To", g_Settings.GetMessagesToList() != 0 ? listAddress.c_str() : sender.c_str());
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

bool CSubscriberQuery::OpenBatch(int32_t areaId, int32_t afterUserId, int mostRows) {
  // Ordered by user id, so a fan-out that stopped can go on after the last member it finished.
  std::string sql = std::string(kMemberColumns) + " and subscrib.user_id > ? order by subscrib.user_id";
  merrowtide::odbc::Params params = {Value::Long(areaId), Value::Long(afterUserId)};
  // The engines of this platform cut the result themselves; the others hand over all of it.
  if (merrowtide::schema::IsTransactional(DatabaseType())) {
    sql += " LIMIT ?";
    params.push_back(Value::Long(mostRows));
  }
  return CPartialDatabaseRecord::Open(sql, params, true, false);
}

long CSubscriberQuery::RowCount() const { return m_pCursor != nullptr ? m_pCursor->GetRowCount() : 0; }

CMemberRows::CMemberRows(int32_t areaId, int32_t afterUserId)
    : m_areaId(areaId), m_after(afterUserId), m_batch(&g_DatabaseManager) {}

bool CMemberRows::Open() { return ReadBatch(); }

bool CMemberRows::ReadBatch() {
  // The query runs on this thread; the lock keeps it apart from every proxy request, and only
  // for this one read.
  DatabaseProxyLock lock(g_csDatabaseProxy);
  m_batch.Close();
  if (!m_batch.OpenBatch(m_areaId, m_after, kMemberBatch)) {
    m_failed = true;
    m_eof = true;
    return false;
  }
  m_rowsInBatch = m_batch.RowCount();
  if (m_batch.IsEOF()) {
    m_eof = true;
    m_batch.Close();
    return false;
  }
  return true;
}

bool CMemberRows::MoveNext() {
  if (m_eof) return false;
  m_after = m_batch.m_UserId;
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
  int32_t savedUser = 0;
  if (Read(areaId, &savedMessage, &savedUser) && savedMessage == messageId) m_resumeAfter = savedUser;
}

std::string CSendProgress::FilePath(int32_t areaId) {
  return StorageDirectory() + "/SendProgress/" + std::to_string(areaId) + ".dat";
}

bool CSendProgress::Read(int32_t areaId, int32_t* messageId, int32_t* userId) {
  std::ifstream in(FilePath(areaId));
  long long message = 0;
  long long user = 0;
  if (!(in >> message >> user)) return false;
  if (message <= 0 || message > INT32_MAX || user < -1 || user > INT32_MAX) return false;
  *messageId = static_cast<int32_t>(message);
  *userId = static_cast<int32_t>(user);
  return true;
}

bool CSendProgress::Advance(int32_t userId) {
  if (userId <= m_resumeAfter) return true;
  return Write(userId);
}

bool CSendProgress::Finish() { return Write(kWholeMessage); }

bool CSendProgress::Write(int32_t userId) {
  const std::string path = FilePath(m_areaId);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string error;
  const std::string text = std::to_string(m_messageId) + " " + std::to_string(userId) + "\n";
  if (!merrowtide::base::WriteFileAtomically(path, text, 0600, &error)) {
    Log("Unable to record the send progress of message %d: %s", static_cast<int>(m_messageId), error.c_str());
    return false;
  }
  m_resumeAfter = userId;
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
                               CMessageRecord& message, const CListRecord& list,
                               std::vector<std::string>& refused, CMessageText header, CMessageText footer,
                               CSendProgress* progress, int* refusalReply) {
  refused.clear();
  CLoggingSmtpClient smtp;
  if (!smtp.Connect(g_Settings.GetSMTPServer(), g_Settings.GetControlDomainName())) {
    Log("SMTP server is not listening!");
    return FanOutResult::RetryLater;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string listAddress = ListAddress(list);
  const bool toList = g_Settings.GetMessagesToList() != 0;

  const std::string headerText = header.ToString();
  const std::string footerText = footer.ToString();
  const bool personalHeader = IsPersonal(headerText);
  const bool personalFooter = IsPersonal(footerText);
  // Texts without member variables are expanded once for the whole list.
  auto shared = [&](const std::string& text, bool personal) {
    return personal ? std::string()
                    : ExpandTemplate(text.c_str(), nullptr, &list, nullptr, nullptr, sender.c_str(), FALSE, FALSE);
  };
  const std::string sharedHeader = shared(headerText, personalHeader);
  const std::string sharedFooter = shared(footerText, personalFooter);
  const int batchLimit = toList && !personalHeader && !personalFooter ? kBatchLimit : 0;
  const std::vector<std::string> originalFields = message.m_Fields;
  const std::string original = message.m_Body;
  const CListTextJoiner joiner(message);
  // The same texts for every member: joined once.
  if (!personalHeader && !personalFooter) joiner.Join(message, sharedHeader, sharedFooter);

  FanOutResult result = FanOutResult::Delivered;
  FanOutSession session(smtp, listAddress);
  int accepted = 0;
  int refusedInRow = 0;
  int transactions = 0;
  // Copies have gone out (in this pass, or in an earlier one that stopped).
  bool anyDelivered = progress != nullptr && progress->ResumeAfter() >= 0;
  bool lostSome = false;

  auto finishedUpTo = [&](int32_t userId) {
    if (progress != nullptr) (void)progress->Advance(userId);  // a failure is logged; sending goes on
  };
  // Why the server would not take the message, when it said so for good and nothing went out.
  auto refusedOrRetry = [&]() {
    if (anyDelivered || !RefusedForGood(smtp)) return FanOutResult::RetryLater;
    if (refusalReply != nullptr) *refusalReply = smtp.LastReplyCode();
    return FanOutResult::Refused;
  };
  // Sends the open transaction for the current row. Delivered, or given up for good: true;
  // stopped for now: false, with result set.
  auto complete = [&](bool last) -> bool {
    const CSubscriberQuery& row = rows.Row();
    if (!toList) {
      (void)message.DeleteField("To");
      message.SetField("To", row.m_EmailAddr.c_str());
    }
    if (personalHeader || personalFooter) {
      auto personal = [&](const std::string& text) {
        return ExpandRecipientVariables(text, &row, row.m_EmailAddr, list, sender);
      };
      joiner.Join(message, personalHeader ? personal(headerText) : sharedHeader,
                  personalFooter ? personal(footerText) : sharedFooter);
    }
    const bool sent = smtp.Data(CMessageText(message.GetMessage()));
    const int error = errno;
    session.End();
    accepted = 0;
    refusedInRow = 0;
    ++transactions;
    if (sent) {
      anyDelivered = true;
      finishedUpTo(row.m_UserId);
      return true;
    }
    if (last)
      Log("Unable to send message to SMTP server! Error %d", error);
    else
      Log("Failed to send body of message for list %s!  Error %d", list.m_Name.c_str(), error);
    if (smtp.IsTemporaryFailure() || !anyDelivered) {
      result = refusedOrRetry();
      return false;
    }
    // Refused for good after other copies went out: these recipients are given up.
    lostSome = true;
    finishedUpTo(row.m_UserId);
    return true;
  };

  bool stopped = false;
  for (bool first = true; !stopped; first = false) {
    if (!first) (void)rows.MoveNext();
    if (rows.IsEOF()) break;
    const CSubscriberQuery& row = rows.Row();
    if (progress != nullptr && row.m_UserId <= progress->ResumeAfter()) continue;
    // Between two transactions: give way to the other lists after a while, and to shutdown.
    if (!session.InTransaction() && transactions > 0 &&
        (WaitForShutdown(0) ||
         std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(g_dwFanOutSliceMs))) {
      result = FanOutResult::Paused;
      stopped = true;
      break;
    }
    if (row.m_Banned || row.m_NoMail || row.m_Digest != (digest != FALSE)) continue;
    const std::string& address = row.m_EmailAddr;
    if (!row.m_Repro && merrowtide::base::EqualsNoCase(address, sender)) continue;
    if (!IsValidAddress(address.c_str())) {
      Log("Invalid email address \"%s\" for list %s!", address.c_str(), list.m_Name.c_str());
      refused.push_back(address);
      continue;
    }
    if (!session.InTransaction() && !session.Begin()) {
      Log("Unable to send message to SMTP server for list %s! Error %d", list.m_Name.c_str(), errno);
      if (smtp.IsTemporaryFailure() || !smtp.IsConnected())
        result = FanOutResult::RetryLater;
      else if (!anyDelivered)
        result = refusedOrRetry();
      else
        result = FanOutResult::Partial;
      stopped = true;
      break;
    }
    if (smtp.RcptTo(address)) {
      ++accepted;
      session.Accepted(address);
    } else if (smtp.GetErrorCode() == SMTP_ERR_BADRECIPIENT) {
      ++refusedInRow;
      refused.push_back(address);
    } else if (!smtp.IsTemporaryFailure()) {
      // Refused for good, but not as unknown: this member misses this message only.
      Log("SMTP server refused %s for list %s (reply %d); this message is not sent to that address.",
          address.c_str(), list.m_Name.c_str(), smtp.LastReplyCode());
      if (smtp.GetErrorCode() != SMTP_ERR_TOOLARGE && !session.Reopen()) {
        Log("Unable to add %s to SMTP server recipient list for list %s.  Send attempt halted, will try again later!",
            address.c_str(), list.m_Name.c_str());
        result = FanOutResult::RetryLater;
        stopped = true;
        break;
      }
    } else {
      Log("Unable to add %s to SMTP server recipient list for list %s.  Send attempt halted, will try again later!",
          address.c_str(), list.m_Name.c_str());
      result = FanOutResult::RetryLater;
      stopped = true;
      break;
    }
    if (refusedInRow > kMaxRefusedInRow) {
      refusedInRow = 0;
      if (accepted > 0) {
        if (!complete(false)) {
          stopped = true;
          break;
        }
      } else {
        // Nothing to send: the next recipient starts afresh (after RSET).
        session.End();
        finishedUpTo(row.m_UserId);
      }
    }
    if (accepted > batchLimit) {
      if (!complete(false)) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && rows.Failed()) {
    Log("Unable to read the members of list %s.  Sending goes on at the next pass.", list.m_Name.c_str());
    result = FanOutResult::RetryLater;
    stopped = true;
  }
  if (!stopped && accepted > 0) {
    // The rows are past their end: the last batch's personal To is the last accepted row's,
    // which only matters per recipient, where no batch is left open.
    if (!complete(true)) stopped = true;
  }
  if (!stopped || result == FanOutResult::Paused) {
    smtp.Quit();
    if (lostSome && result == FanOutResult::Delivered) result = FanOutResult::Partial;
  }
  message.m_Fields = originalFields;
  message.m_Body = original;
  return result;
}

std::string ListText(const CListRecord& list, int32_t messageId) {
  if (messageId <= 0 || g_pDatabaseProxy == nullptr) return std::string();
  CMessageRecord text(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetMessage(text, list.m_AreaId, messageId)) return std::string();
  return text.m_Body;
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

bool SendNewMessages(CListRecord& list) {
  if (g_pDatabaseProxy == nullptr) return false;
  // A message finished before a restart, whose mark had not reached the database yet, counts as sent.
  int32_t savedMessage = 0;
  int32_t savedUser = 0;
  if (CSendProgress::Read(list.m_AreaId, &savedMessage, &savedUser) && savedUser == CSendProgress::kWholeMessage &&
      savedMessage > list.m_Lhmp)
    list.m_Lhmp = savedMessage;

  std::vector<int32_t> ids;
  if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, list.m_Lhmp, kMessagesPerPass)) return false;
  if (!ids.empty() && ids.front() == list.m_Lhmp) ids.erase(ids.begin());
  if (ids.empty()) return false;

  const std::string listAddress = ListAddress(list);
  // The same texts for every message of the pass.
  const CMessageText header(ListText(list, list.m_HeadId));
  const CMessageText footer(ListText(list, list.m_FootId));
  for (int32_t id : ids) {
    CMessageRecord message(&g_DatabaseManager);
    if (!g_pDatabaseProxy->GetMessage(message, list.m_AreaId, id)) return false;
    const std::string sender = GetSenderAddress(message, FALSE);
    RewriteHeader(message, list, sender, listAddress);

    std::vector<std::string> refused;
    CSendProgress progress(list.m_AreaId, id);
    CMemberRows rows(list.m_AreaId, progress.ResumeAfter());
    FanOutResult result = FanOutResult::Delivered;
    int reply = 0;
    if (!rows.Open()) {
      // No member yet: the posting waits for one. Members all done before a restart: it is sent.
      if (rows.Failed() || progress.ResumeAfter() < 0) return false;
    } else {
      result = SendToSubscribers(rows, sender, FALSE, message, list, refused, header, footer, &progress, &reply);
    }
    // Refusals count whatever became of the message: a resumed fan-out will not see them again.
    SetNoMail(list, refused);
    if (result == FanOutResult::Paused) return true;
    if (result == FanOutResult::RetryLater ||
        (result == FanOutResult::Refused &&
         !RefusedOnceMore(list.m_AreaId, id, reply,
                          "Message " + std::to_string(id) + " from " + sender + " to list " + list.m_Name))) {
      Log("Failed to send messages");
      return false;
    }
    (void)progress.Finish();
    ForgetRefusals(list.m_AreaId, id);
    if (result != FanOutResult::Refused) UpdateStatistics(list.m_Name.c_str(), STAT_TOTALOUTGOING);
    if (result == FanOutResult::Partial)
      Log("Sent message from %s from list %s to part of its subscribers only; the SMTP server refused the rest.",
          sender.c_str(), list.m_Name.c_str());
    else if (result == FanOutResult::Delivered)
      Log("Sent message from %s from list %s to subscribers.", sender.c_str(), list.m_Name.c_str());
    list.m_Lhmp = std::max(list.m_Lhmp, id);
  }
  return false;
}

unsigned ListSendThreadProc(void*) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  // While a fan-out has given way with members left, the lists are visited without the pause.
  bool hurry = false;
  for (;;) {
    std::vector<CListRecord> lists;
    GetListSnapshot(lists);
    DWORD wait = lists.empty() ? g_dwSendWaitFactor : g_dwSendWaitFactor / static_cast<DWORD>(lists.size());
    wait = std::max<DWORD>(wait, 1000);
    bool refresh = false;
    bool paused = false;
    for (CListRecord& list : lists) {
      if (WaitForShutdown(hurry || paused ? 0 : wait)) break;
      paused = SendNewMessages(list) || paused;
      paused = SendDigest(list) || paused;
      CListRecord fresh(&g_DatabaseManager);
      if (g_pDatabaseProxy != nullptr && g_pDatabaseProxy->GetListById(fresh, list.m_AreaId)) {
        fresh.m_Lhmp = list.m_Lhmp;
        fresh.m_Dhmp = list.m_Dhmp;
        fresh.m_DigestVol = list.m_DigestVol;
        fresh.m_DigestSent = list.m_DigestSent;
        (void)g_pDatabaseProxy->UpdateList(fresh);  // the data store logs a failure; the next pass writes again
      } else {
        Log("Unable to update high message pointers for list %s because it doesn't exist any longer.",
            list.m_Name.c_str());
        refresh = true;
      }
    }
    if (refresh) RefreshListCache();
    hurry = paused;
    if (WaitForShutdown(hurry ? 0 : 1000)) return 0;
  }
}
