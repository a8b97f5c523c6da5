#include "listserver/commands.h"

#include <algorithm>
#include <vector>

#include "datastore/listrecords.h"
#include "datastore/message.h"
#include "datastore/settings.h"
#include "datastore/userrecords.h"
#include "foundation/runtime/log.h"
#include "listserver/command_history.h"
#include "listserver/confirm_store.h"
#include "listserver/database_proxy.h"
#include "listserver/list_mail.h"
#include "listserver/request_files.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "listserver/store_outage.h"
#include "listserver/templates.h"
#include "platform/base/ascii.h"

namespace {

using merrowtide::base::AsciiLower;
using merrowtide::base::TrimBlanks;
using merrowtide::base::TrimLeadingBlanks;
using merrowtide::mail::MailMessage;

// A history reply holds at most this much of the messages' text (what one stored posting may
// hold), however many messages were asked for: the reply says how many were left out.
constexpr size_t kMaxHistoryText = kMaxStoredMessage;


// The command texts are the program's own; their arguments are data, never formats.
template <typename... Args>
std::string Text(unsigned id, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    return CommandText(id);
  } else {
    return Format(CommandText(id), args...);
  }
}

void CountIncoming(const std::string& listName) { UpdateStatistics(listName.c_str(), STAT_TOTALINCOMING); }
void CountIncomingForAllLists() { UpdateStatistics(nullptr, STAT_TOTALINCOMING); }

// A reply whose body is the expansion of a template (with both switches on).
void SetExpandedBody(MailMessage& reply, const std::string& templ, const CSubscriberRecord* subscription,
                     const CListRecord* list, const std::string& recipient, const char* code,
                     const std::string& sender) {
  reply.body =
      ExpandTemplate(templ.c_str(), subscription, list, recipient.c_str(), code, sender.c_str(), TRUE, TRUE);
}

// The template text as the replies use it: the file, else its built-in text.
std::string TemplateText(const char* fileName) {
  std::string text;
  (void)GetTemplateText(fileName, text);  // every template used through here has a built-in text
  return text;
}

// The reply goes to its To, which SendReply checks once more; a send failure is logged there and
// changes nothing here.
void Send(const MailMessage& reply) { (void)SendReply(reply); }

// A pending request that did not reach Confirm.dat (the disk failed) would not outlive a restart:
// it is taken back, and the command waits until it can be saved.
CommandResult ForgetUnsavedRequest(const std::string& code) {
  g_ConfirmationStore.Remove(code.c_str());
  return CommandResult::StoreFailed;
}

// users.EMAIL_ADDR holds this many characters: the store refuses a longer address for good.
constexpr size_t kAddressColumn = 80;

// A lookup found nothing: StoreFailed when that is because the database does not answer.
CommandResult NothingFound(CommandResult otherwise) {
  return DatabaseAnswers() ? otherwise : CommandResult::StoreFailed;
}

// A write of the subscription of address to list failed: the store's failure (StoreFailed) when
// the database does not answer, or when the subscription is there (storeFaultIfThere) or not
// (!storeFaultIfThere) as the write needed it to be: an add of one that is still missing, an
// update or delete of one that still exists. Done otherwise: another writer got there first.
CommandResult WriteFailed(const std::string& list, const std::string& address, bool storeFaultIfThere) {
  if (!DatabaseAnswers()) return CommandResult::StoreFailed;
  CSubscriberRecord now(&g_DatabaseManager);
  const bool there = g_pDatabaseProxy->GetSubscriber(now, ListName(list), EmailAddress(address)) != FALSE;
  return there == storeFaultIfThere ? CommandResult::StoreFailed : CommandResult::Done;
}

}  // namespace

