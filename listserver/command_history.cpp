#include "listserver/command_history.h"

#include <algorithm>
#include <string>

#include "datastore/settings.h"
#include "foundation/log.h"
#include "listserver/database_proxy.h"
#include "listserver/list_server_app.h"
#include "listserver/templates.h"

extern CListSettings g_Settings;

namespace {

constexpr char kMessageHeading[] = "\r\n********** Message #%d **********\r\n";
constexpr char kContentsLine[] = "#%d  From: %-32s  Subject: %s\r\n";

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
  digest.AddLine(contents.c_str());
  digest.AddLine(collected.c_str());
  list.m_Dhmp = largest;
  return TRUE;
}
