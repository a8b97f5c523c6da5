#include "listserver/pop_processor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "datastore/message.h"
#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/commands.h"
#include "listserver/database_proxy.h"
#include "listserver/list_cache.h"
#include "listserver/list_mail.h"
#include "listserver/loop_guard.h"
#include "listserver/maintenance.h"
#include "listserver/moderation.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "listserver/store_outage.h"
#include "listserver/templates.h"
#include "mailformat/header.h"
#include "mailformat/lines.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::EqualsNoCase;
using merrowtide::base::TrimBlanks;
using merrowtide::base::TrimTrailingBlanks;
using merrowtide::mail::MailMessage;

constexpr char kMimePreamble[] = "If you can read this, your mail-reader is not MIME conformant.";
constexpr char kMessageFollows[] = "--------------- Your message follows ---------------";
// The oversize reply needs only the header; this much of the text is read for it.
constexpr int64_t kOversizeHeadBytes = 64 * 1024;

// What became of a message: done with (it is deleted), or kept in the mailbox because the store
// failed (the rest of the mailbox waits with it).
enum class Handled { Done, StoreFailed };

// The store's outages as this thread meets them (one log line each way).
CStoreOutage g_outage("List Pop Processor");

// Messages the POP3 server would not hand over, by list and unique id: reported once each.
std::map<std::string, std::set<std::string>> g_unretrievable;
// Lists (by lower-case name) already said to have no POP3 password.
std::set<std::string> g_withoutPassword;

bool IsApprover(const CListRecord& list, const std::string& sender) {
  // The whole MODERATOR text counts as well as each of its ';'-separated addresses.
  return (!list.m_Moderator.empty() && EqualsNoCase(TrimBlanks(list.m_Moderator), sender)) ||
         (!list.m_AdminId.empty() && EqualsNoCase(TrimBlanks(list.m_AdminId), sender)) ||
         EqualsNoCase(TrimBlanks(g_Settings.GetListAdminEmailAddress()), sender) ||
         (list.m_Moderator.find(';') != std::string::npos && IsModeratorAddress(list, sender));
}

// The sender checks every answer depends on: one address, no bounce, not our own loop, no
// automatic mail, not ourselves. Writes the log line of the check that failed.
bool SenderPassesChecks(const MailMessage& message, const std::string& sender, const CListRecord& list) {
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
  const std::string automatic = AutomaticMessageReason(message);
  if (!automatic.empty()) {
    Log("Automatic message (%s) from %s to list %s.  It is neither distributed nor answered.", automatic.c_str(),
        ForLog(sender).c_str(), list.m_Name.c_str());
    return false;
  }
  if (IsFromOurselves(sender.c_str())) return false;
  return true;
}

// The size a posting must stay below on this list, as the oversize check applies it.
DWORD AppliedSizeLimit(const CListRecord& list) {
  if (list.m_SizeLimit && list.m_UpperLimit >= 0)
    return std::min(GetMaxMessageSize(), static_cast<DWORD>(list.m_UpperLimit));
  return GetMaxMessageSize();
}

void SendOversizeReply(const CMessageText& text, const CListRecord& list) {
  // Only the header is parsed: the message may be far larger than anything held in memory.
  std::string head(static_cast<size_t>(std::min(text.GetLength(), kOversizeHeadBytes)), '\0');
  head.resize(static_cast<size_t>(text.Read(head.data(), 0, static_cast<int64_t>(head.size()))));
  const size_t end = head.find("\n\n");
  if (end != std::string::npos) head.resize(end + 1);
  const MailMessage message = merrowtide::mail::ParseMessage(head + "\n");
  const std::string sender = GetSenderAddress(message, FALSE);
  Log("Message from %s to list %s was refused for its size: %lld bytes, where a posting must stay below %lu.",
      ForLog(sender).c_str(), list.m_Name.c_str(), static_cast<long long>(text.GetLength()),
      static_cast<unsigned long>(AppliedSizeLimit(list)));
  if (!SenderPassesChecks(message, sender, list)) return;

  const std::string boundary =
      "===" + std::to_string(static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count())) +
      "Merrowtide===";
  MailMessage reply = MakeReply(sender.c_str(), "Your message was too large.");
  reply.AddField("MIME-Version", "1.0");
  reply.AddField("Content-Type", ("multipart/mixed; boundary=\"" + boundary + "\"").c_str());
  reply.AddLine(kMimePreamble);
  reply.AddLine("");
  reply.AddLine(("--" + boundary).c_str());
  reply.AddLine("Content-type: text/plain; charset=us-ascii");
  reply.AddLine("Content-Transfer-Encoding: 7bit");
  reply.AddLine("");
  std::string body;
  if (GetTemplateText(kOversizedTemplate, body)) {
    // "%listsettings.maxsize%" names the limit this message met, whatever SIZELIMIT says.
    CListRecord applied = list;
    applied.m_UpperLimit = static_cast<int32_t>(AppliedSizeLimit(list));
    std::string expanded =
        ExpandTemplate(body.c_str(), nullptr, &applied, sender.c_str(), nullptr, sender.c_str(), TRUE, TRUE);
    if (!expanded.empty() && expanded.back() != '\n') expanded += '\n';
    reply.body += expanded;
  }
  reply.AddLine(("--" + boundary + "--").c_str());
  (void)SendReply(reply);  // one plain address only; a failure is logged there
}