const char* CommandText(unsigned id) {
  switch (id) {
    case IDS_LIST_NOT_FOUND: return "Unable to process request because %s,\r\ndoes not exist at this site!\r\n";
    case IDS_WELCOME_SUBJECT: return "Welcome to %s";
    case IDS_ADD_FAILED_SUBJECT: return "Unable to add %s to list %s";
    case IDS_ADD_FAILED: return "We were unable to add you to the %s mailing list.";
    case IDS_NO_NEW_SUBSCRIBERS_SUBJECT: return "%s does not accept new subscribers";
    case IDS_NOT_SUBSCRIBED_SUBJECT: return "User is not subscribed";
    case IDS_NOT_SUBSCRIBED: return "Unable to remove %s from list\n %s because user is not a member!\n";
    case IDS_REMOVAL_SUBJECT: return "Subscriber removal";
    case IDS_REMOVE_FAILED_SUBJECT: return "Unable to remove";
    case IDS_REMOVE_FAILED: return "Unable to remove %s from list\n %s\n";
    case IDS_REVIEW_SUBJECT: return "Members of list %s";
    case IDS_REVIEW_MEMBERS: return "\r\nSubscribers for this list:\r\n";
    case IDS_REVIEW_NO_LIST: return "List %s does not exist at this site!";
    case IDS_QUERY_NOT_MEMBER: return "%s was not found in our members list.\nPlease check the address for further information.";
    case IDS_REVIEW_NO_MEMBERS: return "\r\nSorry, there are no subscribers available for this\r\nmailing list.";
    case IDS_NO_DIGESTS: return "Mailing list %s does not support digests.";
    case IDS_INFORMATION_SUBJECT: return "Request for information";
    case IDS_MAIL_STATUS_SUBJECT: return "Mail status changed to %s";
    case IDS_CONCEAL_STATUS_SUBJECT: return "Conceal status changed to %s";
    case IDS_REPRO_STATUS_SUBJECT: return "Repro status changed to %s";
    case IDS_DIGEST_STATUS_SUBJECT: return "Digest status changed to %s";
    case IDS_ACK_STATUS_SUBJECT: return "Ack status changed to %s";
    case IDS_HISTORY_SUBJECT: return "History request";
    case IDS_SUBSCRIBE_CONFIRM_SUBJECT: return "Subscribe confirmation";
    case IDS_HISTORY_EMPTY: return "Unable to complete your request.  There are not any messages in list\r\n%s.\"";
    case IDS_ALREADY_MEMBER_SUBJECT: return "You are already a member of this list.";
    case IDS_HELP_SUBJECT: return "Help for Merrowtide";
    case IDS_UNSUBSCRIBE_CONFIRM_SUBJECT: return "Unsubscribe confirmation";
    case IDS_SET_FAILED_SUBJECT: return "Unable to change %s status";
    case IDS_SET_FAILED: return "We were unable to change your %s setting for the %s mailing list.  Please try again later.";
    default: return "";
  }
}

CommandResult HandleConfirm(const MailMessage& message, const std::string& code, const std::string& sender) {
  const std::string trimmed = TrimBlanks(code);
  std::string list;
  DWORD action = ACTION_UNSUBSCRIBE;
  if (!g_ConfirmationStore.Lookup(sender.c_str(), trimmed.c_str(), list, action)) return CommandResult::NotFound;
  // The request goes only once it has been carried out: a store that failed keeps it for later.
  const CommandResult result = HandleSubscribe(message, list, sender, action, TRUE, FALSE);
  if (result == CommandResult::StoreFailed) return result;
  g_ConfirmationStore.Remove(trimmed.c_str());
  return CommandResult::Done;
}

