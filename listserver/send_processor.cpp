#include "listserver/send_processor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "datastore/settings.h"
#include "foundation/runtime/log.h"
#include "listserver/database_proxy.h"
#include "listserver/digest.h"
#include "listserver/fan_out.h"
#include "listserver/list_cache.h"
#include "listserver/list_mail.h"
#include "listserver/list_refresh.h"
#include "listserver/loop_guard.h"
#include "listserver/runtime.h"
#include "listserver/server_status.h"
#include "platform/base/ascii.h"

namespace {

// Ids read per pass and list.
constexpr int kMessagesPerPass = 20;

// Rewrites the header fields of a posting for list mail (sender S, list address A).
void RewriteHeader(merrowtide::mail::MailMessage& message, const CListRecord& list, const std::string& sender,
                   const std::string& listAddress) {
  for (const char* name : {"Errors-To", "Return-Path", "Return-Receipt-To", "Sender", "To"})
    (void)message.DeleteField(name);  // absent is fine
  if (g_Settings.GetMessagesFromList() != 0) {
    (void)message.DeleteField("From");
    message.AddField("From", listAddress.c_str());
  }
  if (g_Settings.GetReplyToList() != 0) {
    (void)message.DeleteField("Reply-To");
    message.AddField("Reply-To", listAddress.c_str());
  } else if (message.Field("Reply-To").empty()) {
    message.AddField("Reply-To", sender.c_str());
  }
  // RFC 5322 wants a mailbox in these: without one the fields are left out.
  const std::string errorsTo = merrowtide::base::TrimBlanks(list.m_ErrorsTo);
  if (!errorsTo.empty()) {
    message.AddField("Return-Path", errorsTo.c_str());
    message.AddField("Sender", errorsTo.c_str());
  }
  message.AddField("Precedence", "bulk");
  message.AddField("X-Loop", GetControlAddress().c_str());
  message.AddField("To", g_Settings.GetMessagesToList() != 0 ? listAddress.c_str() : sender.c_str());
}

}  // namespace

bool SendNewMessages(CListRecord& list, const ListServerRuntime& runtime) {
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
    merrowtide::mail::MailMessage message;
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
      if (rows.Failed() || !progress.ResumeAfter().Started()) return false;
    } else {
      result = SendToSubscribers(rows, sender, FALSE, message, list, refused, header, footer, &progress, runtime,
                                 &reply);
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
    NoteDistributed(list.m_AreaId, id);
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

unsigned ListSendThreadProc(const ListServerRuntime& runtime) {
  // Joining the multithreaded apartment has no counterpart here: the statistics are in process.
  // While a fan-out has given way with members left, the lists are visited without the pause.
  bool hurry = false;
  for (;;) {
    std::vector<CListRecord> lists;
    GetListSnapshot(lists);
    const DWORD factor = runtime.Intervals().sendWaitFactor;
    DWORD wait = lists.empty() ? factor : factor / static_cast<DWORD>(lists.size());
    wait = std::max<DWORD>(wait, 1000);
    bool refresh = false;
    bool paused = false;
    for (CListRecord& list : lists) {
      if (runtime.WaitForShutdown(hurry || paused ? 0 : wait)) break;
      paused = SendNewMessages(list, runtime) || paused;
      paused = SendDigest(list, runtime) || paused;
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
    if (runtime.WaitForShutdown(hurry ? 0 : 1000)) return 0;
  }
}