// The duplicate test of accepted and refused postings; TRUE when the message is a duplicate of
// one sent to the same list (logged).
bool DroppedAsDuplicate(const MailMessage& message, const CListRecord& list, const std::string& sender,
                        bool duplicatesAllowed, DWORD* hash, bool* recorded) {
  if (!IsDuplicateMessage(message, list.m_AreaId, duplicatesAllowed, hash, recorded)) return false;
  Log("Received identical duplicate message from %s.  Message discarded.", ForLog(sender).c_str());
  return true;
}

// A message that can never be stored: kept aside for the list's owner and answered with the
// reason. Done, unless the copy could not be written (then the disk failed: it stays).
Handled SetAside(const CMessageText& text, const MailMessage& message, const CListRecord& list,
                 const std::string& sender, const std::string& reason) {
  const std::string folder = UnhandledFolder(list);
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm local {};
  (void)::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  uint32_t random = 0;
  (void)RandomBytes(&random, sizeof random);  // without one the name still differs by the second
  char name[64];
  std::snprintf(name, sizeof name, "/%s-%08x.eml", stamp, random);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string error;
  if (!merrowtide::base::WriteFileAtomically(folder + name, text.ToString(), 0600, &error)) {
    g_outage.Failed("keeping aside the message from " + ForLog(sender) + " to list " + list.m_Name + ": " + error);
    return Handled::StoreFailed;
  }
  Log("Message from %s to list %s cannot be handled (%s).  It was kept aside in %s%s", ForLog(sender).c_str(),
      list.m_Name.c_str(), reason.c_str(), folder.c_str(), name);
  if (SenderPassesChecks(message, sender, list)) {
    const std::string subject = "Your message to list " + list.m_Name + " was not posted.";
    MailMessage reply = MakeReply(sender.c_str(), subject.c_str());
    reply.AddLine(("Your message to the list " + list.m_Name + " could not be posted: " + reason + ".").c_str());
    reply.AddLine("A copy of it was kept for the list's owner.");
    reply.AddLine("");
    reply.AddLine("-Merrowtide-");
    (void)SendReply(reply);  // a failure is logged there
  }
  return Handled::Done;
}

// The store refuses a message whose stored form is longer than this: no retry can change that.
bool TooLongToStore(const MailMessage& message) { return message.Text().size() > kMaxStoredMessage; }

Handled AcceptPosting(const CMessageText& text, const MailMessage& message, const CListRecord& list,
                      const std::string& sender, BOOL isMember, const ApprovedPosting* approved,
                      bool duplicatesAllowed, bool quickAnswer, const ListServerRuntime& runtime) {
  if (TooLongToStore(message))
    return SetAside(text, message, list, sender, "it is longer than the " + std::to_string(kMaxStoredMessage) +
                                                     " characters a stored posting may hold");
  DWORD hash = 0;
  bool recorded = false;
  if (DroppedAsDuplicate(message, list, sender, duplicatesAllowed, &hash, &recorded)) {
    // The approved copy has nothing left to wait for.
    if (approved != nullptr) (void)DeleteHeldPosting(*approved);
    return Handled::Done;
  }
  int32_t messageId = 0;
  if (g_pDatabaseProxy == nullptr || !g_pDatabaseProxy->AddMessage(message, list.m_AreaId, &messageId) ||
      messageId == 0) {
    if (recorded) ForgetDuplicate(hash);
    g_outage.Failed("storing the message from " + ForLog(sender) + " in list " + list.m_Name);
    return Handled::StoreFailed;
  }
  g_outage.Worked();
  NotePosting(list.m_AreaId, messageId, message.Field("Subject"), sender, quickAnswer,
              LoopWindow(runtime.Intervals()));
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
  return Handled::Done;
}

