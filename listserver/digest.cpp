#include "listserver/digest.h"

#include <algorithm>
#include <string>

#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/database_proxy.h"
#include "listserver/list_server_app.h"
#include "listserver/send_processor.h"
#include "listserver/server_status.h"
#include "listserver/templates.h"

extern CListSettings g_Settings;

namespace {

constexpr char kMessageHeading[] = "\r\n********** Message #%d **********\r\n";
constexpr char kContentsLine[] = "#%d  From: %-32s  Subject: %s\r\n";
// Most messages one "H" or "S" digest reads.
constexpr int kMostDigestIds = 1000;

// The progress file of the list's digests (see digest.h).
int32_t DigestProgressArea(const CListRecord& list) { return -list.m_AreaId; }

}  // namespace

BOOL BuildDigest(const std::vector<int32_t>& ids, CListRecord& list, CMessageRecord& digest, BOOL setSubject,
                 BOOL overrideThreshold) {
  const char type = list.m_DigestType.empty() ? '\0' : list.m_DigestType[0];
  std::string contents;
  std::string collected;
  int n = 1;
  int32_t largest = 0;
  for (int32_t id : ids) {
    if (WaitForShutdown(0)) return FALSE;
    CMessageRecord message(&g_DatabaseManager);
    if (!g_pDatabaseProxy->GetMessage(message, list.m_AreaId, id)) return FALSE;
    const std::string from = GetSenderAddress(message, FALSE);
    const std::string subject = message.GetField("Subject");
    contents += Format(kContentsLine, n, from.c_str(), subject.c_str());
    collected += Format(kMessageHeading, n);
    collected += "From: " + from + "\r\n";
    collected += "To: " + message.GetField("To") + "\r\n";
    collected += "Subject: " + subject + "\r\n";
    collected += "Date: " + message.GetField("Date") + "\r\n";
    collected += "\r\n";
    collected += message.m_Body;
    ++n;
    largest = std::max(largest, id);
    if (!overrideThreshold) {
      if (type == 'M' && n - 1 > list.m_DThresh) break;
      if (type == 'S' && static_cast<int64_t>(collected.size()) >= list.m_DThresh) break;
    }
  }
  if (!overrideThreshold && type == 'S' && static_cast<int64_t>(collected.size()) < list.m_DThresh) return FALSE;
  if (collected.empty()) return FALSE;

  const std::string listAddress = list.m_Name + "@" + g_Settings.GetControlDomainName();
  digest.SetField("Errors-To", list.m_ErrorsTo.c_str());
  digest.SetField("Reply-To", listAddress.c_str());
  digest.SetField("From", listAddress.c_str());
  digest.SetField("To", listAddress.c_str());
  digest.SetField("Date", GetCurrentDateString().c_str());
  digest.SetField("Precedence", "bulk");
  digest.SetField("X-Loop", GetControlAddress().c_str());
  if (setSubject) {
    digest.SetField("Subject", Format("%s Digest, Volume %d", list.m_Name.c_str(), list.m_DigestVol).c_str());
    ++list.m_DigestVol;
  }
  digest.SetField("MIME-Version", "1.0");
  digest.SetField("Content-type", "text/plain; charset=us-ascii");
  digest.SetField("Content-Transfer-Encoding", "7bit");
  digest.AddLine(contents.c_str());  // no arguments: appended as it is
  digest.AddLine(collected.c_str());
  list.m_Dhmp = largest;
  return TRUE;
}

void SendDigest(CListRecord& list) {
  if (!list.m_DigestOk || g_pDatabaseProxy == nullptr || list.m_AreaId <= 0) return;
  const CTime now = CTime::GetCurrentTime();

  // A digest whose fan-out began but whose marks are not in the list yet.
  int32_t savedLast = 0;
  int32_t savedUser = 0;
  const bool pending = CSendProgress::Read(DigestProgressArea(list), &savedLast, &savedUser) &&
                       savedLast > list.m_Dhmp;
  if (pending && savedUser == CSendProgress::kWholeMessage) {
    // It went out in full before a restart: only its marks are missing.
    list.m_Dhmp = savedLast;
    ++list.m_DigestVol;
    list.m_DigestSent = now;
    return;
  }

  const char type = list.m_DigestType.empty() ? '\0' : list.m_DigestType[0];
  std::vector<int32_t> ids;
  const int32_t first = list.m_Dhmp + 1;
  switch (type) {
    case 'H':
      if (list.m_DigestSent.GetTime() + static_cast<int64_t>(list.m_DThresh) * 3600 >= now.GetTime()) return;
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, kMostDigestIds)) return;
      break;
    case 'M':
      if (list.m_DThresh <= 0) return;
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, list.m_DThresh)) return;
      if (static_cast<int64_t>(ids.size()) < list.m_DThresh) return;
      break;
    case 'S':
      if (!g_pDatabaseProxy->GetMessageIds(ids, list.m_AreaId, first, kMostDigestIds)) return;
      break;
    default:
      return;
  }
  // The same digest again: the messages that arrived since it began wait for the next one.
  std::vector<int32_t> same = ids;
  if (pending)
    same.erase(std::remove_if(same.begin(), same.end(), [&](int32_t id) { return id > savedLast; }), same.end());

  CListRecord built = list;  // the marks move in the list only once the digest is out
  CMessageRecord digest;
  if (!BuildDigest(same, built, digest, TRUE, FALSE)) {
    // Messages of it are gone (archived): a new digest rather than none for ever.
    if (!pending || same.size() == ids.size()) return;
    built = list;
    digest = CMessageRecord();
    if (!BuildDigest(ids, built, digest, TRUE, FALSE)) return;
  }
  const CMessageText header(ListText(list, list.m_HeadId));
  const CMessageText footer(ListText(list, list.m_FootId));

  std::vector<std::string> refused;
  FanOutResult result = FanOutResult::RetryLater;
  bool members = false;
  {
    DatabaseProxyLock lock(g_csDatabaseProxy);
    CSubscriberQuery rows(&g_DatabaseManager);
    members = rows.Open(list.m_AreaId);
    if (members) {
      CSendProgress progress(DigestProgressArea(list), built.m_Dhmp);
      result = SendToSubscribers(rows, std::string(), TRUE, digest, list, refused, header, footer, &progress);
      if (result != FanOutResult::RetryLater) (void)progress.Finish();
      rows.Close();
    }
  }
  if (!members) {
    // Nobody to send to: the digest is used up, and the next one is due as before.
    list.m_Dhmp = built.m_Dhmp;
    list.m_DigestVol = built.m_DigestVol;
    return;
  }
  // A resumed fan-out does not see these members again.
  SetNoMail(list, refused);
  if (result == FanOutResult::RetryLater) return;

  UpdateStatistics(list.m_Name.c_str(), STAT_TOTALOUTGOING);
  if (result == FanOutResult::Partial)
    Log("Sent digest from list %s to part of its subscribers only; the SMTP server refused the rest.",
        list.m_Name.c_str());
  else
    Log("Sent digest from list %s to subscribers.", list.m_Name.c_str());
  list.m_Dhmp = built.m_Dhmp;
  list.m_DigestVol = built.m_DigestVol;
  list.m_DigestSent = now;
}