CommandResult HandleSubscribe(const MailMessage& message, const std::string& listName, const std::string& address,
                              DWORD action, BOOL confirmed, BOOL otherAddress) {
  const std::string senderName = GetSenderAddress(message, FALSE);
  const std::string n = TrimLeadingBlanks(listName);
  const std::string& a = address;

  // Every reply of this handler goes to the address, and a subscription or pending request is
  // made for it: it must be one plain address ("bob@x please" or "a@x;b@y" is none).
  if (!IsValidAddress(a.c_str())) {
    Log("Invalid address %s in request for list %s.  Request is ignored!", ForLog(a).c_str(), ForLog(n).c_str());
    return CommandResult::Done;
  }

  CListRecord list(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetList(list, n)) {
    if (NothingFound(CommandResult::Done) == CommandResult::StoreFailed) return CommandResult::StoreFailed;
    MailMessage reply = MakeReply(a.c_str(), nullptr);
    reply.AddLine(Text(IDS_LIST_NOT_FOUND, n.empty() ? "<Blank>" : n.c_str()).c_str());
    Send(reply);
    return CommandResult::Done;
  }
  CountIncoming(list.m_Name);

  const bool consentNeeded = (otherAddress || list.m_ConfirmSub) && !confirmed;

  if (action == ACTION_SUBSCRIBE) {
    if (!list.m_SubsOk) {
      MailMessage reply = MakeReply(a.c_str(), Text(IDS_NO_NEW_SUBSCRIBERS_SUBJECT, n.c_str()).c_str());
      SetExpandedBody(reply, TemplateText(kNoSubscribersTemplate), nullptr, &list, a, nullptr, senderName);
      Send(reply);
      Log("Attempt to subscribe from %s to list %s", a.c_str(), list.m_Name.c_str());
      return CommandResult::Done;
    }
    CSubscriberRecord existing(&g_DatabaseManager);
    if (g_pDatabaseProxy->GetSubscriber(existing, ListName(n), EmailAddress(a))) {
      CMessageText loaded;
      if (LoadTemplate(kAlreadySubscribedTemplate, loaded) && loaded.GetLength() > 0) {
        MailMessage reply = MakeReply(a.c_str(), Text(IDS_ALREADY_MEMBER_SUBJECT).c_str());
        SetExpandedBody(reply, loaded.ToString(), &existing, &list, a, nullptr, senderName);
        Send(reply);
      }
      Log("%s attempted to subscribe twice to list %s", a.c_str(), list.m_Name.c_str());
      return CommandResult::Done;
    }
    if (consentNeeded) {
      bool saved = false;
      const std::string code = g_ConfirmationStore.Add(a.c_str(), list.m_Name.c_str(), CONFIRM_SUBSCRIBE, &saved);
      if (code.empty()) return CommandResult::Done;  // no code could be drawn (logged): nothing to confirm
      if (!saved) return ForgetUnsavedRequest(code);
      MailMessage reply = MakeReply(a.c_str(), Text(IDS_SUBSCRIBE_CONFIRM_SUBJECT).c_str());
      SetExpandedBody(reply, TemplateText(kConfirmTemplate), nullptr, &list, a, code.c_str(), senderName);
      Send(reply);
      Log("Sent subscribe confirmation %s for list %s to %s", code.c_str(), list.m_Name.c_str(), a.c_str());
      return CommandResult::Done;
    }
    CSubscriberRecord added(&g_DatabaseManager);
    added.m_AreaId = list.m_AreaId;
    added.m_SubDate = CTime::GetCurrentTime();
    added.m_Conceal = true;
    added.m_Repro = true;
    added.m_Banned = added.m_NoPost = added.m_NoMail = added.m_Digest = added.m_Ack = false;
    added.m_TotPost = 0;
    if (g_pDatabaseProxy->AddSubscriber(added, EmailAddress(a))) {
      MailMessage reply = MakeReply(a.c_str(), Text(IDS_WELCOME_SUBJECT, n.c_str()).c_str());
      MailMessage welcome;
      const std::string templ = g_pDatabaseProxy->GetMessage(welcome, list.m_AreaId, list.m_WelId)
                                    ? welcome.body
                                    : LoadBuiltInText(IDS_TEMPLATE_WELCOME);
      SetExpandedBody(reply, templ, &added, &list, a, nullptr, senderName);
      Send(reply);
      Log("Added %s to list %s", a.c_str(), list.m_Name.c_str());
      UpdateStatistics(list.m_Name.c_str(), STAT_NEWSUBSCRIBERS);
    } else {
      if (a.size() <= kAddressColumn && WriteFailed(list.m_Name, a, false) == CommandResult::StoreFailed)
        return CommandResult::StoreFailed;
      MailMessage reply = MakeReply(a.c_str(), Text(IDS_ADD_FAILED_SUBJECT, a.c_str(), n.c_str()).c_str());
      reply.AddLine(Text(IDS_ADD_FAILED, n.c_str()).c_str());
      Log("Failed to add %s to list %s.", a.c_str(), list.m_Name.c_str());
      Send(reply);
    }
    return CommandResult::Done;
  }

  // Unsubscribe.
  CSubscriberRecord subscription(&g_DatabaseManager);
  const bool member = g_pDatabaseProxy->GetSubscriber(subscription, ListName(n), EmailAddress(a)) != FALSE;
  if (consentNeeded) {
    // Asked even of a non-member: the confirmation then ends in "User is not subscribed".
    bool saved = false;
    const std::string code = g_ConfirmationStore.Add(a.c_str(), list.m_Name.c_str(), CONFIRM_UNSUBSCRIBE, &saved);
    if (code.empty()) return CommandResult::Done;
    if (!saved) return ForgetUnsavedRequest(code);
    MailMessage reply = MakeReply(a.c_str(), Text(IDS_UNSUBSCRIBE_CONFIRM_SUBJECT).c_str());
    SetExpandedBody(reply, TemplateText(kConfirmTemplate), member ? &subscription : nullptr, &list, a, code.c_str(),
                    senderName);
    Send(reply);
    Log("Sent unsubscribe confirmation %s for list %s to %s", code.c_str(), list.m_Name.c_str(), a.c_str());
    return CommandResult::Done;
  }
  if (!member) {
    MailMessage reply = MakeReply(a.c_str(), Text(IDS_NOT_SUBSCRIBED_SUBJECT).c_str());
    reply.AddLine(Text(IDS_NOT_SUBSCRIBED, a.c_str(), n.c_str()).c_str());
    Send(reply);
    Log("Unable to remove %s from list %s", a.c_str(), list.m_Name.c_str());
    return CommandResult::Done;
  }
  if (g_pDatabaseProxy->DeleteSubscriber(subscription)) {
    MailMessage reply = MakeReply(a.c_str(), Text(IDS_REMOVAL_SUBJECT).c_str());
    SetExpandedBody(reply, TemplateText(kUnSubscribeTemplate), &subscription, &list, a, nullptr, senderName);
    Send(reply);
    UpdateStatistics(list.m_Name.c_str(), STAT_UNSUBSCRIBERS);
    Log("Removed %s from list %s", a.c_str(), list.m_Name.c_str());
  } else {
    if (WriteFailed(list.m_Name, a, true) == CommandResult::StoreFailed) return CommandResult::StoreFailed;
    MailMessage reply = MakeReply(a.c_str(), Text(IDS_REMOVE_FAILED_SUBJECT).c_str());
    reply.AddLine(Text(IDS_REMOVE_FAILED, a.c_str(), n.c_str()).c_str());
    Send(reply);
  }
  return CommandResult::Done;
}