void RefusePosting(const MailMessage& message, const CListRecord& list, const std::string& sender,
                   PostingOutcome outcome, bool duplicatesAllowed) {
  if (DroppedAsDuplicate(message, list, sender, duplicatesAllowed, nullptr, nullptr)) return;
  const bool member = outcome == POSTING_DENY_MEMBER;
  MailMessage reply =
      MakeReply(sender.c_str(), member ? "Posting is not allowed" : "Non-Member posting is not allowed");
  std::string text;
  if (GetTemplateText(member ? kNoSubscriberPostsTemplate : kNoNonSubscriberPostsTemplate, text))
    reply.body =
        ExpandTemplate(text.c_str(), nullptr, &list, sender.c_str(), nullptr, sender.c_str(), TRUE, TRUE);
  UpdateStatistics(list.m_Name.c_str(), STAT_REJECTS);
  Log(member ? "Denied message to list %s from %s (Subscriber)" : "Denied message to list %s from %s (Non-Subscriber)",
      list.m_Name.c_str(), ForLog(sender).c_str());
  reply.AddLine(kMessageFollows);
  reply.AddLine(message.Text().c_str());  // up to a NUL byte, which a posting no longer holds here
  Log("Bounced message from %s to list %s", ForLog(sender).c_str(), list.m_Name.c_str());
  (void)SendReply(reply);
}

// Whether the sender is a member; false with *storeFailed set when the database does not answer
// (no subscription found then says nothing).
bool IsMember(const CListRecord& list, const std::string& sender, CSubscriberRecord* subscription,
              bool* storeFailed) {
  *storeFailed = false;
  if (g_pDatabaseProxy != nullptr &&
      g_pDatabaseProxy->GetSubscriber(*subscription, ListName(list.m_Name), EmailAddress(sender)))
    return true;
  if (!DatabaseAnswers()) {
    *storeFailed = true;
    g_outage.Failed("reading the subscription of " + ForLog(sender) + " to list " + list.m_Name);
  }
  return false;
}

// A subscribe or unsubscribe in the first body line; TRUE when one was carried out. *storeFailed
// is set when the store failed before it could be (nothing was answered then).
bool HandleCommandByPost(const MailMessage& message, const CListRecord& list, const std::string& sender,
                         bool* storeFailed) {
  const std::string line = AsciiLower(TrimTrailingBlanks(merrowtide::mail::LineAt(message.body, 1)));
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
    if (HandleSubscribe(message, list.m_Name, address, k.action, FALSE, EqualsNoCase(address, sender) ? FALSE : TRUE) ==
        CommandResult::StoreFailed) {
      *storeFailed = true;
      g_outage.Failed("a subscription command by post from " + ForLog(sender) + " to list " + list.m_Name);
    }
    return true;
  }
  return false;
}

