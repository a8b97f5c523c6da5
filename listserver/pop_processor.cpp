#include "listserver/pop_processor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/commands.h"
#include "listserver/control_thread.h"
#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/list_server_app.h"
#include "listserver/moderation.h"
#include "listserver/server_status.h"
#include "listserver/templates.h"
#include "listserver/worker_threads.h"
#include "platform/base/ascii.h"

extern CListSettings g_Settings;

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;

constexpr char kMimePreamble[] = "If you can read this, your mail-reader is not MIME conformant.";
constexpr char kMessageFollows[] = "--------------- Your message follows ---------------";
// The oversize reply needs only the header; this much of the text is read for it.
constexpr int64_t kOversizeHeadBytes = 64 * 1024;

std::string RightTrim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

bool IsApprover(const CListRecord& list, const std::string& sender) {
  // The whole MODERATOR text counts as well as each of its ';'-separated addresses.
  return (!list.m_Moderator.empty() && EqualsNoCase(TrimBlanks(list.m_Moderator), sender)) ||
         (!list.m_AdminId.empty() && EqualsNoCase(TrimBlanks(list.m_AdminId), sender)) ||
         EqualsNoCase(TrimBlanks(g_Settings.GetListAdminEmailAddress()), sender) ||
         (list.m_Moderator.find(';') != std::string::npos && IsModeratorAddress(list, sender));
}

// The sender checks every answer depends on: one address, no bounce, not our own loop, not
// ourselves. Writes the log line of the check that failed.
bool SenderPassesChecks(const CMessageRecord& message, const std::string& sender, const CListRecord& list) {
  const std::string lower = AsciiLower(sender);
  if (lower.find('@') == std::string::npos || lower.find("mailer-daemon") != std::string::npos) {
    Log("Invalid return address found in message to %s from %s", list.m_Name.c_str(), ForLog(sender).c_str());
    return false;
  }
  if (HasOwnXLoop(message)) {
    Log("X-Loop header found in message from %s to %s.  Message loop detected!", ForLog(sender).c_str(),
        list.m_Name.c_str());
    return false;
  }
  if (IsFromOurselves(sender.c_str())) return false;
  return true;
}

void SendOversizeReply(const CMessageText& text, const CListRecord& list) {
  // Only the header is parsed: the message may be far larger than anything held in memory.
  std::string head(static_cast<size_t>(std::min(text.GetLength(), kOversizeHeadBytes)), '\0');
  head.resize(static_cast<size_t>(text.Read(head.data(), 0, static_cast<int64_t>(head.size()))));
  const size_t end = head.find("\n\n");
  if (end != std::string::npos) head.resize(end + 1);
  const CMessageRecord message(nullptr, std::string_view(head + "\n"));
  const std::string sender = GetSenderAddress(message, FALSE);
  if (!SenderPassesChecks(message, sender, list)) return;

  const std::string boundary =
      "===" + std::to_string(static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count())) +
      "Merrowtide===";
  CMessageRecord reply = MakeReply(sender.c_str(), "Your message was too large.");
  reply.SetField("MIME-Version", "1.0");
  reply.SetField("Content-Type", ("multipart/mixed; boundary=\"" + boundary + "\"").c_str());
  reply.AddLine(kMimePreamble);
  reply.AddLine("");
  reply.AddLine(("--" + boundary).c_str());
  reply.AddLine("Content-type: text/plain; charset=us-ascii");
  reply.AddLine("Content-Transfer-Encoding: 7bit");
  reply.AddLine("");
  std::string body;
  if (GetTemplateText(kOversizedTemplate, body)) {
    std::string expanded =
        ExpandTemplate(body.c_str(), nullptr, &list, sender.c_str(), nullptr, sender.c_str(), TRUE, TRUE);
    if (!expanded.empty() && expanded.back() != '\n') expanded += '\n';
    reply.m_Body += expanded;
  }
  reply.AddLine(("--" + boundary + "--").c_str());
  (void)SendReply(reply);  // one plain address only; a failure is logged there
}