CommandResult HandleReview(const MailMessage&, const std::string& listName, const std::string& sender) {
  const std::string n = TrimLeadingBlanks(listName);
  MailMessage reply = MakeReply(sender.c_str(), Text(IDS_REVIEW_SUBJECT, n.c_str()).c_str());
  CListRecord list(&g_DatabaseManager);
  std::string name = n;
  if (!g_pDatabaseProxy->GetList(list, n)) {
    if (NothingFound(CommandResult::Done) == CommandResult::StoreFailed) return CommandResult::StoreFailed;
    reply.AddLine(Text(IDS_REVIEW_NO_LIST, n.c_str()).c_str());
  } else {
    name = list.m_Name;
    SetExpandedBody(reply, TemplateText(kReviewTemplate), nullptr, &list, sender, nullptr, sender);
    std::vector<std::string> members;
    // A list without members reads as empty; a database that does not answer is no answer.
    if (!g_pDatabaseProxy->GetListMembers(list.m_AreaId, members) &&
        NothingFound(CommandResult::Done) == CommandResult::StoreFailed)
      return CommandResult::StoreFailed;
    bool shown = false;
    for (const std::string& member : members) {
      CSubscriberRecord subscription(&g_DatabaseManager);
      if (!g_pDatabaseProxy->GetSubscriber(subscription, ListName(n), EmailAddress(member))) continue;
      if (subscription.m_Conceal) continue;
      CUserRecord user(&g_DatabaseManager);
      if (!g_pDatabaseProxy->GetUserById(user, subscription.m_UserId)) continue;
      if (!shown) reply.AddLine(Text(IDS_REVIEW_MEMBERS).c_str());
      shown = true;
      reply.AddLine(user.m_EmailAddr.c_str());  // as data: an address is never a format
    }
    if (!shown) reply.AddLine(Text(IDS_REVIEW_NO_MEMBERS).c_str());
  }
  Log("%s obtained review listing for %s list", sender.c_str(), ForLog(name).c_str());
  CountIncoming(name);
  Send(reply);
  return CommandResult::Done;
}