Handled HandleListMessage(const CMessageText& retrieved, const CListRecord& list, bool duplicatesAllowed,
                          const ListServerRuntime& runtime) {
  const int64_t length = retrieved.GetLength();
  if (length == 0) return Handled::Done;
  if (length >= static_cast<int64_t>(GetMaxMessageSize()) ||
      (list.m_SizeLimit && length >= static_cast<int64_t>(list.m_UpperLimit))) {
    SendOversizeReply(retrieved, list);
    return Handled::Done;
  }

  std::string data = retrieved.ToString();
  // The store cannot hold a NUL byte: a blank takes its place (a text has no use for one).
  const size_t nuls = static_cast<size_t>(std::count(data.begin(), data.end(), '\0'));
  MailMessage message = merrowtide::mail::ParseMessage(data);
  std::string sender = GetSenderAddress(message, FALSE);
  if (nuls > 0) {
    std::replace(data.begin(), data.end(), '\0', ' ');
    message = merrowtide::mail::ParseMessage(data);
    sender = GetSenderAddress(message, FALSE);
    Log("Message from %s to list %s held %zu NUL bytes; each was replaced by a blank.", ForLog(sender).c_str(),
        list.m_Name.c_str(), nuls);
  }
  if (!SenderPassesChecks(message, sender, list)) return Handled::Done;

  PostingOutcome outcome = POSTING_IGNORE;
  BOOL isMember = FALSE;
  bool quickAnswer = false;
  bool storeFailed = false;
  ApprovedPosting approved;
  bool moderatorPath = IsApprover(list, sender);
  if (moderatorPath) {
    outcome = HandleModeratorMessage(message, list, sender, &approved);
    if (outcome == POSTING_STORE_FAILED) {
      g_outage.Failed("reading a held posting of list " + list.m_Name);
      return Handled::StoreFailed;
    }
    sender = GetSenderAddress(message, FALSE);
    CSubscriberRecord subscription(&g_DatabaseManager);
    isMember = IsMember(list, sender, &subscription, &storeFailed) ? TRUE : FALSE;
    if (storeFailed) return Handled::StoreFailed;
  } else {
    CSubscriberRecord subscription(&g_DatabaseManager);
    isMember = IsMember(list, sender, &subscription, &storeFailed) ? TRUE : FALSE;
    if (storeFailed) return Handled::StoreFailed;
    const bool command = list.m_ListSubOk && HandleCommandByPost(message, list, sender, &storeFailed);
    if (storeFailed) return Handled::StoreFailed;
    // After the command: a banned member's signoff by post is still carried out.
    if (isMember && (subscription.m_Banned || subscription.m_NoPost)) {
      Log("Subscriber %s attempted to post to list %s and was denied.", ForLog(sender).c_str(), list.m_Name.c_str());
      return Handled::Done;
    }
    if (command) {
      outcome = POSTING_IGNORE;
    } else {
      if (isMember) {
        const LoopCheck check = CheckMemberPosting(list.m_AreaId, message.Field("Subject"), sender, subscription,
                                                   LoopWindow(runtime.Intervals()));
        if (check.loop) {
          Log("Mail loop through member %s of list %s: the message answers the list's copy of an answer, moments "
              "after the member's last answer (an auto-responder).  It is neither distributed nor answered.",
              ForLog(sender).c_str(), list.m_Name.c_str());
          return Handled::Done;
        }
        quickAnswer = check.quickAnswer;
      }
      outcome = DecidePosting(list.m_ListType.empty() ? '\0' : list.m_ListType[0], isMember,
                              list.m_SubPost ? TRUE : FALSE, list.m_NonPost ? TRUE : FALSE);
    }
  }

  switch (outcome) {
    case POSTING_ACCEPT:
      return AcceptPosting(retrieved, message, list, sender, isMember, approved.messageId != 0 ? &approved : nullptr,
                           duplicatesAllowed, quickAnswer, runtime);
    case POSTING_DENY_MEMBER:
    case POSTING_DENY_NONMEMBER:
      RefusePosting(message, list, sender, outcome, duplicatesAllowed);
      return Handled::Done;
    case POSTING_MODERATE:
      // Held with its approval code, the posting is a little longer than it came.
      if (message.Text().size() + kApprovalFieldRoom > kMaxStoredMessage)
        return SetAside(retrieved, message, list, sender,
                        "it is too long to be held for the moderator (a stored posting holds at most " +
                            std::to_string(kMaxStoredMessage) + " characters)");
      if (!ModeratePosting(message, list, sender)) {
        g_outage.Failed("holding the message from " + ForLog(sender) + " for the moderator of list " + list.m_Name);
        return Handled::StoreFailed;
      }
      g_outage.Worked();
      return Handled::Done;
    case POSTING_IGNORE:
    case POSTING_STORE_FAILED:
      return Handled::Done;
  }
  return Handled::Done;
}

}  // namespace

std::string ListMailboxAccount(const CListRecord& list) {
  std::string account = TrimBlanks(list.m_PopName);
  if (account.empty()) account = list.m_Name;
  return TrimBlanks(account);
}