// The duplicate test of accepted and refused postings; TRUE when the message is a duplicate (logged).
bool DroppedAsDuplicate(const CMessageRecord& message, const std::string& sender, bool duplicatesAllowed,
                        DWORD* hash, bool* recorded) {
  if (!IsDuplicateMessage(message, duplicatesAllowed, hash, recorded)) return false;
  Log("Received identical duplicate message from %s.  Message discarded.", ForLog(sender).c_str());
  return true;
}

// TRUE: done with the message.
BOOL AcceptPosting(CMessageRecord& message, const CListRecord& list, const std::string& sender, BOOL isMember,
                   const ApprovedPosting* approved, bool duplicatesAllowed) {
  DWORD hash = 0;
  bool recorded = false;
  if (DroppedAsDuplicate(message, sender, duplicatesAllowed, &hash, &recorded)) {
    // The approved copy has nothing left to wait for.
    if (approved != nullptr) (void)DeleteHeldPosting(*approved);
    return TRUE;
  }
  message.m_AreaId = list.m_AreaId;
  message.m_MessageId = 0;
  if (g_pDatabaseProxy == nullptr || !g_pDatabaseProxy->AddMessage(message) || message.m_MessageId == 0) {
    if (recorded) ForgetDuplicate(hash);
    Log("Unable to store the message to list %s from %s.  It stays in the mailbox for the next pass.",
        list.m_Name.c_str(), ForLog(sender).c_str());
    return FALSE;
  }
  // Only now that the posting is in the list may its held copy go.
  if (approved != nullptr && !DeleteHeldPosting(*approved))
    Log("Unable to remove approved message %d from the moderator area of list %s", approved->messageId,
        list.m_Name.c_str());

  if (isMember) {
    CSubscriberRecord subscription(&g_DatabaseManager);
    if (g_pDatabaseProxy->GetSubscriber(subscription, ListName(list.m_Name), EmailAddress(sender))) {
      ++subscription.m_TotPost;
      (void)g_pDatabaseProxy->UpdateSubscriber(subscription);  // the data store logs a failure
      std::string text;
      if (subscription.m_Ack && GetTemplateText(kSubscriberPostAckTemplate, text))
        SendTemplateReply(sender, "Message was posted to list " + list.m_Name + ".", text, &subscription, list);
    }
  } else {
    std::string text;
    if (GetTemplateText(kNonSubscriberPostAckTemplate, text))
      SendTemplateReply(sender, "Your message has been accepted.", text, nullptr, list);
  }
  UpdateStatistics(list.m_Name.c_str(), STAT_TOTALINCOMING);
  UpdateStatistics(list.m_Name.c_str(), STAT_LASTMESSAGEDATE);
  Log("Added message to list %s from %s", list.m_Name.c_str(), ForLog(sender).c_str());
  return TRUE;
}

void RefusePosting(const CMessageRecord& message, const CListRecord& list, const std::string& sender,
                   PostingOutcome outcome, bool duplicatesAllowed) {
  if (DroppedAsDuplicate(message, sender, duplicatesAllowed, nullptr, nullptr)) return;
  const bool member = outcome == POSTING_DENY_MEMBER;
  CMessageRecord reply =
      MakeReply(sender.c_str(), member ? "Posting is not allowed" : "Non-Member posting is not allowed");
  std::string text;
  if (GetTemplateText(member ? kNoSubscriberPostsTemplate : kNoNonSubscriberPostsTemplate, text))
    reply.m_Body =
        ExpandTemplate(text.c_str(), nullptr, &list, sender.c_str(), nullptr, sender.c_str(), TRUE, TRUE);
  UpdateStatistics(list.m_Name.c_str(), STAT_REJECTS);
  Log(member ? "Denied message to list %s from %s (Subscriber)" : "Denied message to list %s from %s (Non-Subscriber)",
      list.m_Name.c_str(), ForLog(sender).c_str());
  reply.AddLine(kMessageFollows);
  reply.AddLine(message.GetMessage().c_str());  // appended as it is, never as a format
  Log("Bounced message from %s to list %s", ForLog(sender).c_str(), list.m_Name.c_str());
  (void)SendReply(reply);
}

