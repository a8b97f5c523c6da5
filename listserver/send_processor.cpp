#include "listserver/send_processor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/database_proxy.h"
#include "listserver/digest.h"
#include "listserver/list_cache.h"
#include "listserver/list_server_app.h"
#include "listserver/server_status.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

extern CListSettings g_Settings;

namespace {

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
  message.SetField("Return-Path", list.m_ErrorsTo.c_str());
  message.SetField("Sender", list.m_ErrorsTo.c_str());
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

bool CSubscriberQuery::Open(int32_t areaId) {
  // Ordered by user id, so a fan-out that stopped can go on after the last member it finished.
  char sql[512];
  std::snprintf(sql, sizeof sql,
                "select subscrib.user_id, subscrib.banned, subscrib.sub_date, subscrib.tot_post, "
                "subscrib.no_post, subscrib.conceal, subscrib.repro, subscrib.no_mail, subscrib.digest, "
                "subscrib.ack, users.email_addr from subscrib inner join users on subscrib.user_id = "
                "users.user_id where subscrib.area_id = %d order by subscrib.user_id",
                static_cast<int>(areaId));
  return CPartialDatabaseRecord::Open(sql, true, true);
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

FanOutResult SendToSubscribers(CSubscriberQuery& rows, const std::string& sender, BOOL digest,
                               CMessageRecord& message, const CListRecord& list,
                               std::vector<std::string>& refused, CMessageText header, CMessageText footer,
                               CSendProgress* progress) {
  refused.clear();
  CLoggingSmtpClient smtp;
  if (!smtp.Connect(g_Settings.GetSMTPServer(), g_Settings.GetControlDomainName())) {
    Log("SMTP server is not listening!");
    return FanOutResult::RetryLater;
  }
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
  const std::string original = message.m_Body;

  FanOutSession session(smtp, listAddress);
  int accepted = 0;
  int refusedInRow = 0;
  // Copies have gone out (in this pass, or in an earlier one that stopped).
  bool anyDelivered = progress != nullptr && progress->ResumeAfter() >= 0;
  bool lostSome = false;

  auto finishedUpTo = [&](int32_t userId) {
    if (progress != nullptr) (void)progress->Advance(userId);  // a failure is logged; sending goes on
  };
  // Sends the open transaction for the current row. Delivered, or given up for good: true;
  // stopped for now: false, with *result set.
  auto complete = [&](FanOutResult* result, bool last) -> bool {
    if (!toList) {
      (void)message.DeleteField("To");
      message.SetField("To", rows.m_EmailAddr.c_str());
    }
    const std::string& recipient = rows.m_EmailAddr;
    auto personal = [&](const std::string& text) {
      return ExpandRecipientVariables(text, &rows, recipient, list, sender);
    };
    message.m_Body = (personalHeader ? personal(headerText) : sharedHeader) + "\r\n" + original + "\r\n" +
                     (personalFooter ? personal(footerText) : sharedFooter);
    const bool sent = smtp.Data(CMessageText(message.GetMessage()));
    const int error = errno;
    session.End();
    accepted = 0;
    refusedInRow = 0;
    if (sent) {
      anyDelivered = true;
      finishedUpTo(rows.m_UserId);
      return true;
    }
    if (last)
      Log("Unable to send message to SMTP server! Error %d", error);
    else
      Log("Failed to send body of message for list %s!  Error %d", list.m_Name.c_str(), error);
    if (smtp.IsTemporaryFailure() || !anyDelivered) {
      *result = FanOutResult::RetryLater;
      return false;
    }
    // Refused for good after other copies went out: these recipients are given up.
    lostSome = true;
    finishedUpTo(rows.m_UserId);
    return true;
  };

  FanOutResult result = FanOutResult::Delivered;
  bool stopped = false;
  for (bool first = true; !stopped; first = false) {
    if (!first) (void)rows.MoveNext();
    if (rows.IsEOF()) break;
    if (progress != nullptr && rows.m_UserId <= progress->ResumeAfter()) continue;
    if (rows.m_Banned || rows.m_NoMail || rows.m_Digest != (digest != FALSE)) continue;
    const std::string& address = rows.m_EmailAddr;
    if (!rows.m_Repro && merrowtide::base::EqualsNoCase(address, sender)) continue;
    if (!IsValidAddress(address.c_str())) {
      Log("Invalid email address \"%s\" for list %s!", address.c_str(), list.m_Name.c_str());
      refused.push_back(address);
      continue;
    }
    if (!session.InTransaction() && !session.Begin()) {
      Log("Unable to send message to SMTP server for list %s! Error %d", list.m_Name.c_str(), errno);
      if (smtp.IsTemporaryFailure() || !anyDelivered || !smtp.IsConnected()) {
        result = FanOutResult::RetryLater;
      } else {
        result = FanOutResult::Partial;
      }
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
        if (!complete(&result, false)) {
          stopped = true;
          break;
        }
      } else {
        // Nothing to send: the next recipient starts afresh (after RSET).
        session.End();
        finishedUpTo(rows.m_UserId);
      }
    }
    if (accepted > batchLimit) {
      if (!complete(&result, false)) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && accepted > 0) {
    // The rows are past their end: the last batch's personal To is the last accepted row's,
    // which only matters per recipient, where no batch is left open.
    if (!complete(&result, true)) stopped = true;
  }
  if (!stopped) {
    smtp.Quit();
    if (lostSome) result = FanOutResult::Partial;
  }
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

void SendNewMessages(CListRecord& list) {
  if (g_pDatabaseProxy == nullptr) return;
  // A message finished before a restart, whose mark had not reached the database yet, counts as sent.
  int32_t savedMessage = 0;
  int32_t savedUser = 0;
  if (CSendProgress::Read(list.m_AreaId, &savedMessage, &savedUser) && savedUser == CSendProgress::kWholeMessage &&
      savedMessage > list.m_Lhmp)
    list.m_Lhmp = savedMessage;

  std::vector<int32_t> ids;
  if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, list.m_Lhmp, kMessagesPerPass)) return;
  if (!ids.empty() && ids.front() == list.m_Lhmp) ids.erase(ids.begin());
  if (ids.empty()) return;

  const std::string listAddress = ListAddress(list);
  // The same texts for every message of the pass.
  const CMessageText header(ListText(list, list.m_HeadId));
  const CMessageText footer(ListText(list, list.m_FootId));
  for (int32_t id : ids) {
    CMessageRecord message(&g_DatabaseManager);
    if (!g_pDatabaseProxy->GetMessage(message, list.m_AreaId, id)) return;
    const std::string sender = GetSenderAddress(message, FALSE);
    RewriteHeader(message, list, sender, listAddress);

    std::vector<std::string> refused;
    FanOutResult result;
    {
      DatabaseProxyLock lock(g_csDatabaseProxy);
      CSubscriberQuery rows(&g_DatabaseManager);
      if (!rows.Open(list.m_AreaId)) return;  // no member yet: the posting waits for one
      CSendProgress progress(list.m_AreaId, id);
      result = SendToSubscribers(rows, sender, FALSE, message, list, refused, header, footer, &progress);
      if (result != FanOutResult::RetryLater) (void)progress.Finish();
      rows.Close();
    }
    // Refusals count whatever became of the message: a resumed fan-out will not see them again.
    SetNoMail(list, refused);
    if (result == FanOutResult::RetryLater) {
      Log("Failed to send messages");
      return;
    }
    UpdateStatistics(list.m_Name.c_str(), STAT_TOTALOUTGOING);
    if (result == FanOutResult::Partial)
      Log("Sent message from %s from list %s to part of its subscribers only; the SMTP server refused the rest.",
          sender.c_str(), list.m_Name.c_str());
    else
      Log("Sent message from %s from list %s to subscribers.", sender.c_str(), list.m_Name.c_str());
    list.m_Lhmp = std::max(list.m_Lhmp, id);
  }
}

unsigned ListSendThreadProc(void*) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  for (;;) {
    std::vector<CListRecord> lists;
    GetListSnapshot(lists);
    DWORD wait = lists.empty() ? g_dwSendWaitFactor : g_dwSendWaitFactor / static_cast<DWORD>(lists.size());
    wait = std::max<DWORD>(wait, 1000);
    bool refresh = false;
    for (CListRecord& list : lists) {
      if (WaitForShutdown(wait)) break;
      SendNewMessages(list);
      SendDigest(list);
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
    if (WaitForShutdown(1000)) return 0;
  }
}