std::string UnhandledFolder(const CListRecord& list) {
  const std::string own = ListStoragePath(list.m_Name, ".unhandled");
  if (!own.empty()) return own;
  // A name that cannot be a file name: the list's id stands in for it.
  return ListStoragePath("list" + std::to_string(list.m_AreaId), ".unhandled");
}

BOOL ProcessListMessage(const CMessageText& text, const CListRecord& list, const ListServerRuntime& runtime) {
  return HandleListMessage(text, list, DuplicatesAllowed(), runtime) == Handled::Done ? TRUE : FALSE;
}

void ProcessListMailbox(const CListRecord& list, const ListServerRuntime& runtime) {
  const std::string key = AsciiLower(list.m_Name);
  // Without a password no login can succeed: said once per list until it gets one, rather than a
  // failed login in the log on every pass.
  if (list.m_Password.empty()) {
    if (g_withoutPassword.insert(key).second)
      Log("List %s has no POP3 password; its mailbox is not read until it has one.", list.m_Name.c_str());
    return;
  }
  g_withoutPassword.erase(key);
  const bool duplicatesAllowed = DuplicatesAllowed();
  // Messages left in the mailbox in this pass (their retrieval failed): by unique id, or without
  // ids by how many there are at the front of the mailbox.
  std::set<std::string> skipped;
  int skippedWithoutId = 0;
  // One session per deletion: QUIT makes each deletion final before the next message is taken.
  for (;;) {
    if (runtime.WaitForShutdown(0)) return;  // messages not reached stay for the next start
    CLoggingPop3Client client;
    client.SetStopEvent(runtime.StopEvent());
    if (!client.Connect(g_Settings.GetPOP3Server(), ListMailboxAccount(list), list.m_Password, false)) return;
    const int count = client.Stat();
    std::map<int, std::string> uids;
    if (count > 0) uids = ReadUniqueIds(client);
    if (!uids.empty()) {
      // What is remembered of messages no longer in the mailbox is of no use any more.
      std::set<std::string> present;
      for (const auto& [n, uid] : uids) present.insert(uid);
      std::erase_if(g_unretrievable[key], [&](const std::string& uid) { return present.count(uid) == 0; });
    }
    bool deleted = false;
    for (int n = uids.empty() ? skippedWithoutId + 1 : 1; n <= count && client.IsConnected() && !deleted; ++n) {
      const auto found = uids.find(n);
      const std::string uid = found != uids.end() ? found->second : std::string();
      if (!uid.empty() && skipped.count(uid) != 0) continue;
      if (runtime.WaitForShutdown(0)) break;
      CMessageText text;
      if (!client.Retrieve(n, &text) || text.Failed()) {
        if (uid.empty()) {
          ++skippedWithoutId;
          Log("Message %d of list %s could not be retrieved.  It stays in the mailbox.", n, list.m_Name.c_str());
        } else {
          skipped.insert(uid);
          if (g_unretrievable[key].insert(uid).second)
            Log("Message %d (%s) of list %s could not be retrieved.  It stays in the mailbox.", n, ForLog(uid).c_str(),
                list.m_Name.c_str());
        }
        continue;
      }
      if (!uid.empty()) g_unretrievable[key].erase(uid);
      if (HandleListMessage(text, list, duplicatesAllowed, runtime) == Handled::StoreFailed) {
        // The rest waits with it until the store works again.
        client.Quit();
        return;
      }
      // Not deleted (the connection failed): the message is handled again at the next pass.
      deleted = client.Delete(n);
      if (!deleted) {
        client.Quit();
        return;
      }
    }
    client.Quit();  // makes the deletion final
    if (!deleted) return;
  }
}
unsigned ListPopProcessorProc(const ListServerRuntime& runtime) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  for (;;) {
    std::vector<CListRecord> lists;
    GetListSnapshot(lists);
    if (!lists.empty()) {
      const DWORD wait =
          std::max<DWORD>(runtime.Intervals().popWaitFactor / static_cast<DWORD>(lists.size()), 1000);
      for (const CListRecord& list : lists) {
        if (runtime.WaitForShutdown(wait)) return 0;
        ProcessListMailbox(list, runtime);
      }
    }
    lists.clear();
    if (runtime.WaitForShutdown(1000)) return 0;
  }
}