CommandResult HandleQuery(const MailMessage&, const std::string& listName, const std::string& sender) {
  const std::string n = TrimLeadingBlanks(listName);
  MailMessage reply = MakeReply(sender.c_str(), Text(IDS_INFORMATION_SUBJECT).c_str());
  CListRecord list(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetList(list, n)) {
    if (NothingFound(CommandResult::Done) == CommandResult::StoreFailed) return CommandResult::StoreFailed;
    reply.AddLine(Text(IDS_LIST_NOT_FOUND, n.c_str()).c_str());
    Send(reply);
    return CommandResult::Done;
  }
  CSubscriberRecord subscription(&g_DatabaseManager);
  if (g_pDatabaseProxy->GetSubscriber(subscription, ListName(n), EmailAddress(sender)))
    SetExpandedBody(reply, TemplateText(kQueryTemplate), &subscription, &list, sender, nullptr, sender);
  else
    reply.AddLine(Text(IDS_QUERY_NOT_MEMBER, sender.c_str()).c_str());
  CountIncoming(list.m_Name);
  Log("%s obtained query for %s list", sender.c_str(), list.m_Name.c_str());
  Send(reply);
  return CommandResult::Done;
}

namespace {

struct SetCommand {
  bool CSubscriberRecord::*field;
  unsigned subject;
  const char* templ;
  const char* label;  // as the log line names the status
  bool invertSubject;  // the mail subject shows "Yes" when NO_MAIL is clear
};

CommandResult HandleSet(const SetCommand& command, const std::string& listName, BOOL value,
                        const std::string& sender) {
  const std::string n = TrimLeadingBlanks(listName);
  CListRecord list(&g_DatabaseManager);
  const bool listFound = g_pDatabaseProxy->GetList(list, n) != FALSE;
  CSubscriberRecord subscription(&g_DatabaseManager);
  if (!listFound || !g_pDatabaseProxy->GetSubscriber(subscription, ListName(n), EmailAddress(sender)))
    return NothingFound(CommandResult::Done);

  if (command.field == &CSubscriberRecord::m_Digest && value && !list.m_DigestOk) {
    CountIncoming(list.m_Name);
    MailMessage reply = MakeReply(sender.c_str(), nullptr);
    reply.AddLine(Text(IDS_NO_DIGESTS, list.m_Name.c_str()).c_str());
    Send(reply);
    return CommandResult::Done;
  }

  subscription.*command.field = value != FALSE;
  if (!g_pDatabaseProxy->UpdateSubscriber(subscription)) {
    if (WriteFailed(list.m_Name, sender, true) == CommandResult::StoreFailed) return CommandResult::StoreFailed;
    CountIncoming(list.m_Name);
    // The change was not stored: say so rather than claim it.
    Log("Unable to change %s status of %s for list %s", command.label, sender.c_str(), list.m_Name.c_str());
    MailMessage reply = MakeReply(sender.c_str(), Text(IDS_SET_FAILED_SUBJECT, command.label).c_str());
    reply.AddLine(Text(IDS_SET_FAILED, command.label, list.m_Name.c_str()).c_str());
    Send(reply);
    return CommandResult::Done;
  }
  CountIncoming(list.m_Name);
  const bool shown = command.invertSubject ? !(subscription.*command.field) : subscription.*command.field;
  MailMessage reply =
      MakeReply(sender.c_str(), Text(command.subject, LoadYesNoString(shown ? TRUE : FALSE).c_str()).c_str());
  SetExpandedBody(reply, TemplateText(command.templ), &subscription, &list, sender, nullptr, sender);
  Log("%s changed %s status for list %s", sender.c_str(), command.label, list.m_Name.c_str());
  Send(reply);
  return CommandResult::Done;
}

}  // namespace

CommandResult HandleSetMail(const MailMessage&, const std::string& listName, BOOL value,
                            const std::string& sender) {
  return HandleSet({&CSubscriberRecord::m_NoMail, IDS_MAIL_STATUS_SUBJECT, kMailNoMailTemplate, "NOMAIL", true},
                   listName, value, sender);
}
CommandResult HandleSetConceal(const MailMessage&, const std::string& listName, BOOL value,
                               const std::string& sender) {
  return HandleSet({&CSubscriberRecord::m_Conceal, IDS_CONCEAL_STATUS_SUBJECT, kConcealTemplate, "CONCEAL", false},
                   listName, value, sender);
}
CommandResult HandleSetRepro(const MailMessage&, const std::string& listName, BOOL value,
                             const std::string& sender) {
  return HandleSet({&CSubscriberRecord::m_Repro, IDS_REPRO_STATUS_SUBJECT, kReproTemplate, "REPRO", false},
                   listName, value, sender);
}
CommandResult HandleSetDigest(const MailMessage&, const std::string& listName, BOOL value,
                              const std::string& sender) {
  return HandleSet({&CSubscriberRecord::m_Digest, IDS_DIGEST_STATUS_SUBJECT, kDigestTemplate, "DIGEST", false},
                   listName, value, sender);
}
CommandResult HandleSetAck(const MailMessage&, const std::string& listName, BOOL value,
                           const std::string& sender) {
  return HandleSet({&CSubscriberRecord::m_Ack, IDS_ACK_STATUS_SUBJECT, kAckTemplate, "ACK", false}, listName, value,
                   sender);
}