bool IsMember(const CListRecord& list, const std::string& sender, CSubscriberRecord* subscription) {
  return g_pDatabaseProxy != nullptr &&
         g_pDatabaseProxy->GetSubscriber(*subscription, ListName(list.m_Name), EmailAddress(sender));
}

// A subscribe or unsubscribe in the first body line; TRUE when one was carried out.
bool HandleCommandByPost(const CMessageRecord& message, const CListRecord& list, const std::string& sender) {
  const std::string line = AsciiLower(RightTrim(message.GetLine(1)));
  struct Keyword {
    const char* text;
    DWORD action;
  };
  static constexpr Keyword kKeywords[] = {
      {"unsubscribe", ACTION_UNSUBSCRIBE}, {"signoff", ACTION_UNSUBSCRIBE}, {"subscribe", ACTION_SUBSCRIBE}};
  for (const Keyword& k : kKeywords) {
    const size_t at = line.find(k.text);
    if (at == std::string::npos) continue;
    // The argument follows the keyword where it was found (not where a keyword at the start of
    // the line would end), so "please unsubscribe bob@x" names bob@x.
    const std::string argument = TrimBlanks(std::string_view(line).substr(at + std::char_traits<char>::length(k.text)));
    const size_t atSign = argument.find('@');
    const std::string address = atSign != std::string::npos && atSign > 0 ? argument : sender;
    HandleSubscribe(message, list.m_Name, address, k.action, FALSE, EqualsNoCase(address, sender) ? FALSE : TRUE);
    return true;
  }
  return false;
}

BOOL HandleListMessage(const CMessageText& text, const CListRecord& list, bool duplicatesAllowed) {
  const int64_t length = text.GetLength();
  if (length == 0) return TRUE;
  if (length >= static_cast<int64_t>(GetMaxMessageSize()) ||
      (list.m_SizeLimit && length >= static_cast<int64_t>(list.m_UpperLimit))) {
    SendOversizeReply(text, list);
    return TRUE;
  }

  const std::string data = text.ToString();
  CMessageRecord message(&g_DatabaseManager, std::string_view(data));
  std::string sender = GetSenderAddress(message, FALSE);
  if (!SenderPassesChecks(message, sender, list)) return TRUE;

  PostingOutcome outcome = POSTING_IGNORE;
  BOOL isMember = FALSE;
  ApprovedPosting approved;
  bool moderatorPath = IsApprover(list, sender);
  if (moderatorPath) {
    outcome = HandleModeratorMessage(message, list, sender, &approved);
    sender = GetSenderAddress(message, FALSE);
    CSubscriberRecord subscription(&g_DatabaseManager);
    isMember = IsMember(list, sender, &subscription) ? TRUE : FALSE;
  } else {
    CSubscriberRecord subscription(&g_DatabaseManager);
    isMember = IsMember(list, sender, &subscription) ? TRUE : FALSE;
    const bool command = list.m_ListSubOk && HandleCommandByPost(message, list, sender);
    // After the command: a banned member's signoff by post is still carried out.
    if (isMember && (subscription.m_Banned || subscription.m_NoPost)) {
      Log("Subscriber %s attempted to post to list %s and was denied.", ForLog(sender).c_str(), list.m_Name.c_str());
      return TRUE;
    }
    if (command) {
      outcome = POSTING_IGNORE;
    } else {
      outcome = DecidePosting(list.m_ListType.empty() ? '\0' : list.m_ListType[0], isMember,
                              list.m_SubPost ? TRUE : FALSE, list.m_NonPost ? TRUE : FALSE);
    }
  }

  switch (outcome) {
    case POSTING_ACCEPT:
      return AcceptPosting(message, list, sender, isMember, approved.messageId != 0 ? &approved : nullptr,
                           duplicatesAllowed);
    case POSTING_DENY_MEMBER:
    case POSTING_DENY_NONMEMBER:
      RefusePosting(message, list, sender, outcome, duplicatesAllowed);
      return TRUE;
    case POSTING_MODERATE:
      return ModeratePosting(message, list, sender);
    case POSTING_IGNORE:
      return TRUE;
  }
  return TRUE;
}

}  // namespace