CommandResult HandleHistory(const MailMessage&, const std::string& argument, const std::string& sender,
                            const ListServerRuntime& runtime) {
  const std::string t = TrimLeadingBlanks(argument);
  const size_t blank = t.find_first_of(" \t");
  if (blank == std::string::npos) return CommandResult::Done;

  // Leading digits only; a run of digits past the limit is above any MaxHistoryCount.
  long long count = 0;
  for (size_t i = 0; i < blank && t[i] >= '0' && t[i] <= '9'; ++i) {
    count = count * 10 + (t[i] - '0');
    if (count > 0x7fffffff) break;
  }
  if (count > g_Settings.GetMaxHistoryCount()) return CommandResult::Done;

  const std::string n = TrimBlanks(t.substr(blank));
  CListRecord list(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetList(list, n)) return NothingFound(CommandResult::Done);
  std::vector<int32_t> ids;
  if (!g_pDatabaseProxy->GetLastMessageIds(ids, static_cast<int>(count), list.m_AreaId))
    return NothingFound(CommandResult::Done);
  std::vector<int32_t> wanted;
  for (int32_t id : ids)
    if (id != list.m_WelId && id != list.m_HeadId && id != list.m_FootId) wanted.push_back(id);

  MailMessage reply;
  reply.AddField("Subject", Text(IDS_HISTORY_SUBJECT).c_str());
  CListRecord copy = list;  // the builder moves its marks; this copy is never written back
  if (!BuildDigest(wanted, copy, reply, FALSE, TRUE, runtime, kMaxHistoryText))
    reply.AddLine(Text(IDS_HISTORY_EMPTY, list.m_Name.c_str()).c_str());
  for (const char* field : {"From", "Date", "X-Loop", "To"}) (void)reply.DeleteField(field);  // each one there was
  const std::string control = GetControlAddress();
  reply.AddField("From", control.c_str());
  reply.AddField("Date", CurrentDate().c_str());
  reply.AddField("X-Loop", control.c_str());
  reply.AddField("To", sender.c_str());
  Send(reply);
  Log("%s requested history for list %s", sender.c_str(), list.m_Name.c_str());
  CountIncomingForAllLists();
  return CommandResult::Done;
}

CommandResult HandleGet(const MailMessage&, const std::string& description, const std::string& sender) {
  const std::string d = TrimLeadingBlanks(description);
  if (g_RequestFiles.find(AsciiLower(d)) == g_RequestFiles.end()) return CommandResult::NotFound;
  CListFileRecord file(&g_DatabaseManager);
  if (!g_pDatabaseProxy->GetListFile(file, d)) {
    if (!DatabaseAnswers()) return CommandResult::StoreFailed;
    ReloadRequestFiles();  // the map names a file the database no longer has
    return CommandResult::NotFound;
  }
  MailMessage text;
  if (!g_pDatabaseProxy->GetMessage(text, file.m_AreaId, file.m_MessageId)) {
    if (!DatabaseAnswers()) return CommandResult::StoreFailed;
    Log("Unable to read the text of request file %s", ForLog(d).c_str());
    return CommandResult::NotFound;
  }
  MailMessage reply = MakeReply(sender.c_str(), Text(IDS_INFORMATION_SUBJECT).c_str());
  reply.AddField("Reply-To", GetControlAddress().c_str());
  // No subscription: the request file belongs to no list, so its member variables stay empty.
  SetExpandedBody(reply, text.body, nullptr, nullptr, sender, nullptr, sender);
  CountIncomingForAllLists();
  Log("%s requested info %s", sender.c_str(), ForLog(d).c_str());
  Send(reply);
  return CommandResult::Done;
}

void HandleHelp(const MailMessage&, const std::string& sender) {
  MailMessage reply = MakeReply(sender.c_str(), Text(IDS_HELP_SUBJECT).c_str());
  SetExpandedBody(reply, TemplateText(kControlHelpTemplate), nullptr, nullptr, sender, nullptr, sender);
  CountIncomingForAllLists();
  Send(reply);
}