std::string ListMailboxAccount(const CListRecord& list) {
  std::string account = TrimBlanks(list.m_PopName);
  if (account.empty()) account = list.m_Name;
  return TrimBlanks(account);
}

BOOL ProcessListMessage(const CMessageText& text, const CListRecord& list) {
  return HandleListMessage(text, list, DuplicatesAllowed());
}

void ProcessListMailbox(const CListRecord& list, ListMailboxMemory* memory) {
  CLoggingPop3Client client;
  client.SetStopEvent(g_hShutdownEvent);
  if (!client.Connect(g_Settings.GetPOP3Server(), ListMailboxAccount(list), list.m_Password, false)) return;
  const int count = client.Stat();
  std::map<int, std::string> uids;
  if (memory != nullptr && count > 0) uids = ReadUniqueIds(client);
  std::map<std::string, int>* failed = memory != nullptr ? &memory->failedPasses[AsciiLower(list.m_Name)] : nullptr;
  if (failed != nullptr && !uids.empty()) {
    // What is remembered of messages no longer in the mailbox is of no use any more.
    std::set<std::string> present;
    for (const auto& [n, uid] : uids) present.insert(uid);
    std::erase_if(*failed, [&](const auto& e) { return present.count(e.first) == 0; });
  }
  const bool duplicatesAllowed = count > 0 && DuplicatesAllowed();
  for (int n = 1; n <= count && client.IsConnected(); ++n) {
    // Messages not reached stay in the mailbox for the next start.
    if (WaitForShutdown(0)) break;
    const auto found = uids.find(n);
    const std::string uid = found != uids.end() ? found->second : std::string();
    if (failed != nullptr && !uid.empty()) {
      auto it = failed->find(uid);
      if (it != failed->end() && it->second >= kMaxListMessageAttempts) {
        Log("Message %d of list %s could not be handled in %d passes.  It is removed from the mailbox.", n,
            list.m_Name.c_str(), it->second);
        if (client.Delete(n)) failed->erase(it);
        continue;
      }
    }
    CMessageText text;
    bool done = false;
    if (!client.Retrieve(n, &text) || text.Failed()) {
      Log("Message %d of list %s could not be retrieved.  It stays in the mailbox for the next pass.", n,
          list.m_Name.c_str());
    } else {
      done = HandleListMessage(text, list, duplicatesAllowed) != FALSE;
    }
    if (done) {
      if (failed != nullptr && !uid.empty()) failed->erase(uid);
      (void)client.Delete(n);  // a failed delete shows at the next pass
    } else if (failed != nullptr && !uid.empty()) {
      ++(*failed)[uid];
    }
  }
  client.Quit();  // makes the deletions final
}

unsigned ListPopProcessorProc(void*) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  ListMailboxMemory memory;
  for (;;) {
    std::vector<CListRecord> lists;
    GetListSnapshot(lists);
    if (!lists.empty()) {
      const DWORD wait = std::max<DWORD>(g_dwPopWaitFactor / static_cast<DWORD>(lists.size()), 1000);
      for (const CListRecord& list : lists) {
        if (WaitForShutdown(wait)) return 0;
        ProcessListMailbox(list, &memory);
      }
    }
    lists.clear();
    if (WaitForShutdown(1000)) return 0;
  }
}
